// The supported-device table and its lookup.
#include "common_api/device_caps.h"

#include "common_api/orvek_ids.h"

namespace {

// Builds one row in OC_DEVICE_CAP field order, so each table line below reads as device,
// subsystem, family, ports and VF limit; NumNqVmq is 0 on every row it makes.
constexpr OC_DEVICE_CAP row(UINT16 device, UINT16 subsys, OC_DEVICE_TYPE type, UINT16 ports,
                            UINT16 maxvf)
{
    // One function per port on every supported card; the VF and both VMQ
    // limits are equal on each family.
    return OC_DEVICE_CAP{device, subsys, type, ports, 1, maxvf, maxvf, maxvf, 0};
}

}  // namespace

// Order matters because the lookup returns the first match: a BROMSEL_D card with subsystem
// ORVEK_SUBSYS_BROMSEL_D_1P stops at its own row and reports 1 port, while an unlisted subsystem
// falls through to the wildcard row and reports 4.
const OC_DEVICE_CAP g_DeviceCapabilityList[OC_DEVICE_CAP_ROWS] = {
    row(ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_ANY, OC_QUENDRA, 2, 63),
    row(ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_ANY, OC_TALVERN, 2, 63),
    row(ORVEK_DEVICE_ID_TALVERN_C, ORVEK_SUBSYS_TALVERN_C_1P, OC_TALVERN, 1, 63),
    row(ORVEK_DEVICE_ID_TALVERN_C, ORVEK_SUBSYS_ANY, OC_TALVERN, 2, 63),
    row(ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A, OC_BROMSEL, 2, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_B, OC_BROMSEL, 2, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_C, OC_BROMSEL, 2, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_1P, OC_BROMSEL, 1, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_ANY, OC_BROMSEL, 4, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_BROMSEL_E_2P_A, OC_BROMSEL, 2, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_BROMSEL_E_2P_B, OC_BROMSEL, 2, 7),
    row(ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_ANY, OC_BROMSEL, 4, 7),
    OC_DEVICE_CAP{0, 0, static_cast<OC_DEVICE_TYPE>(0), 0, 0, 0, 0, 0, 0},
};

const OC_DEVICE_CAP *_FindDeviceCap(UINT16 DeviceId, UINT16 SubDeviceId)
{
    // The scan stops at the terminator row, so a DeviceId of 0 never matches.
    for (const OC_DEVICE_CAP *cap = g_DeviceCapabilityList; cap->DeviceId != 0; cap++) {
        // Both tests also pass on a wildcard row, so a specific subsystem wins only because its
        // row comes earlier.
        if (cap->DeviceId == DeviceId &&
            (cap->SubDeviceId == SubDeviceId || cap->SubDeviceId == ORVEK_SUBSYS_ANY)) {
            return cap;
        }
    }
    return nullptr;
}
