// Building the record of one PCI function for a driver: its address text,
// the driver's device directory, the PCI configuration-space file, and its
// network interface name and port.
#ifndef ORVEK_AGENT_DEVICE_IDENTIFICATION_H
#define ORVEK_AGENT_DEVICE_IDENTIFICATION_H

#include <stddef.h>
#include <stdint.h>

#include "agent/driver_tables.h"
#include "platform/indrv_records.h"

// New text "0000:bb:dd.f" (freed by the caller); null when memory runs out.
char *get_devaddr_str(int bus, int dev, int fn);

// Forms "<driver_path>/<devaddr>/info" into dev_path of *path_length bytes;
// stores the text's length back on success.
bool get_dev_path(struct dev_info *di, const char *devaddr, char *dev_path, size_t *path_length);

// Fills devpath and pci_path of the record for its drv and devaddr: 0 or -1.
int get_dev_info(struct dev_info *di, int Bus, int Device);

// 0, or the negated errno.
int pci_read_config_word(int fd, uint16_t offset, uint16_t *word);

// read() repeated while it fails with EINTR; the last read's result.
int read_nointr(int fd, void *buf, size_t count);

// Whether di's device may be probed under the table pid. An unreadable
// configuration space answers true.
bool match_pci_id(const struct pci_dev_id *pid, struct dev_info *di);

// Splits "0000:bb:dd.f"; false for a missing text.
bool parse_devaddr(const char *devaddr, unsigned *bus, unsigned *dev, unsigned *fn);
// Looks the function at devaddr up among the native drivers' devices; on a
// match stores its handle and makes it the current native device.
bool find_native_devaddr(const char *devaddr, vmk_uint64 *handle);

// Releases devpath and pci_path and nulls both (devaddr stays).
void clean_dev_info(struct dev_info *di);

struct ethtool_drvinfo;
struct ioctl_info;

// Whether an interface's driver information names a legacy driver ("varne"
// or "olk" exactly) serving the function at devaddr.
bool is_legacy_interface_of(const struct ethtool_drvinfo *dinfo, const char *devaddr);

// The port number in a legacy register dump: word `status`, shifted and
// masked. False when there is no dump or it is too short for that word.
bool regdump_port_number(const struct ioctl_info *ii, const struct register_access *ra, uint32_t *port);

// The legacy interface ("vmnic" 0 to 31) whose driver serves the function at
// devaddr: its number, with its device node's path left in path; -1 when
// none does.
int find_legacy_interface(const char *devaddr, char *path, size_t size);
// The port a legacy interface serves, from its register dump; false when the
// dump cannot be had or is too short.
bool legacy_interface_port(const char *path, const struct register_access *ra, uint32_t *port);
// The device node of an interface: "/dev/char/vmkdriver/" and the name
// (16 bytes, not necessarily terminated).
void interface_node_path(char *path, size_t size, const char *netdev_name);

// Finds netdev_name and, for a legacy driver, port_num.
void get_dev_netdev_name(struct dev_info *di);

#endif
