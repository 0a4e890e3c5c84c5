// Lookup in the supported-device table.
#include <gtest/gtest.h>

#include "common_api/device_caps.h"
#include "common_api/orvek_ids.h"

namespace {

// One table-driven lookup case. It holds the device and subsystem passed to _FindDeviceCap and the
// row index the call must return, or -1 when it must return null. It also holds the capability
// values that row must carry; for the -1 cases type, ports and max_vf are never read.
struct LookupCase {
    const char *what;
    UINT16 device;
    UINT16 subsys;
    int row;  // expected row index, -1 for none
    OC_DEVICE_TYPE type;
    UINT16 ports;
    UINT16 max_vf;
};

// Rows are named by their index in g_DeviceCapabilityList, so inserting or reordering table rows
// means updating these indices. The cases pin first-match order: a subsystem-specific row placed
// before its device's wildcard row wins for that subsystem. Any other subsystem falls through to
// the wildcard row, including one specific to a different device and 0xFFFF.
const LookupCase kLookups[] = {
    {"wildcard-only device", ORVEK_DEVICE_ID_QUENDRA, 0x1234, 0, OC_QUENDRA, 2, 63},
    {"second wildcard-only device", ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_GENERIC, 1, OC_TALVERN, 2, 63},
    {"specific row before wildcard", ORVEK_DEVICE_ID_TALVERN_C, ORVEK_SUBSYS_TALVERN_C_1P, 2, OC_TALVERN, 1, 63},
    {"other subsystem takes wildcard", ORVEK_DEVICE_ID_TALVERN_C, ORVEK_SUBSYS_GENERIC, 3, OC_TALVERN, 2, 63},
    {"first of several specific rows", ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A, 4, OC_BROMSEL, 2, 7},
    {"last specific row of a device", ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_1P, 7, OC_BROMSEL, 1, 7},
    {"quad wildcard", ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_GENERIC, 8, OC_BROMSEL, 4, 7},
    {"second device's specific row", ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_BROMSEL_E_2P_B, 10, OC_BROMSEL, 2, 7},
    // A subsystem specific to another device does not select that row.
    {"foreign specific subsystem", ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_BROMSEL_D_1P, 11, OC_BROMSEL, 4, 7},
    {"subsystem 0xFFFF itself", ORVEK_DEVICE_ID_BROMSEL_E, 0xFFFF, 11, OC_BROMSEL, 4, 7},
    {"device ID 0 never matches the terminator", 0, 0, -1, OC_TALVERN, 0, 0},
    {"unknown device", 0x1234, ORVEK_SUBSYS_ANY, -1, OC_TALVERN, 0, 0},
};

TEST(DeviceCaps, FindDeviceCapReturnsFirstMatchingRow)
{
    for (const LookupCase &c : kLookups) {
        SCOPED_TRACE(c.what);
        const OC_DEVICE_CAP *cap = _FindDeviceCap(c.device, c.subsys);
        if (c.row < 0) {
            EXPECT_EQ(cap, nullptr);
            continue;
        }
        // ASSERT rather than EXPECT, because a wrong pointer would make the field checks below
        // read the wrong row; a mismatch ends the whole test, not just this case.
        ASSERT_EQ(cap, &g_DeviceCapabilityList[c.row]);
        EXPECT_EQ(cap->DeviceType, c.type);
        EXPECT_EQ(cap->NumPorts, c.ports);
        // Every matched row here has one function and VMQ limits equal to its VF limit, so max_vf
        // serves as the expected value for all three VF/VMQ fields.
        EXPECT_EQ(cap->NumFuncs, 1);
        EXPECT_EQ(cap->NumMaxVf, c.max_vf);
        EXPECT_EQ(cap->NumMaxVmqPerPort, c.max_vf);
        EXPECT_EQ(cap->NumMaxVmqPerPf, c.max_vf);
        EXPECT_EQ(cap->NumNqVmq, 0);
    }
}

// Every row can be reached: no earlier row (a wildcard in particular)
// shadows a later one, and the table ends in an all-zero row.
TEST(DeviceCaps, EveryRowIsReachable)
{
    int rows = 0;
    // Walks the table until the DeviceId-0 terminator, counting data rows as it goes; the checks
    // after the loop confirm that the terminator exists at the expected index.
    for (const OC_DEVICE_CAP *r = g_DeviceCapabilityList; r->DeviceId != 0; r++, rows++) {
        // Wildcard rows are probed with the concrete ORVEK_SUBSYS_GENERIC and specific rows with
        // their own subsystem. If any earlier row matched first, the lookup would return that
        // row's address instead of r.
        UINT16 subsys = r->SubDeviceId == ORVEK_SUBSYS_ANY ? ORVEK_SUBSYS_GENERIC : r->SubDeviceId;
        EXPECT_EQ(_FindDeviceCap(r->DeviceId, subsys), r) << "row " << rows;
    }
    // OC_DEVICE_CAP_ROWS includes the terminator, so the data rows number one fewer.
    EXPECT_EQ(rows, OC_DEVICE_CAP_ROWS - 1);
    const OC_DEVICE_CAP &end = g_DeviceCapabilityList[OC_DEVICE_CAP_ROWS - 1];
    EXPECT_EQ(end.DeviceId, 0);
    EXPECT_EQ(end.SubDeviceId, 0);
    EXPECT_EQ(end.NumPorts, 0);
}

}  // namespace
