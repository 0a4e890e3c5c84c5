// Device records: address text, the driver's device directory, the PCI
// configuration-space file, the PCI identity filter, and the interface name
// and port of a function.
#include "agent/device_identification.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent/ethtool_lists.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

// get_dev_info builds function 0's configuration file under this root, e.g.
// "/proc/bus/pci/03/00.0" for Bus 3, Device 0.
constexpr const char *kPciProcRoot = "/proc/bus/pci";
constexpr const char *kVmkdriverNode = "/dev/char/vmkdriver/";
constexpr const char *kVmnicNode = "/dev/char/vmkdriver/vmnic";
// find_legacy_interface tries the nodes vmnic0 through vmnic31 only.
constexpr int kMaxVmnic = 32;

// A new buffer holding `text` (len characters) and DEV_PATH_SPARE zero bytes
// after it; null when memory runs out.
char *new_path_buffer(const char *text, size_t len) {
    // calloc zeroes the whole buffer, so the copied text is terminated and every spare byte starts
    // as zero; "N/A" with len 3 gives a 35-byte buffer.
    char *buf = static_cast<char *>(calloc(1, len + DEV_PATH_SPARE));
    if (buf != nullptr) memcpy(buf, text, len);
    return buf;
}

// Texts of a fixed-size ethtool field need not be terminated.
bool field_equals(const char *field, size_t field_size, const char *text) {
    // strnlen stops at field_size, so an unterminated field is never read past; the length check
    // keeps "olk" from matching "olkn".
    size_t len = strnlen(field, field_size);
    return len == strlen(text) && memcmp(field, text, len) == 0;
}

}  // namespace

char *get_devaddr_str(int bus, int dev, int fn) {
    char *addr = static_cast<char *>(malloc(32));
    if (addr == nullptr) return nullptr;
    // 32 bytes hold the widest result; for example, bus 3, dev 0, fn 1 gives "0000:03:00.1".
    snprintf(addr, 32, "0000:%02x:%02x.%01x", bus, dev, fn);
    return addr;
}

bool get_dev_path(struct dev_info *di, const char *devaddr, char *dev_path, size_t *path_length) {
    // Native drivers have no directory; their path is formed (never opened)
    // under an empty one.
    const char *dir = (di->drv != nullptr && di->drv->driver_path != nullptr) ? di->drv->driver_path : "";
    // A null devaddr takes the failure branch. With driver_path "/proc/driver/varne" and devaddr
    // "0000:03:00.0" the text is "/proc/driver/varne/0000:03:00.0/info"; a native row gives
    // "/0000:03:00.0/info".
    int n = devaddr != nullptr ? snprintf(dev_path, *path_length, "%s/%s/info", dir, devaddr) : -1;
    if (n < 0) {
        host_log("Unable to get procfs path for device");
        return false;
    }
    // snprintf returns the length it would have written, so n equal to or above the buffer size
    // means the text was cut.
    if (static_cast<size_t>(n) >= *path_length) {
        host_log("Incorrect path length for device file");
        host_log("Unable to get procfs path for device");
        return false;
    }
    *path_length = static_cast<size_t>(n);
    return true;
}

int get_dev_info(struct dev_info *di, int Bus, int Device) {
    char path[256];
    size_t len = sizeof path;
    // The old configuration path is released first, so calling this again for the same record does
    // not leak it.
    free(di->pci_path);
    di->pci_path = nullptr;
    di->pci_length = 0;
    di->pci_remain = 0;

    if (!get_dev_path(di, di->devaddr, path, &len)) {
        // The device directory is unknown: mark the configuration file as
        // not available, which lets the probe decide.
        di->pci_path = new_path_buffer("N/A", 3);
        return 0;
    }

    // A devpath left by an earlier call is replaced, not kept.
    free(di->devpath);
    di->devpath = new_path_buffer(path, len);
    if (di->devpath == nullptr) {
        di->path_length = 0;
        di->path_remain = 0;
        return -1;
    }
    di->path_length = len;
    // path_remain counts the spare bytes after the text, where callers append a file name.
    di->path_remain = DEV_PATH_SPARE;

    // Function 0's configuration file, whichever function devaddr names.
    char pci[256];
    int n = snprintf(pci, sizeof pci, "%s/%02x/%02x.0", kPciProcRoot, Bus, Device);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pci) {
        host_log("Unable to form path for PCI information\n");
        // This also frees the devpath just made, so on failure both paths are null with zero
        // lengths.
        clean_dev_info(di);
        return -1;
    }
    di->pci_path = new_path_buffer(pci, static_cast<size_t>(n));
    if (di->pci_path == nullptr) {
        clean_dev_info(di);
        return -1;
    }
    di->pci_length = static_cast<size_t>(n);
    di->pci_remain = DEV_PATH_SPARE;
    return 0;
}

int read_nointr(int fd, void *buf, size_t count) {
    ssize_t r;
    do {
        // errno is cleared before each attempt, so after a failure the caller reads the errno of
        // the last read.
        errno = 0;
        r = read(fd, buf, count);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

int pci_read_config_word(int fd, uint16_t offset, uint16_t *word) {
    off_t pos = lseek(fd, offset, SEEK_SET);
    if (pos != static_cast<off_t>(offset)) {
        int err = errno != 0 ? errno : EIO;
        host_log("%s: lseek of %d failed: res=%d, %s (%d)\n", "pci_read_config_word", offset,
                 static_cast<int>(pos), strerror(err), err);
        return -err;
    }
    // Only a negative read result counts as a failure here.
    if (read_nointr(fd, word, sizeof *word) < 0) {
        int err = errno != 0 ? errno : EIO;
        host_log("%s: read of %d failed: %s (%d)\n", "pci_read_config_word", offset, strerror(err), err);
        return -err;
    }
    return 0;
}

bool match_pci_id(const struct pci_dev_id *pid, struct dev_info *di) {
    // The copy is bounded by pci_length, so a file name appended in the spare bytes is left out;
    // the zeroed buffer keeps the copy terminated.
    char path[256 + DEV_PATH_SPARE] = {};
    if (di->pci_path != nullptr) {
        size_t len = di->pci_length < sizeof path - 1 ? di->pci_length : sizeof path - 1;
        memcpy(path, di->pci_path, len);
    }
    // An empty path skips the open and is treated like a failed one.
    HostFd fd(path[0] != '\0' ? host_open(path, O_RDWR) : -1);
    if (!fd.valid()) {
        host_log("Cannot read vmnic config space\n");
        return true;
    }

    // Offsets 44 and 46 are 0x2C and 0x2E.
    static const uint16_t offsets[4] = {0, 2, 44, 46};  // vendor, device, subvendor, subdevice
    uint16_t ids[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (pci_read_config_word(fd.get(), offsets[i], &ids[i]) != 0) {
            host_log("Unable to read vmnic config space contents\n");
            return true;
        }
    }
    fd.reset();

    // A row matches when each of its four columns is 0xffff or equals the value read. For example,
    // the row {vendor, PHY_10G_COPPER, 0x103c, 0xffff} accepts any subdevice of such a board. A
    // table whose first vendor_id is 0 matches nothing.
    for (; pid->vendor_id != 0; ++pid) {
        const int32_t cols[4] = {pid->vendor_id, pid->device_id, pid->subvendor_id, pid->subdevice_id};
        bool match = true;
        for (int i = 0; i < 4 && match; ++i) match = cols[i] == 0xffff || cols[i] == ids[i];
        if (match) return true;
    }
    return false;
}

// The sscanf result is not checked: fields it cannot parse stay 0, and any non-null text answers
// true. For example, "0000:03:00.1" gives 3, 0, 1.
bool parse_devaddr(const char *devaddr, unsigned *bus, unsigned *dev, unsigned *fn) {
    *bus = *dev = *fn = 0;
    if (devaddr == nullptr) return false;
    sscanf(devaddr, "0000:%02x:%02x.%01x", bus, dev, fn);
    return true;
}

bool find_native_devaddr(const char *devaddr, vmk_uint64 *handle) {
    unsigned bus, dev, fn;
    if (!parse_devaddr(devaddr, &bus, &dev, &fn)) return false;
    return find_native_device(static_cast<UINT8>(bus), static_cast<UINT8>(dev), static_cast<UINT8>(fn), handle);
}

// The lengths are zeroed with the buffers so no length outlives its buffer.
void clean_dev_info(struct dev_info *di) {
    free(di->devpath);
    di->devpath = nullptr;
    di->path_length = 0;
    di->path_remain = 0;
    free(di->pci_path);
    di->pci_path = nullptr;
    di->pci_length = 0;
    di->pci_remain = 0;
}

bool is_legacy_interface_of(const struct ethtool_drvinfo *dinfo, const char *devaddr) {
    bool ours = field_equals(dinfo->driver, sizeof dinfo->driver, "varne") ||
                field_equals(dinfo->driver, sizeof dinfo->driver, "olk");
    // bus_info must equal devaddr exactly, within the field's bound.
    return ours && devaddr != nullptr && field_equals(dinfo->bus_info, sizeof dinfo->bus_info, devaddr);
}

bool regdump_port_number(const struct ioctl_info *ii, const struct register_access *ra, uint32_t *port) {
    const struct ethtool_regs *regs = ii->regs;
    if (regs == nullptr || ra == nullptr) return false;
    // A driver may return a dump shorter than the status word.
    uint64_t need = (static_cast<uint64_t>(ra->status) + 1) * sizeof(uint32_t);
    if (regs->len < need) return false;
    uint32_t status;
    // memcpy reads the word without assuming the dump is aligned. With the tables' shift 2 and
    // mask 3, a status word of 0x0C gives port 3.
    memcpy(&status, regs->data + static_cast<size_t>(ra->status) * sizeof status, sizeof status);
    *port = (status >> ra->port_shift) & ra->port_mask;
    return true;
}

int find_legacy_interface(const char *devaddr, char *path, size_t size) {
    struct ioctl_info ii;
    for (int n = 0; n < kMaxVmnic; ++n) {
        snprintf(path, size, "%s%d", kVmnicNode, n);
        // do_ioctl_list zeroes ii before anything else, so freeing it is sound even when the open
        // fails.
        bool ours = get_drv_info_ioctl_data(&ii, path) == 0 && is_legacy_interface_of(&ii.dinfo, devaddr);
        free_ioctl_mem(&ii);
        // On a match, path still names the node just tried; when nothing matches it is left naming
        // vmnic31.
        if (ours) return n;
    }
    return -1;
}

bool legacy_interface_port(const char *path, const struct register_access *ra, uint32_t *port) {
    struct ioctl_info ii;
    bool ok = get_regs_ioctl_data(&ii, path) == 0 && regdump_port_number(&ii, ra, port);
    free_ioctl_mem(&ii);
    return ok;
}

void interface_node_path(char *path, size_t size, const char *netdev_name) {
    // The precision caps the name at 16 bytes because netdev_name may lack a terminator.
    snprintf(path, size, "%s%.*s", kVmkdriverNode, INTERFACE_NAME_SIZE, netdev_name);
}

void get_dev_netdev_name(struct dev_info *di) {
    if (di->devaddr == nullptr) {
        host_log("get_dev_netdev_name: Bus/Device/Function information not available for device\n");
        return;
    }
    unsigned bus, dev, fn;
    parse_devaddr(di->devaddr, &bus, &dev, &fn);

    // Native drivers: the platform's name of the listed function.
    bool named = false;
    // The native search stops at the first matching function. The legacy search below always runs
    // afterwards, and a legacy match overwrites the name.
    for (int id = INDRV_DRIVER_ID_OLKN; id <= INDRV_DRIVER_ID_VARNEN && !named; ++id) {
        auto *list = static_cast<indrv_DrvDevices *>(calloc(1, sizeof(indrv_DrvDevices)));
        if (list == nullptr) break;
        MallocPtr<indrv_DrvDevices> owner(list);
        int count = GetDevicesListByDriverId(id, list);
        // The count is clamped to the list's capacity; a negative count gives no iterations.
        for (int i = 0; i < count && i < INDRV_MAX_DEVICES; ++i) {
            const indrv_DrvDevice &d = list->devList[i];
            if (d.bus == bus && d.device == dev && d.function == fn) {
                FindInterfaceName(static_cast<int>(bus), static_cast<int>(dev), static_cast<int>(fn),
                                  di->netdev_name);
                named = true;
                break;
            }
        }
    }

    // Legacy drivers: the interface whose driver reports this address.
    char path[256];
    int found = find_legacy_interface(di->devaddr, path, sizeof path);
    if (found < 0) return;

    // For example, found 2 gives "vmnic2".
    snprintf(di->netdev_name, sizeof di->netdev_name, "vmnic%d", found);
    uint32_t port = 0;
    // A record without a driver has no register layout, so the port lookup fails and port_num
    // keeps its earlier value.
    if (legacy_interface_port(path, di->drv != nullptr ? di->drv->reg_access : nullptr, &port))
        di->port_num = port;
    else
        host_log("get_dev_netdev_name: get_regs_ioctl_data failed\n");
}
