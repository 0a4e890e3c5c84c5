#include "standin/vmkmgmt/vmkmgmt.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>


namespace {

constexpr int kMaxDrivers = 8;

struct Registration {
    char name[VMK_MISC_NAME_MAX + 1];
    vmk_StandinKernelCallback callback;
    void *ctx;
};

Registration g_drivers[kMaxDrivers];
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
vmk_StandinOpenObserver g_open_observer = nullptr;
void *g_open_observer_ctx = nullptr;

Registration *find_locked(const char *name) {
    for (auto &d : g_drivers)
        if (d.callback && strncmp(d.name, name, VMK_MISC_NAME_MAX) == 0) return &d;
    return nullptr;
}

}  // namespace

struct vmk_MgmtUserHandleInt {
    vmk_MgmtApiSignature *signature;
    char name[VMK_MISC_NAME_MAX + 1];
};

extern "C" int vmk_StandinRegisterDriver(const char *signatureName,
                                         vmk_StandinKernelCallback callback, void *ctx) {
    if (!signatureName || !callback) return VMK_STANDIN_ERR_BAD_CALLBACK;
    pthread_mutex_lock(&g_lock);
    Registration *slot = find_locked(signatureName);
    if (!slot)
        for (auto &d : g_drivers)
            if (!d.callback) {
                slot = &d;
                break;
            }
    int rc = VMK_STANDIN_ERR_NO_MEMORY;
    if (slot) {
        memset(slot->name, 0, sizeof slot->name);
        strncpy(slot->name, signatureName, VMK_MISC_NAME_MAX);
        slot->callback = callback;
        slot->ctx = ctx;
        rc = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}

extern "C" int vmk_StandinUnregisterDriver(const char *signatureName) {
    pthread_mutex_lock(&g_lock);
    Registration *slot = signatureName ? find_locked(signatureName) : nullptr;
    if (slot) *slot = Registration{};
    pthread_mutex_unlock(&g_lock);
    return slot ? 0 : VMK_STANDIN_ERR_NOT_REGISTERED;
}

extern "C" void vmk_StandinSetOpenObserver(vmk_StandinOpenObserver observer, void *ctx) {
    pthread_mutex_lock(&g_lock);
    g_open_observer = observer;
    g_open_observer_ctx = observer ? ctx : nullptr;
    pthread_mutex_unlock(&g_lock);
}

extern "C" void vmk_StandinClearOpenObserver(void *ctx) {
    pthread_mutex_lock(&g_lock);
    if (g_open_observer_ctx == ctx) {
        g_open_observer = nullptr;
        g_open_observer_ctx = nullptr;
    }
    pthread_mutex_unlock(&g_lock);
}

namespace {

int open_handle(vmk_MgmtApiSignature *signature, const char *name, vmk_MgmtUserHandle *userHandle) {
    pthread_mutex_lock(&g_lock);
    bool loaded = find_locked(name) != nullptr;
    pthread_mutex_unlock(&g_lock);
    if (!loaded) return VMK_STANDIN_ERR_NOT_REGISTERED;
    auto *handle = static_cast<vmk_MgmtUserHandleInt *>(calloc(1, sizeof(vmk_MgmtUserHandleInt)));
    if (!handle) return VMK_STANDIN_ERR_NO_MEMORY;
    handle->signature = signature;
    memcpy(handle->name, name, sizeof handle->name);
    *userHandle = handle;
    return 0;
}

}  // namespace

extern "C" int vmk_MgmtUserInit(vmk_MgmtApiSignature *signature, vmk_uint64 /*cookie*/,
                                vmk_MgmtUserHandle *userHandle) {
    if (!signature || !userHandle) return VMK_STANDIN_ERR_BAD_HANDLE;
    char name[VMK_MISC_NAME_MAX + 1] = {};
    memcpy(name, signature->name.string, VMK_MISC_NAME_MAX);
    int rc = open_handle(signature, name, userHandle);
    // Called outside the lock: the observer may take locks of its own.
    pthread_mutex_lock(&g_lock);
    vmk_StandinOpenObserver observer = g_open_observer;
    void *ctx = g_open_observer_ctx;
    pthread_mutex_unlock(&g_lock);
    if (observer) observer(ctx, name, rc);
    return rc;
}

extern "C" int vmk_MgmtUserCallbackInvokeInt(vmk_MgmtUserHandle userHandle,
                                             vmk_uint64 /*instanceId*/, vmk_uint64 callbackId,
                                             vmk_uint32 numParams, ...) {
    if (!userHandle) return VMK_STANDIN_ERR_BAD_HANDLE;
    const vmk_MgmtApiSignature *sig = userHandle->signature;
    const vmk_MgmtCallbackInfo *info = nullptr;
    for (vmk_uint32 i = 0; sig->callbacks && i < sig->numCallbacks; ++i)
        if (sig->callbacks[i].callbackId == callbackId) info = &sig->callbacks[i];
    if (!info || numParams != 2 || info->numParms != 2) return VMK_STANDIN_ERR_BAD_CALLBACK;

    va_list args;
    va_start(args, numParams);
    void *param1 = va_arg(args, void *);
    void *param2 = va_arg(args, void *);
    va_end(args);
    if (!param1 || !param2) return VMK_STANDIN_ERR_BAD_CALLBACK;

    vmk_uint64 device;
    memcpy(&device, param1, sizeof device);

    pthread_mutex_lock(&g_lock);
    Registration *driver = find_locked(userHandle->name);
    Registration copy = driver ? *driver : Registration{};
    pthread_mutex_unlock(&g_lock);
    // A driver unloaded since the open no longer answers.
    if (!copy.callback) return VMK_STANDIN_ERR_NOT_REGISTERED;
    return copy.callback(copy.ctx, callbackId, device, param2, info->parmSizes[1]);
}

extern "C" int vmk_MgmtUserDestroy(vmk_MgmtUserHandle userHandle) {
    if (!userHandle) return VMK_STANDIN_ERR_BAD_HANDLE;
    free(userHandle);
    return 0;
}
