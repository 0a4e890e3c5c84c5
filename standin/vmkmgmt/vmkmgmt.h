// Our stand-in for the hypervisor's driver-management user library. The user
// side (init, invoke, destroy) is what the product calls; the kernel side
// (register, unregister) is how a driver, here a simulated one, offers its
// management API under a signature name.
#ifndef ORVEK_STANDIN_VMKMGMT_H
#define ORVEK_STANDIN_VMKMGMT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t vmk_uint64;
typedef uint32_t vmk_uint32;
typedef uint16_t vmk_uint16;
typedef uint8_t vmk_uint8;
typedef uint32_t vmk_revnum;

#define VMK_MISC_NAME_MAX 32
typedef struct {
    char string[VMK_MISC_NAME_MAX];
} vmk_Name;

typedef struct vmk_MgmtUserHandleInt *vmk_MgmtUserHandle;

#define VMK_MGMT_CALLBACK_KERNEL 1
#define VMK_MGMT_PARMTYPE_IN 0
#define VMK_MGMT_PARMTYPE_OUT 1
#define VMK_MGMT_PARMTYPE_INOUT 2
#define VMK_MGMT_MAX_CALLBACK_PARMS 4

typedef struct vmk_MgmtCallbackInfo {
    int location;
    void *callback;  // user-side function; null for kernel callbacks
    int synchronous;
    vmk_uint32 numParms;
    int parmTypes[VMK_MGMT_MAX_CALLBACK_PARMS];
    size_t parmSizes[VMK_MGMT_MAX_CALLBACK_PARMS];
    vmk_uint64 callbackId;
} vmk_MgmtCallbackInfo;

typedef struct vmk_MgmtApiSignature {
    vmk_revnum version;
    vmk_Name name;
    vmk_Name vendor;
    vmk_uint32 numCallbacks;
    vmk_MgmtCallbackInfo *callbacks;
} vmk_MgmtApiSignature;

// User side. Each returns 0 on success, nonzero otherwise.
int vmk_MgmtUserInit(vmk_MgmtApiSignature *signature, vmk_uint64 cookie,
                     vmk_MgmtUserHandle *userHandle);
int vmk_MgmtUserCallbackInvokeInt(vmk_MgmtUserHandle userHandle, vmk_uint64 instanceId,
                                  vmk_uint64 callbackId, vmk_uint32 numParams, ...);
int vmk_MgmtUserDestroy(vmk_MgmtUserHandle userHandle);

// Kernel side. A driver's callback gets the 8-byte device handle (parameter
// 1) and the record (parameter 2) in place, with the record's size taken from
// the caller's signature; it returns 0 when it ran.
typedef int (*vmk_StandinKernelCallback)(void *ctx, vmk_uint64 callbackId,
                                         vmk_uint64 deviceHandle, void *record,
                                         size_t recordSize);
// Registers (or replaces) the driver for a signature name; 0 on success.
int vmk_StandinRegisterDriver(const char *signatureName, vmk_StandinKernelCallback callback,
                              void *ctx);
// Registers a driver with its whole signature (version, vendor, callback
// table), copied: a user-side open must then present the same signature, or
// it fails with VMK_STANDIN_ERR_SIGNATURE and the mismatch is recorded.
int vmk_StandinRegisterApi(const vmk_MgmtApiSignature *signature, vmk_StandinKernelCallback callback,
                           void *ctx);
// Removes it; later opens of that signature fail. 0 when it was registered.
int vmk_StandinUnregisterDriver(const char *signatureName);

// Told of every vmk_MgmtUserInit with the signature name and its result
// (one observer; null removes it). Clearing with another ctx than the one set
// leaves the observer in place.
typedef void (*vmk_StandinOpenObserver)(void *ctx, const char *signatureName, int result);
void vmk_StandinSetOpenObserver(vmk_StandinOpenObserver observer, void *ctx);
void vmk_StandinClearOpenObserver(void *ctx);

// What the user side did wrong since the last reset: handles opened and
// destroyed, handles still open, destroys of a handle that is not open (a
// second destroy, or a pointer never handed out), invocations on such a
// handle or with a parameter count or instance the driver did not register,
// opens whose signature differs from the registered one. `first_problem`
// describes the first of them.
typedef struct vmk_StandinChecks {
    vmk_uint64 opened;
    vmk_uint64 destroyed;
    vmk_uint64 live;
    vmk_uint64 bad_destroys;
    vmk_uint64 bad_invokes;
    vmk_uint64 signature_mismatches;
    char first_problem[192];
} vmk_StandinChecks;
void vmk_StandinGetChecks(vmk_StandinChecks *out);
// Zeroes the counts and frees the handles still open (a new user starts).
void vmk_StandinResetChecks(void);

#define VMK_STANDIN_ERR_NOT_REGISTERED 0x0BAD0001
#define VMK_STANDIN_ERR_BAD_HANDLE 0x0BAD0002
#define VMK_STANDIN_ERR_BAD_CALLBACK 0x0BAD0003
#define VMK_STANDIN_ERR_NO_MEMORY 0x0BAD0004
#define VMK_STANDIN_ERR_SIGNATURE 0x0BAD0005

#ifdef __cplusplus
}
#endif

#endif
