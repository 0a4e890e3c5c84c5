/*
 * Builds, at compile time, the native drivers' management signatures and the callback table they
 * share. Each signature row gets a zero-padded name, the fixed version and vendor, and a pointer
 * to that one table, so every driver offers the same four callbacks. The selection globals start
 * out meaning no device.
 */
#include "platform/mgmt_signatures.h"

namespace {

// Each callback is synchronous with two parameters: an input 64-bit value and an in-out record of
// recordSize bytes.
constexpr vmk_MgmtCallbackInfo kernel_callback(INDRV_MGMT_CB_TYPES id, size_t recordSize) {
    vmk_MgmtCallbackInfo info{};
    info.location = VMK_MGMT_CALLBACK_KERNEL;
    info.callback = nullptr;
    info.synchronous = 1;
    info.numParms = 2;
    info.parmTypes[0] = VMK_MGMT_PARMTYPE_IN;
    info.parmTypes[1] = VMK_MGMT_PARMTYPE_INOUT;
    info.parmSizes[0] = sizeof(vmk_uint64);
    info.parmSizes[1] = recordSize;
    info.callbackId = static_cast<vmk_uint64>(id);
    return info;
}

template <size_t N>
constexpr vmk_Name name_of(const char (&text)[N]) {
    // N counts the terminator, so a 20-character literal copies 21 bytes, the last one zero.
    static_assert(N <= VMK_MISC_NAME_MAX, "a name field holds 32 characters");
    vmk_Name name{};  // the rest stays zero
    for (size_t i = 0; i < N; ++i) name.string[i] = text[i];
    return name;
}

constexpr vmk_MgmtApiSignature signature(vmk_Name name) {
    vmk_MgmtApiSignature sig{};
    sig.version = INDRV_MGMT_API_VERSION;
    sig.name = name;
    sig.vendor = name_of(INDRV_MGMT_VENDOR);
    sig.numCallbacks = INDRV_CB_NUMBER_OF_CALLBACKS;
    sig.callbacks = indrv_MgmtCallbacks;
    return sig;
}

}  // namespace

// constinit fills the table at compile time, before any dynamic initialiser reads it.
constinit vmk_MgmtCallbackInfo indrv_MgmtCallbacks[INDRV_CB_NUMBER_OF_CALLBACKS] = {
    kernel_callback(INDRV_CB_ACCESS_100B, sizeof(indrv_Data100Bytes)),
    kernel_callback(INDRV_CB_ACCESS_500B, sizeof(indrv_Data500Bytes)),
    kernel_callback(INDRV_CB_ACCESS_3KB, sizeof(indrv_Data3Kbytes)),
    kernel_callback(INDRV_CB_ACCESS_5KB, sizeof(indrv_Data5Kbytes)),
};

// Names zero-padded to the full 32 characters, as the drivers register them.
constinit vmk_MgmtApiSignature indrv_MgmtSignatures[INDRV_DRIVER_ID_NUMBER_OF_DRIVERS] = {
    signature(name_of("tamrn_DrvMgmtToKernel")),
    signature(name_of("olkn_DrvMgmtToKernel")),
    signature(name_of("varnen_DrvMgmtToKernel")),
};

QRX_OS_SPEC_BASE_DRIVER_INTERFACE BaseDriverInterfaces[INDRV_DRIVER_ID_NUMBER_OF_DRIVERS];

int baseDriverId = -1;
vmk_uint64 deviceHandle = INDRV_NO_DEVICE_HANDLE;
vmk_MgmtUserHandle driverHandle = nullptr;
