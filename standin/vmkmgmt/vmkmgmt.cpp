/*
 * Simulates a driver-management user library together with the kernel-side registry it talks to.
 * Drivers register a callback under a signature name in one of eight slots, optionally with a
 * copied signature. vmk_MgmtUserInit finds the driver by name, checks the caller's signature
 * against the copy when there is one, and hands out a calloc'd handle recorded in a live set.
 * Invocations check that the handle is live and that the instance and parameters are valid, then
 * call the driver's callback outside the lock, and destroy frees only live handles. One mutex
 * guards the slots, the observer, the live set and the misuse counters, and each misuse is
 * counted, with the first one kept as text.
 */
#include "standin/vmkmgmt/vmkmgmt.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <set>

namespace {

// Fixed capacity: registering a ninth distinct name returns VMK_STANDIN_ERR_NO_MEMORY.
constexpr int kMaxDrivers = 8;

// A slot is in use exactly when callback is non-null; find_locked and register_locked both rely on
// this.
struct Registration {
    // One byte longer than the longest name, so a 32-character name still ends in a NUL.
    char name[VMK_MISC_NAME_MAX + 1];
    vmk_StandinKernelCallback callback;
    void *ctx;
    // The signature the driver registered, when it gave one: a copy, with
    // its own callback table.
    bool has_signature;
    vmk_MgmtApiSignature signature;
    // Eight rows are always enough, because vmk_StandinRegisterApi refuses more than eight
    // callbacks, and signature.callbacks is pointed at this array so the copy does not depend on
    // the caller's table.
    vmk_MgmtCallbackInfo callbacks[8];
};

Registration g_drivers[kMaxDrivers];
// Statically initialised, so the lock works before any function here has run.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
vmk_StandinOpenObserver g_open_observer = nullptr;
void *g_open_observer_ctx = nullptr;

// Handles handed out and not yet destroyed, and what went wrong (under g_lock).
std::set<const void *> *g_live = nullptr;
vmk_StandinChecks g_checks = {};

// Created on first use under g_lock and never freed here, so it also exists for a reset or a check
// that comes before any open.
std::set<const void *> &live_locked() {
    if (!g_live) g_live = new std::set<const void *>();
    return *g_live;
}

// The format attribute lets the compiler check the arguments against the format text.
void problem_locked(vmk_uint64 &counter, const char *format, ...) __attribute__((format(printf, 2, 3)));
void problem_locked(vmk_uint64 &counter, const char *format, ...) {
    // Every problem is counted, but only the first text since the last reset is kept, because
    // first_problem stays non-empty until vmk_StandinResetChecks.
    counter++;
    if (g_checks.first_problem[0] != '\0') return;
    va_list args;
    va_start(args, format);
    // The text is truncated to fit 192 bytes including the terminating NUL.
    vsnprintf(g_checks.first_problem, sizeof g_checks.first_problem, format, args);
    va_end(args);
}

// The first difference between the user's signature and the driver's, or
// null when they agree. `out` holds the text.
const char *signature_difference(const vmk_MgmtApiSignature &user, const Registration &driver, char *out,
                                 size_t out_len) {
    const vmk_MgmtApiSignature &k = driver.signature;
    if (user.version != k.version) {
        snprintf(out, out_len, "version 0x%08x, driver registered 0x%08x", user.version, k.version);
        return out;
    }
    // Vendor names are fixed 32-byte fields that need not end in a NUL, so the comparison stops at
    // 32 bytes and the message prints at most 32 characters of each.
    if (strncmp(user.vendor.string, k.vendor.string, VMK_MISC_NAME_MAX) != 0) {
        snprintf(out, out_len, "vendor \"%.32s\", driver registered \"%.32s\"", user.vendor.string,
                 k.vendor.string);
        return out;
    }
    // A user signature that claims callbacks but has no table fails here, before the loop below
    // reads from it.
    if (user.numCallbacks != k.numCallbacks || !user.callbacks) {
        snprintf(out, out_len, "%u callbacks, driver registered %u", user.numCallbacks, k.numCallbacks);
        return out;
    }
    // Each of the driver's rows must have a row in the user's table with the same callbackId; if
    // that id appears twice, the last row wins.
    for (vmk_uint32 i = 0; i < k.numCallbacks; ++i) {
        const vmk_MgmtCallbackInfo &want = k.callbacks[i];
        const vmk_MgmtCallbackInfo *got = nullptr;
        for (vmk_uint32 j = 0; j < user.numCallbacks; ++j)
            if (user.callbacks[j].callbackId == want.callbackId) got = &user.callbacks[j];
        bool same = got && got->location == want.location && got->callback == want.callback &&
                    got->synchronous == want.synchronous && got->numParms == want.numParms &&
                    got->numParms <= VMK_MGMT_MAX_CALLBACK_PARMS;
        for (vmk_uint32 p = 0; same && p < want.numParms; ++p)
            same = got->parmTypes[p] == want.parmTypes[p] && got->parmSizes[p] == want.parmSizes[p];
        if (!same) {
            snprintf(out, out_len, "callback %llu differs from the driver's row",
                     static_cast<unsigned long long>(want.callbackId));
            return out;
        }
    }
    return nullptr;
}

Registration *find_locked(const char *name) {
    for (auto &d : g_drivers)
        if (d.callback && strncmp(d.name, name, VMK_MISC_NAME_MAX) == 0) return &d;
    return nullptr;
}

}  // namespace

// The handle keeps the caller's own signature pointer, not a copy, and each invocation reads that
// signature's callback table, so the signature must stay valid until the handle is destroyed; the
// name is used to find the driver again on each invocation.
struct vmk_MgmtUserHandleInt {
    vmk_MgmtApiSignature *signature;
    char name[VMK_MISC_NAME_MAX + 1];
};

namespace {

int register_locked(const char *signatureName, vmk_StandinKernelCallback callback, void *ctx,
                    const vmk_MgmtApiSignature *signature) {
    // Registering an existing name replaces that slot in place, so re-registering does not use up
    // another slot.
    Registration *slot = find_locked(signatureName);
    if (!slot)
        for (auto &d : g_drivers)
            if (!d.callback) {
                slot = &d;
                break;
            }
    int rc = VMK_STANDIN_ERR_NO_MEMORY;
    if (slot) {
        // Zeroing first and copying at most 32 bytes leaves name[32] as a terminating NUL.
        memset(slot->name, 0, sizeof slot->name);
        strncpy(slot->name, signatureName, VMK_MISC_NAME_MAX);
        slot->callback = callback;
        slot->ctx = ctx;
        // Registering without a signature clears has_signature, so later opens of that name skip
        // the signature check.
        slot->has_signature = signature != nullptr;
        if (signature) {
            slot->signature = *signature;
            // At most eight rows are copied, because vmk_StandinRegisterApi refuses larger counts
            // before taking the lock.
            memcpy(slot->callbacks, signature->callbacks, sizeof(vmk_MgmtCallbackInfo) * signature->numCallbacks);
            slot->signature.callbacks = slot->callbacks;
        }
        rc = 0;
    }
    return rc;
}

}  // namespace

extern "C" int vmk_StandinRegisterDriver(const char *signatureName,
                                         vmk_StandinKernelCallback callback, void *ctx) {
    if (!signatureName || !callback) return VMK_STANDIN_ERR_BAD_CALLBACK;
    pthread_mutex_lock(&g_lock);
    int rc = register_locked(signatureName, callback, ctx, nullptr);
    pthread_mutex_unlock(&g_lock);
    return rc;
}

extern "C" int vmk_StandinRegisterApi(const vmk_MgmtApiSignature *signature, vmk_StandinKernelCallback callback,
                                      void *ctx) {
    if (!signature || !callback || (signature->numCallbacks > 0 && !signature->callbacks) ||
        signature->numCallbacks > 8)
        return VMK_STANDIN_ERR_BAD_CALLBACK;
    // Signature names are fixed 32-byte fields; copying them into this zeroed 33-byte buffer
    // always terminates the name, even when all 32 bytes are used.
    char name[VMK_MISC_NAME_MAX + 1] = {};
    memcpy(name, signature->name.string, VMK_MISC_NAME_MAX);
    pthread_mutex_lock(&g_lock);
    int rc = register_locked(name, callback, ctx, signature);
    pthread_mutex_unlock(&g_lock);
    return rc;
}

extern "C" void vmk_StandinGetChecks(vmk_StandinChecks *out) {
    if (!out) return;
    pthread_mutex_lock(&g_lock);
    *out = g_checks;
    // The live count is taken from the set at read time rather than stored in g_checks.
    out->live = live_locked().size();
    pthread_mutex_unlock(&g_lock);
}

extern "C" void vmk_StandinResetChecks(void) {
    pthread_mutex_lock(&g_lock);
    // Handles still open are freed and forgotten, so a later destroy of one of them is counted as
    // a bad destroy.
    for (const void *h : live_locked()) free(const_cast<void *>(h));
    live_locked().clear();
    g_checks = vmk_StandinChecks{};
    pthread_mutex_unlock(&g_lock);
}

extern "C" int vmk_StandinUnregisterDriver(const char *signatureName) {
    pthread_mutex_lock(&g_lock);
    Registration *slot = signatureName ? find_locked(signatureName) : nullptr;
    // Resetting the slot clears its callback, which marks the slot free.
    if (slot) *slot = Registration{};
    pthread_mutex_unlock(&g_lock);
    return slot ? 0 : VMK_STANDIN_ERR_NOT_REGISTERED;
}

extern "C" void vmk_StandinSetOpenObserver(vmk_StandinOpenObserver observer, void *ctx) {
    pthread_mutex_lock(&g_lock);
    g_open_observer = observer;
    // A context is stored only together with an observer.
    g_open_observer_ctx = observer ? ctx : nullptr;
    pthread_mutex_unlock(&g_lock);
}

extern "C" void vmk_StandinClearOpenObserver(void *ctx) {
    pthread_mutex_lock(&g_lock);
    // Only the context that was set can clear the observer, so a caller cannot remove an observer
    // installed by someone else.
    if (g_open_observer_ctx == ctx) {
        g_open_observer = nullptr;
        g_open_observer_ctx = nullptr;
    }
    pthread_mutex_unlock(&g_lock);
}

namespace {

int open_handle(vmk_MgmtApiSignature *signature, const char *name, vmk_MgmtUserHandle *userHandle) {
    pthread_mutex_lock(&g_lock);
    const Registration *driver = find_locked(name);
    int rc = driver ? 0 : VMK_STANDIN_ERR_NOT_REGISTERED;
    char why[160];
    // The signature is checked only for drivers registered through vmk_StandinRegisterApi, and a
    // mismatch fails the open without creating a handle.
    if (driver && driver->has_signature && signature_difference(*signature, *driver, why, sizeof why)) {
        problem_locked(g_checks.signature_mismatches, "open of %s: %s", name, why);
        rc = VMK_STANDIN_ERR_SIGNATURE;
    }
    vmk_MgmtUserHandleInt *handle = nullptr;
    if (rc == 0) {
        // calloc returns zeroed memory, so the name field starts out NUL-filled.
        handle = static_cast<vmk_MgmtUserHandleInt *>(calloc(1, sizeof(vmk_MgmtUserHandleInt)));
        if (!handle) rc = VMK_STANDIN_ERR_NO_MEMORY;
    }
    if (handle) {
        handle->signature = signature;
        // Copies all 33 bytes; vmk_MgmtUserInit passes a 33-byte buffer that is already
        // terminated.
        memcpy(handle->name, name, sizeof handle->name);
        // Recording the handle in the live set is what later invocations and destroys check.
        live_locked().insert(handle);
        g_checks.opened++;
        *userHandle = handle;
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}

// This overload tests whether one handle is in the set, unlike the one-argument version that
// returns the set itself.
bool live_locked(const void *handle) { return live_locked().count(handle) != 0; }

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
    // The observer is told of failed opens too, and after a successful open the handle is already
    // live.
    if (observer) observer(ctx, name, rc);
    return rc;
}

extern "C" int vmk_MgmtUserCallbackInvokeInt(vmk_MgmtUserHandle userHandle,
                                             vmk_uint64 instanceId, vmk_uint64 callbackId,
                                             vmk_uint32 numParams, ...) {
    pthread_mutex_lock(&g_lock);
    bool live = live_locked(userHandle);
    if (!live)
        problem_locked(g_checks.bad_invokes, "invocation of callback %llu on a handle that is not open",
                       static_cast<unsigned long long>(callbackId));
    // Our drivers register no instances: only "no instance" (0) is valid.
    else if (instanceId != 0)
        problem_locked(g_checks.bad_invokes, "invocation of callback %llu with instance %llu, none registered",
                       static_cast<unsigned long long>(callbackId), static_cast<unsigned long long>(instanceId));
    pthread_mutex_unlock(&g_lock);
    // The error returns come after the unlock, so the lock is never held on return.
    if (!live) return VMK_STANDIN_ERR_BAD_HANDLE;
    if (instanceId != 0) return VMK_STANDIN_ERR_BAD_CALLBACK;
    const vmk_MgmtApiSignature *sig = userHandle->signature;
    const vmk_MgmtCallbackInfo *info = nullptr;
    // The row is taken from the user's signature; if callbackId appears more than once, the last
    // row is used.
    for (vmk_uint32 i = 0; sig->callbacks && i < sig->numCallbacks; ++i)
        if (sig->callbacks[i].callbackId == callbackId) info = &sig->callbacks[i];
    // Only two-parameter callbacks are served: both the count passed in and the signature's row
    // must say 2.
    if (!info || numParams != 2 || info->numParms != 2) {
        pthread_mutex_lock(&g_lock);
        problem_locked(g_checks.bad_invokes, "invocation of callback %llu with %u parameters",
                       static_cast<unsigned long long>(callbackId), numParams);
        pthread_mutex_unlock(&g_lock);
        return VMK_STANDIN_ERR_BAD_CALLBACK;
    }

    va_list args;
    va_start(args, numParams);
    // Both parameters are read as pointers; the first points at the 8-byte device handle and the
    // second at the record.
    void *param1 = va_arg(args, void *);
    void *param2 = va_arg(args, void *);
    va_end(args);
    if (!param1 || !param2) return VMK_STANDIN_ERR_BAD_CALLBACK;

    vmk_uint64 device;
    // memcpy reads the handle without requiring param1 to be 8-byte aligned.
    memcpy(&device, param1, sizeof device);

    pthread_mutex_lock(&g_lock);
    Registration *driver = find_locked(userHandle->name);
    // The slot is copied under the lock and the callback is called outside it, so a callback that
    // registers or unregisters a driver does not block on g_lock.
    Registration copy = driver ? *driver : Registration{};
    pthread_mutex_unlock(&g_lock);
    // A driver unloaded since the open no longer answers.
    if (!copy.callback) return VMK_STANDIN_ERR_NOT_REGISTERED;
    // The record size passed to the driver is the caller's parmSizes[1], not a size the driver
    // registered.
    return copy.callback(copy.ctx, callbackId, device, param2, info->parmSizes[1]);
}

extern "C" int vmk_MgmtUserDestroy(vmk_MgmtUserHandle userHandle) {
    pthread_mutex_lock(&g_lock);
    // A handle destroyed twice, or never handed out, is reported and left
    // alone: freeing it again would corrupt the heap.
    bool live = live_locked().erase(userHandle) != 0;
    // Only a handle that was removed from the live set is counted and freed, so a second destroy
    // of the same handle finds nothing to remove.
    if (live)
        g_checks.destroyed++;
    else
        problem_locked(g_checks.bad_destroys, "destroy of a handle that is not open (%s)",
                       userHandle ? "destroyed before, or never opened" : "null");
    pthread_mutex_unlock(&g_lock);
    if (!live) return VMK_STANDIN_ERR_BAD_HANDLE;
    free(userHandle);
    return 0;
}
