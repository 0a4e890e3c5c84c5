// Function-level facts of a device that its native driver reports: how many
// functions it has, and whether its bit-swap setting is on.
#include "platform/host.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

// The register that holds the bit-swap setting, by driver; 0: the driver
// has none.
UINT32 bit_swap_register(int driverId) {
    switch (driverId) {
        case INDRV_DRIVER_ID_OLKN: return 0x5B30;
        case INDRV_DRIVER_ID_VARNEN: return 0x10150;
        default: return 0;
    }
}

constexpr UINT32 kBitSwapBit = 30;

}  // namespace

int FindMaxFunctionOfDevice(UINT8 Bus, UINT8 Device) {
    vmk_uint64 handle = 0;
    // A missing function 0 does not end the probe; the first missing function
    // after it does.
    for (UINT8 function = 0; function <= 3; ++function) {
        if (!find_native_device(Bus, Device, function, &handle) && function >= 1) return function - 1;
    }
    return 3;
}

bool IsBitSwapEnabled(int Bus, int Device, int Function) {
    // Values that are no PCI address would be cut down to one that is.
    if (Bus < 0 || Bus > 0xFF || Device < 0 || Device > 0xFF || Function < 0 || Function > 0xFF)
        return false;
    vmk_uint64 handle = 0;
    if (!find_native_device(static_cast<UINT8>(Bus), static_cast<UINT8>(Device),
                            static_cast<UINT8>(Function), &handle))
        return false;
    const UINT32 reg = bit_swap_register(baseDriverId);
    if (reg == 0) return false;

    indrv_RegisterAccess access{};
    access.cmd = INDRV_REG_CMD_READ32;
    access.address = reg;
    if (GetRegisterValue(handle, baseDriverId, &access) != 0) {
        host_log("Cannot read registers for device: %X:%X\n", static_cast<unsigned>(Bus),
                 static_cast<unsigned>(Device));
        return false;
    }
    return ((access.value >> kBitSwapBit) & 1) != 0;
}
