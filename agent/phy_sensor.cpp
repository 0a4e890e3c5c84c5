// The PHY temperature sensor of the 10-gigabit copper boards: read from the
// temperature words of a native driver's port information, or from the PHY
// registers through a legacy driver's MII ioctl.
#include <errno.h>
#include <fcntl.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <stdio.h>
#include <string.h>

#include "agent/ocs_sensor.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/native_channel.h"

namespace {

// All bits set. get_phy_value refuses the native MII query while deviceHandle holds this value.
constexpr vmk_uint64 kNoDeviceSelected = ~static_cast<vmk_uint64>(0);

// Gives log calls a string even when the function has no address.
const char *addr_text(const struct dev_info *di) { return di->devaddr != nullptr ? di->devaddr : ""; }

}  // namespace

// For example, 0x2D80 gives 45 because the low byte is ignored, and 0xF600 gives -10 because 0xF6
// read as signed is -10.
int convert_phy_sensor(int temp) { return static_cast<int8_t>((temp >> 8) & 0xff); }

// An fd of 1 or more takes the MII ioctl through ifr's union; a smaller fd uses the native driver
// through the global deviceHandle. A failed ioctl leaves *value untouched, while a failed native
// query writes 0 there and returns the driver's nonzero code.
int get_phy_value(int fd, struct ifreq *ifr, int phy_id, int reg_num, int *value) {
    int raw;
    int result = 0;
    if (fd >= 1) {
        auto *mii = reinterpret_cast<struct mii_ioctl_data *>(&ifr->ifr_ifru);
        mii->phy_id = static_cast<uint16_t>(phy_id);
        mii->reg_num = static_cast<uint16_t>(reg_num);
        result = host_ioctl(fd, SIOCGMIIREG, ifr);
        if (result < 0) {
            int err = errno;
            host_log("get_phy_value: failed with %s (%d)\n", strerror(err), err);
            return result;
        }
        raw = mii->val_out;
    } else {
        if (deviceHandle == kNoDeviceSelected) {
            host_log("Get Mii Data fail");
            return -1;
        }
        indrv_DrvMiiData mii;
        memset(&mii, 0, sizeof mii);
        mii.phyID = static_cast<UINT16>(phy_id);
        mii.regNum = static_cast<UINT16>(reg_num);
        result = GetMiiData(&mii);
        if (result != 0) {
            host_log("Get Mii Data fail: %d\n", result);
            raw = 0;
        } else {
            raw = mii.value;
        }
    }
    if (value != nullptr) *value = convert_phy_sensor(raw);
    return result;
}

// Returns 0 even when no mask bit is set, leaving the outputs untouched. probe_phy_sensor relies
// on this while the mask is still 0.
int get_phy_sensor_native(struct dev_info *di, int *temp, int *thresh, int *warn) {
    unsigned bus = 0, dev = 0, fn = 0;
    if (di->devaddr != nullptr) sscanf(di->devaddr, "0000:%02x:%02x.%01x", &bus, &dev, &fn);
    vmk_uint64 handle = 0;
    if (!find_native_device(static_cast<UINT8>(bus), static_cast<UINT8>(dev), static_cast<UINT8>(fn), &handle))
        return -1;

    indrv_DrvPortInfo info;
    memset(&info, 0, sizeof info);
    if (GetPortInfo(deviceHandle, baseDriverId, &info) != 0) return -1;

    // For each set mask bit n, word n of tempStats holds temp in byte 0, warn in byte 1 and thresh
    // in byte 2. For example, 0x00554B2D gives temp 45, warn 75 and thresh 85. A later set bit
    // overwrites an earlier one's values.
    for (int n = 0; n < THERMAL_SENSOR_SLOTS; ++n) {
        if ((di->mask & (1 << n)) == 0) continue;
        UINT32 word;
        memcpy(&word, reinterpret_cast<const char *>(&info) + offsetof(indrv_DrvPortInfo, tempStats) +
                          n * sizeof word,
               sizeof word);
        *temp = static_cast<int>(word & 0xff);
        *warn = static_cast<int>((word >> 8) & 0xff);
        *thresh = static_cast<int>((word >> 16) & 0xff);
    }
    return 0;
}

// Reads the registers named by the driver's phy_regs table in the order temp, thresh, warn,
// stopping at the first failure. A positive ioctl result is reported as 0.
int get_phy_sensor(struct dev_info *di, int *temp, int *thresh, int *warn) {
    // One byte longer than netdev_name and zeroed, so the logged name is terminated even when
    // netdev_name fills its array.
    char name[sizeof di->netdev_name + 1] = {};
    memcpy(name, di->netdev_name, sizeof di->netdev_name);
    char path[256];
    interface_node_path(path, sizeof path, di->netdev_name);
    HostFd fd(host_open(path, O_RDWR));
    if (!fd.valid()) {
        host_log("get_phy_sensor: Cannot open control socket to %s\n", name);
        return -1;
    }
    const struct phy_register_access *regs = di->drv != nullptr ? di->drv->phy_regs : nullptr;
    if (regs == nullptr) return -1;

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);

    int id = static_cast<int>(regs->phy_id);
    int result = get_phy_value(fd.get(), &ifr, id, static_cast<int>(regs->phy_temp), temp);
    if (result >= 0) result = get_phy_value(fd.get(), &ifr, id, static_cast<int>(regs->phy_thresh), thresh);
    if (result >= 0) result = get_phy_value(fd.get(), &ifr, id, static_cast<int>(regs->phy_warn), warn);
    return result < 0 ? result : 0;
}

int probe_phy_sensor(struct dev_info *di) {
    get_dev_netdev_name(di);
    int temp = 0, thresh = 0, warn = 0;
    // The mask is still 0 here: this only proves that a native driver knows
    // the device and answers.
    if (get_phy_sensor_native(di, &temp, &thresh, &warn) == 0) return 1;
    if (di->netdev_name[0] == '\0') {
        host_log("probe_phy_sensor: no netdev name for %s\n", addr_text(di));
        return -ENODEV;
    }
    if (get_phy_sensor(di, &temp, &thresh, &warn) == 0) return 1;
    host_log("probe_phy_sensor: phy sensor not found\n");
    return -1;
}

// The mask argument is unused; the native read goes by di->mask set at the claim. On failure sdp
// is unchanged, and ocs_poll writes the values whatever the result, so the previous readings are
// sent again.
int get_phy_sensors(struct dev_info *di, THERMAL_SENSOR_DATA *sdp, int) {
    int temp = 0, thresh = 0, warn = 0;
    if (get_phy_sensor_native(di, &temp, &thresh, &warn) != 0) {
        if (di->netdev_name[0] == '\0') {
            host_log("get_phy_sensors: no net dev name for %s, getting it\n", addr_text(di));
            get_dev_netdev_name(di);
            if (di->netdev_name[0] == '\0') {
                host_log("get_phy_sensors: Failed to get netdev name for %s\n", addr_text(di));
                return -1;
            }
        }
        if (get_phy_sensor(di, &temp, &thresh, &warn) != 0) {
            host_log("get_phy_sensors: phy sensor not found\n");
            return -1;
        }
    }
    // Only diode 0 is written; other diodes keep earlier values. The & 0xff keeps a negative
    // legacy reading as its byte, so -10 is stored as 246.
    THERMAL_DIODE_DATA &d = sdp->diode[0];
    d.location = 1;  // PHY sensors report location code 1
    d.temp = static_cast<UINT8>(temp & 0xff);
    d.caution_thresh = static_cast<UINT8>(thresh & 0xff);
    d.max_op_thresh = static_cast<UINT8>(warn & 0xff);
    return 0;
}
