// The network drivers the agent knows, and the record of one PCI function as
// a driver sees it.
//
// The tables share their names with their row type, as the drivers' own
// tools name them; where a table name hides the type, write the type as
// `struct driver_info`.
#ifndef ORVEK_AGENT_DRIVER_TABLES_H
#define ORVEK_AGENT_DRIVER_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "common_api/common_api.h"  // THERMAL_SENSOR_DATA

// Kind of file system a driver publishes its files in. Every row says sysfs
// and nothing depends on it.
enum fs_type { sysfs = 0, procfs = 1 };

// Where a driver's register dump keeps the counters and the status register.
// The first seven are 32-bit word numbers in a legacy driver's ethtool dump.
struct register_access {
    uint32_t gprc;        // good packets received
    uint32_t mprc;        // multicast packets received
    uint32_t bprc;        // broadcast packets received
    uint32_t gptc;        // good packets transmitted
    uint32_t mptc;        // multicast packets transmitted
    uint32_t bptc;        // broadcast packets transmitted
    uint32_t status;      // device status register
    uint32_t port_shift;  // right shift of the port number in `status`
    uint32_t port_mask;   // mask of the port number after the shift
    uint32_t iscsi_ptr;   // EEPROM word pointing at the firmware-version block
};

// PHY registers that carry the temperature sensor, read through MII.
struct phy_register_access {
    uint32_t phy_id;      // clause-45 PHY address (flag 0x8000, port 0, device 30)
    uint32_t phy_temp;    // temperature
    uint32_t phy_thresh;  // threshold, reported as the caution threshold
    uint32_t phy_warn;    // warning, reported as the maximum operating threshold
};

// One row of a PCI identity filter; 0xffff in a column matches anything and
// a row whose vendor_id is 0 ends the table.
struct pci_dev_id {
    int32_t vendor_id;
    int32_t device_id;
    int32_t subvendor_id;
    int32_t subdevice_id;
};

struct dev_info;

typedef int (*sensor_probe_t)(struct dev_info *di);
typedef int (*sensor_read_t)(struct dev_info *di, THERMAL_SENSOR_DATA *sdp, int mask);

// One known driver; every field is constant.
struct driver_info {
    const char *driver_name;
    const char *driver_path;  // legacy: its presence means the driver is loaded; native: null
    sensor_probe_t probe;     // positive result: the sensor mask
    sensor_read_t get_sensors;
    enum fs_type fs_type;
    const struct register_access *reg_access;
    const struct phy_register_access *phy_regs;  // null: no PHY sensor path
    const struct pci_dev_id *pci_dev_ids;        // non-null: only matching devices are probed
};

// Spare bytes after the text of `devpath` and `pci_path`, room for file names.
constexpr size_t DEV_PATH_SPARE = 32;

// One PCI function as seen by a driver. Zero when its owner creates it.
struct dev_info {
    const struct driver_info *drv;  // the claiming driver; null when none did
    char *devaddr;                  // "0000:bb:dd.f", owned by the record's owner
    char *devpath;                  // driver's per-device directory + DEV_PATH_SPARE bytes
    size_t path_length;
    size_t path_remain;
    char *pci_path;  // PCI configuration-space file + DEV_PATH_SPARE bytes, or "N/A"
    size_t pci_length;
    size_t pci_remain;
    int mask;       // bit i: sensor i (0 to 2) is present
    uint16_t ocid;  // the option card's OcId
    char netdev_name[16];  // "vmnic<N>"; empty until found
    uint32_t port_num;     // port number from a legacy driver's status register
};

// Legacy drivers, in probing order: the two "varne" rows share a directory,
// the PHY row first.
constexpr int driver_count = 3;
extern const struct driver_info driver_info[driver_count];

// Native drivers: row 0 is driver identifier 1 (olkn), row 1 identifier 2
// (varnen).
constexpr int native_driver_count = 2;
extern const struct driver_info native_driver_info[native_driver_count];

extern const struct register_access varne_reg_access;
extern const struct register_access olk_reg_access;
extern const struct phy_register_access varne_phy_regs;

// The maker's 10-gigabit copper controller on HP boards, whose PHY carries a
// temperature sensor. One row and the end row.
extern const struct pci_dev_id phy_sensor_devices[2];

#endif
