// The agent's record of one OCBB option card and of its ports, the card's
// start-up and its low-priority poll job.
#ifndef ORVEK_AGENT_OCB_CARD_H
#define ORVEK_AGENT_OCB_CARD_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "agent/driver_tables.h"
#include "agent/ethtool_lists.h"
#include "agent/poll_scheduler.h"
#include "common_api/common_api.h"
#include "common_api/region_formats.h"
#include "platform/indrv_records.h"

// A card has at most four ports, and ports x functions per port is at most
// four.
#define OCB_MAX_PORTS 4
#define OCB_MAX_FUNCS 4

// Spare bytes after a port directory, room for a file name.
#define OCB_PORT_PATH_SPARE 32

// One port of an OCBB card.
struct ocb_port_info {
    char *port_path;     // driver's info directory of the port's function + 32 spare bytes; owned
    size_t path_length;  // length of the directory text
    size_t path_remain;  // spare bytes after it
    char *pci_path;      // set and read by nothing
    size_t pci_length;
    size_t pci_remain;
    int mtu;                             // MTU as last read
    HP_OCB_LOW_PRIORITY_PORT_DATA prev;  // port record of the previous collection
    char netdev_name[16];                // "vmnic<N>", zero-terminated; empty until found
    uint8_t func;                        // PCI function serving the port
    uint8_t first_complete;              // 1 once the boot ioctl list ran through for this port
    uint16_t eeprom_hdr[128];            // first 128 EEPROM words (legacy path, port 0)
};

// One OCBB card. Zero-filled when created.
struct ocb_dev_info {
    struct dev_info dev;  // as settled by find_sensor_driver; drv null when unclaimed
    uint16_t num_ports;   // 0 when unknown
    uint16_t num_funcs;   // functions per port; 0 when unknown
    uint64_t frames_received;  // traffic of all ports during the last poll interval
    uint64_t bytes_received;
    uint64_t frames_sent;
    uint64_t bytes_sent;
    struct timespec last_time;  // time of the last data collection
    struct timespec interval;   // time between the last two collections
    HP_OCB_BOOT_DATA boot_data;
    uint16_t func2port[OCB_MAX_FUNCS];  // port served by each PCI function 0 to 3
    uint16_t sem_tries;                 // polls in a row without the semaphore
    struct ocb_port_info port_info[OCB_MAX_PORTS];
};

// Ports and PCI functions of a card within the record's four entries,
// whatever the region reports.
int ocb_port_count(const struct ocb_dev_info *di);
int ocb_func_count(const struct ocb_dev_info *di);

// ---- Card start-up and port map ----

// Brings up record i of ocb_devs from card i of ocbd. True: the card is left
// out (no driver claimed it, the boot data could not be written, or a stop
// request ended the semaphore wait); false: it is ready for ocb_poll.
bool ocb_init_one(COMMON_AGENT_HANDLE cah, int i, OPTION_CARD *ocbd);
// Fills func2port, each port's func and netdev_name and, through port 0,
// dev.netdev_name: first from the native device lists, then from the legacy
// interfaces.
void get_port_func_netdev_map(struct ocb_dev_info *di, const OPTION_CARD *oc);
// Gives the port that function `func` serves its procfs directory.
void get_port_path(struct ocb_dev_info *di, uint16_t bus, uint16_t dev, int func);
// The number in the port's "/mtusize" file.
int get_mtu(struct ocb_port_info *pi);

// ---- Boot data ----

// Fills the identifiers, firmware revision, product name and serial number
// of di->boot_data from the native driver, or from the legacy driver when no
// native function answers at the card's address.
void get_boot_data(struct ocb_dev_info *di);
// Reads the VPD image through a native driver (port 0 only) into the product
// name and serial number. 0, the parser's result, or -1.
int GetVpd(vmk_uint64 DeviceHandle, int BaseDriverId, HP_OCB_BOOT_DATA *boot_data, UINT8 port);
// The port's directory with `name` (shorter than its spare bytes) after it,
// in the port's own path buffer: valid until the next file of the port.
const char *port_file_path(struct ocb_port_info *pi, const char *name);
// One number from a file of the port's directory: "0x" hexadecimal, a leading
// 0 octal, otherwise decimal, up to the first character that is not a digit.
// 0 when the file does not open or holds nothing.
uint64_t get_port_value(struct ocb_port_info *pi, const char *name);
// Runs the boot ioctl list (driver information, EEPROM header, VPD, firmware
// words) on the interface of port `port`.
int get_drv_ioctl_data(struct ioctl_info *ii, struct ocb_dev_info *di, int port);
// Boot list rows; `di` is the card's ocb_dev_info.
int get_eeprom_hdr(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *di, int port);
int get_vpd(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *di, int port);
int get_fw_vers(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *di, int port);

// ---- Port and function records ----

// Fills the record of port `port`; on a native driver also keeps the port's
// mtu.
void get_port_data(struct ocb_dev_info *di, int port, HP_OCB_LOW_PRIORITY_PORT_DATA *pd);
// Fills the record of PCI function `func`.
void get_func_data(HP_OCB_LOW_PRIORITY_FUNC_DATA *lpfd, int func, struct ocb_dev_info *di);
// Stores a 48-bit address (first octet in bits 47-40) as two zero bytes and
// the six address bytes, first octet first.
void set_mac_addr(UINT64 *dest, unsigned long long mac);
// The n PCI Express error registers from the legacy driver's private request;
// buf unchanged when they cannot be read. 0 or -1.
int get_pcie_error_info(struct ocb_port_info *pi, uint32_t *buf, size_t n);
// Raw contents of a port file / any file: the count read (the rest of buf
// zeroed), -22 for no path, -errno when it does not open, -5 when empty.
int get_port_bin(struct ocb_port_info *pi, const char *name, uint8_t *buf, size_t len);
int get_bin(const char *path, uint8_t *buf, size_t len);

// ---- Low-priority poll ----

// The OCB job: refreshes the card's port, function and device records inside
// one semaphore window; `arg` is the card's ocb_dev_info.
void ocb_poll(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *arg);
// The pause between two attempts at the semaphore: the library's wait time,
// or 30 ms when it names none.
struct timespec semaphore_pause();
// At most two attempts with one pause between.
bool acquire_ocb_semaphore(COMMON_AGENT_HANDLE cah, int ocid);
// Adds one port's traffic since its previous record to the card's sums and
// keeps the record as the port's previous one.
void update_port_data(struct ocb_dev_info *di, int port, const HP_OCB_LOW_PRIORITY_PORT_DATA *pd);
// Fills the device record with the bus utilisation of the summed traffic.
void get_dev_data(HP_OCB_LOW_PRIORITY_DEVICE_DATA *lpdd, struct ocb_dev_info *di);
// The PCI Express link's speed in bits per second (0 when unknown), or a
// negative error number.
int64_t get_bus_speed(struct dev_info *di);
// Percentage of the link's capacity that the traffic used over *t, rounded,
// at most 100; 0 when the speed or the interval is 0 or negative.
uint8_t calc_bus_utilization(uint64_t frames, uint64_t bytes, uint64_t bps, const struct timespec *t);

// Releases what a record owns (address text, device and port paths) and
// zeroes it.
void release_ocb_dev_info(struct ocb_dev_info *di);

#endif
