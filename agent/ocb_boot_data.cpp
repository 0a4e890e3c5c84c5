// The boot data of an OCBB card: PCI identifiers, firmware revision, and the
// product name and serial number from the VPD, from the native driver or,
// when no native function answers at the card's address, from the legacy
// driver's configuration-space file and its EEPROM through ethtool.
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/device_identification.h"
#include "agent/ocb_card.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/native_channel.h"
#include "vpd/vpd.h"

namespace {

// Configuration-space offsets of the four identifiers.
constexpr uint16_t kVendorOffset = 0x00;
constexpr uint16_t kDeviceOffset = 0x02;
constexpr uint16_t kSubVendorOffset = 0x2C;
constexpr uint16_t kSubDeviceOffset = 0x2E;

// Native NVM: the firmware block is read at 132 when it carries the 0x80 0x00
// mark, otherwise at 90; the VPD at 94.
constexpr UINT32 kNvmFirmwareOffset = 132;
constexpr UINT32 kNvmFirmwareFallbackOffset = 90;
constexpr UINT32 kNvmFirmwareLength = 128;
constexpr UINT32 kNvmVpdOffset = 94;
constexpr UINT32 kVpdImageBytes = 256;
constexpr uint8_t kVpdIdentifierStringTag = 0x82;

// Legacy EEPROM: the header read at start-up, the VPD pointer word in it,
// and where the firmware words lie past the driver's pointer.
constexpr uint32_t kEepromHeaderBytes = 512;
constexpr size_t kEepromVpdPointerWord = 0x2F;
constexpr uint32_t kEepromFirmwareExtra = 262;
constexpr uint32_t kEepromFirmwareBytes = 4;

// Digits of `c` in `base`, or -1.
int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Automatic base as strtoull has it, but without a sign or leading blanks:
// those are not digits, so they end the number at once. Saturates.
uint64_t parse_port_number(const char *text, size_t len) {
    size_t i = 0;
    unsigned base = 10;
    if (len >= 1 && text[0] == '0') {
        base = 8;
        if (len >= 3 && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2], 16) >= 0) {
            base = 16;
            i = 2;
        }
    }
    uint64_t value = 0;
    for (; i < len; ++i) {
        int d = digit_value(text[i], base);
        if (d < 0) break;
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return UINT64_MAX;
        value = value * base + static_cast<uint64_t>(d);
    }
    return value;
}

// EEPROM read of `len` bytes at `offset` into a zeroed ethtool record.
struct EepromRead {
    MallocPtr<struct ethtool_eeprom> rec;
    int result = -1;
};

EepromRead read_eeprom(int fd, struct ifreq *ifreq, uint32_t offset, uint32_t len) {
    EepromRead r;
    r.rec.reset(static_cast<struct ethtool_eeprom *>(calloc(1, sizeof(struct ethtool_eeprom) + len)));
    if (!r.rec) return r;
    r.rec->offset = offset;
    r.rec->len = len;
    union ethtools e;
    e.eeprom = r.rec.get();
    r.result = ethtool_ioctl(fd, ifreq, e, ETHTOOL_GEEPROM);
    return r;
}

// Parses a 256-byte VPD image into the product name and serial number.
// 0, the parser's (positive) result, or -1.
int fill_vpd(HP_OCB_BOOT_DATA *boot_data, const uint8_t *image) {
    UINT16 words[kVpdImageBytes / 2];
    memcpy(words, image, sizeof words);
    VPD vpd;
    memset(&vpd, 0, sizeof vpd);
    UINT16 r = LoadVPDFromBuffer(words, static_cast<UINT16>(kVpdImageBytes / 2), &vpd);
    if (r != 0) {
        host_log("LoadVPDFromBuffer returned %d\n", r);
        return r;
    }
    if (FillOcbVpdData(boot_data, &vpd) == 0) {
        host_log("FillOcbVpdData returned %d\n", 0);
        return -1;
    }
    return 0;
}

struct ocb_dev_info *card_of(void *di) { return static_cast<struct ocb_dev_info *>(di); }

void native_boot_data(struct ocb_dev_info *di, vmk_uint64 handle) {
    HP_OCB_BOOT_DATA &bd = di->boot_data;
    const char *addr = di->dev.devaddr;

    UINT16 words[128];
    memset(words, 0, sizeof words);
    if (GetPciConfSpace(handle, baseDriverId, words) != 0) {
        host_log("Can't read PCI Conf space for device %s\n", addr);
        return;
    }
    bd.VendorId = words[kVendorOffset / 2];
    bd.DeviceId = words[kDeviceOffset / 2];
    bd.SubVendorId = words[kSubVendorOffset / 2];
    bd.SubDeviceId = words[kSubDeviceOffset / 2];

    MallocPtr<indrv_DrvNvm> nvm(static_cast<indrv_DrvNvm *>(calloc(1, sizeof(indrv_DrvNvm))));
    if (!nvm) return;
    nvm->offset = kNvmFirmwareOffset;
    nvm->len = kNvmFirmwareLength;
    if (ReadEepromData(handle, baseDriverId, nvm.get()) != 0) {
        host_log("Can't read eeprom data for device %s\n", addr);
        return;
    }
    if (nvm->data[2] != 0x80 || nvm->data[3] != 0x00) {
        memset(nvm.get(), 0, sizeof *nvm);
        nvm->offset = kNvmFirmwareFallbackOffset;
        nvm->len = kNvmFirmwareLength;
        if (ReadEepromData(handle, baseDriverId, nvm.get()) != 0) {
            host_log("Can't read eeprom data for device %s\n", addr);
            return;
        }
    }
    char rev[80];
    snprintf(rev, sizeof rev, "0x%02x%02x%02x%02x", nvm->data[2], nvm->data[3], nvm->data[0], nvm->data[1]);
    memset(bd.FirmwareRevision, 0, sizeof bd.FirmwareRevision);
    memcpy(bd.FirmwareRevision, rev, strlen(rev));

    GetVpd(handle, baseDriverId, &bd, 0);
}

void legacy_boot_data(struct ocb_dev_info *di) {
    HP_OCB_BOOT_DATA &bd = di->boot_data;
    struct dev_info &dev = di->dev;

    // Drop any file name appended to the configuration-space path earlier.
    if (dev.pci_path != nullptr) dev.pci_path[dev.pci_length] = '\0';
    bool have_path = dev.pci_path != nullptr && dev.pci_path[0] != '\0';
    HostFd fd(have_path ? host_open(dev.pci_path, O_RDWR) : -1);
    if (!fd.valid()) {
        host_log("Cannot read vmnic config space\n");
        return;
    }
    struct {
        uint16_t offset;
        UINT16 *field;
    } ids[] = {{kVendorOffset, &bd.VendorId},
               {kDeviceOffset, &bd.DeviceId},
               {kSubVendorOffset, &bd.SubVendorId},
               {kSubDeviceOffset, &bd.SubDeviceId}};
    for (auto &id : ids) {
        uint16_t word = 0;
        if (pci_read_config_word(fd.get(), id.offset, &word) != 0) {
            host_log("Unable to read vmnic config space contents\n");
            return;
        }
        *id.field = word;  // packed field: assigned, never referenced
    }
    fd.reset();

    struct ioctl_info ii;
    memset(&ii, 0, sizeof ii);
    int r = get_drv_ioctl_data(&ii, di, 0);
    if (r != 0)
        host_log("get_drv_ioctl_data failed with %d for %s\n", r, di->port_info[0].netdev_name);
    else
        di->port_info[0].first_complete = 1;
    free_ioctl_mem(&ii);

    // The driver's own firmware text is what its tools show; the EEPROM's
    // dotted form stays only when the driver reports none.
    size_t len = strnlen(ii.dinfo.fw_version, sizeof ii.dinfo.fw_version);
    static_assert(sizeof ii.dinfo.fw_version < sizeof bd.FirmwareRevision, "the text always fits");
    if (len > 0 && ii.dinfo.fw_version[len - 1] == '\n') --len;
    if (len > 0) {
        memset(bd.FirmwareRevision, 0, sizeof bd.FirmwareRevision);
        memcpy(bd.FirmwareRevision, ii.dinfo.fw_version, len);
    }
}

}  // namespace

const char *port_file_path(struct ocb_port_info *pi, const char *name) {
    // The name goes into the spare bytes after the directory; the last spare
    // byte stays the terminator.
    size_t n = strnlen(name, pi->path_remain > 0 ? pi->path_remain - 1 : 0);
    memcpy(pi->port_path + pi->path_length, name, n);
    pi->port_path[pi->path_length + n] = '\0';
    return pi->port_path;
}

uint64_t get_port_value(struct ocb_port_info *pi, const char *name) {
    if (pi == nullptr || pi->port_path == nullptr || name == nullptr) return 0;
    HostFd fd(host_open(port_file_path(pi, name), O_RDONLY));
    if (!fd.valid()) return 0;
    char text[24];
    int got = read_nointr(fd.get(), text, sizeof text);
    if (got <= 0) return 0;
    return parse_port_number(text, static_cast<size_t>(got));
}

int get_eeprom_hdr(struct ioctl_info *, int fd, struct ifreq *ifreq, void *di, int port) {
    EepromRead r = read_eeprom(fd, ifreq, 0, kEepromHeaderBytes);
    if (r.result < 0 || !r.rec) {
        host_log("ETHTOOL_GEEPROM ioctl failed\n");
        return -1;
    }
    struct ocb_port_info &pi = card_of(di)->port_info[port];
    memcpy(pi.eeprom_hdr, r.rec->data, sizeof pi.eeprom_hdr);
    return 0;
}

int get_vpd(struct ioctl_info *, int fd, struct ifreq *ifreq, void *di, int port) {
    if (port != 0) return 0;
    struct ocb_dev_info *card = card_of(di);
    uint32_t offset = static_cast<uint32_t>(card->port_info[0].eeprom_hdr[kEepromVpdPointerWord]) * 2;
    EepromRead r = read_eeprom(fd, ifreq, offset, kVpdImageBytes);
    if (r.result < 0 || !r.rec) {
        host_log("ETHTOOL_GEEPROM from within get_vpd failed\n");
        return -1;
    }
    return fill_vpd(&card->boot_data, r.rec->data);
}

int get_fw_vers(struct ioctl_info *, int fd, struct ifreq *ifreq, void *di, int port) {
    if (port != 0) return 0;
    struct ocb_dev_info *card = card_of(di);
    const struct register_access *ra = card->dev.drv != nullptr ? card->dev.drv->reg_access : nullptr;
    if (ra == nullptr || ra->iscsi_ptr >= 128) return -1;
    uint32_t offset =
        static_cast<uint32_t>(card->port_info[0].eeprom_hdr[ra->iscsi_ptr]) * 2 + kEepromFirmwareExtra;
    EepromRead r = read_eeprom(fd, ifreq, offset, kEepromFirmwareBytes);
    if (r.result < 0 || !r.rec) return -1;
    const uint8_t *b = r.rec->data;
    unsigned w0 = b[0] | (b[1] << 8);
    unsigned w1 = b[2] | (b[3] << 8);
    if (w0 == 0 || w1 == 0xFFFF) return 0;
    char rev[80];
    snprintf(rev, sizeof rev, "%d.%d.%d", w0 >> 8, ((w0 & 0xFF) << 8) | (w1 >> 8), w1 & 0xFF);
    HP_OCB_BOOT_DATA &bd = card->boot_data;
    memset(bd.FirmwareRevision, 0, sizeof bd.FirmwareRevision);
    memcpy(bd.FirmwareRevision, rev, strlen(rev));
    return 0;
}

int get_drv_ioctl_data(struct ioctl_info *ii, struct ocb_dev_info *di, int port) {
    static const struct ioctl_list ioctls[] = {
        {get_eth_drv_info, "get_eth_drv_info", false},
        {get_eeprom_hdr, "get_eeprom_hdr", true},
        {get_vpd, "get_vpd", true},
        {get_fw_vers, "get_fw_vers", true},
        {nullptr, nullptr, false},
    };
    if (port < 0 || port >= OCB_MAX_PORTS) return -1;
    struct ocb_port_info &pi = di->port_info[port];
    char path[256];
    interface_node_path(path, sizeof path, pi.netdev_name);
    return do_ioctl_list(ii, ioctls, di, path, port, pi.first_complete != 0);
}

int GetVpd(vmk_uint64 DeviceHandle, int BaseDriverId, HP_OCB_BOOT_DATA *boot_data, UINT8 port) {
    if (port != 0) return 0;
    MallocPtr<indrv_DrvNvm> nvm(static_cast<indrv_DrvNvm *>(calloc(1, sizeof(indrv_DrvNvm))));
    if (!nvm) return -1;
    nvm->offset = kNvmVpdOffset;
    nvm->len = kVpdImageBytes;
    // A failed read leaves the data zero, which the parser rejects.
    ReadEepromData(DeviceHandle, BaseDriverId, nvm.get());

    // Some NVMs hold the image itself at 94, others the word pointer to it
    // (as the legacy EEPROM does): an image begins with its identifier
    // string tag.
    if (nvm->data[0] != kVpdIdentifierStringTag) {
        UINT32 pointer = nvm->data[0] | (static_cast<UINT32>(nvm->data[1]) << 8);
        memset(nvm.get(), 0, sizeof *nvm);
        if (pointer != 0 && pointer != 0xFFFF) {
            nvm->offset = pointer * 2;
            nvm->len = kVpdImageBytes;
            ReadEepromData(DeviceHandle, BaseDriverId, nvm.get());
        }
    }
    return fill_vpd(boot_data, nvm->data);
}

void get_boot_data(struct ocb_dev_info *di) {
    UINT32 zero = 0;
    memcpy(&di->boot_data.OcbRegionHdr.RegionSignature, &zero, sizeof zero);

    vmk_uint64 handle = 0;
    if (find_native_devaddr(di->dev.devaddr, &handle))
        native_boot_data(di, handle);
    else
        legacy_boot_data(di);
}
