// The constant driver tables.
#include "agent/driver_tables.h"

#include "agent/ocs_sensor.h"
#include "common_api/orvek_ids.h"

// Word numbers are 32-bit words in the ethtool register dump. The port is (word 1 >> 2) & 3.
const struct register_access varne_reg_access = {
    .gprc = 0x3aa,
    .mprc = 0x3ac,
    .bprc = 0x3ab,
    .gptc = 0x3ad,
    .mptc = 0x3cb,
    .bptc = 0x3cc,
    .status = 1,
    .port_shift = 2,
    .port_mask = 3,
    .iscsi_ptr = 0x17,
};

const struct register_access olk_reg_access = {
    .gprc = 0x50,
    .mprc = 0x52,
    .bprc = 0x51,
    .gptc = 0x53,
    .mptc = 0x6c,
    .bptc = 0x6d,
    .status = 1,
    .port_shift = 2,
    .port_mask = 3,
    .iscsi_ptr = 0x3d,
};

// This PHY layout is shared by the first legacy row and both native rows.
const struct phy_register_access varne_phy_regs = {
    .phy_id = 0x801e,
    .phy_temp = 0xc820,
    .phy_thresh = 0xc421,
    .phy_warn = 0xc423,
};

// The PHY sensor is only on HP boards (subsystem vendor 0x103c) of the
// 10-gigabit copper controller.
const struct pci_dev_id phy_sensor_devices[2] = {
    {ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_PHY_10G_COPPER, 0x103c, 0xffff},
    {0, 0, 0, 0},
};

// Both varne rows probe the same directory. Only the first has a PHY path, and it is limited to
// devices passing phy_sensor_devices; the second row has no filter.
const struct driver_info driver_info[driver_count] = {
    {"varne", "/proc/driver/varne", probe_phy_sensor, get_phy_sensors, sysfs, &varne_reg_access,
     &varne_phy_regs, phy_sensor_devices},
    {"varne", "/proc/driver/varne", probe_varne_sensors, get_varne_sensors, sysfs,
     &varne_reg_access, nullptr, nullptr},
    {"olk", "/proc/driver/olk", probe_varne_sensors, get_varne_sensors, sysfs, &olk_reg_access,
     nullptr, nullptr},
};

// With a null driver_path, get_dev_path forms these rows' paths under an empty directory. With
// null pci_dev_ids, no identity filter is applied. olkn pairs olk's register layout with the varne
// PHY layout.
const struct driver_info native_driver_info[native_driver_count] = {
    {"olkn", nullptr, probe_phy_sensor, get_phy_sensors, sysfs, &olk_reg_access, &varne_phy_regs,
     nullptr},
    {"varnen", nullptr, probe_phy_sensor, get_phy_sensors, sysfs, &varne_reg_access,
     &varne_phy_regs, nullptr},
};
