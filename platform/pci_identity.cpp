// Whether the card at a PCI bus and device is one of ours: its four-part
// identity through the native driver, or its configuration header through
// procfs, looked up in the supported-device table.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common_api/device_caps.h"
#include "common_api/orvek_ids.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

// Configuration-space word at a byte offset, little-endian as the bus is.
UINT16 config_word(const UINT8 *space, size_t offset) {
    return static_cast<UINT16>(space[offset] | (space[offset + 1] << 8));
}

// Reads up to `len` bytes, going on after a partial read or an interruption.
size_t read_full(int fd, void *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<UINT8 *>(buf) + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace

void Get4PartId(UINT16 PciBus, UINT16 PciDevice, UINT16 *Vendor, UINT16 *Device,
                UINT16 *SubVendor, UINT16 *SubDevice) {
    vmk_uint64 handle = 0;
    if (!find_native_device(static_cast<UINT8>(PciBus), static_cast<UINT8>(PciDevice), 0, &handle)) {
        host_log("find_native_device failed for bus: %x dev: %x", static_cast<unsigned>(PciBus),
                 static_cast<unsigned>(PciDevice));
        return;
    }
    UINT16 words[128] = {};
    if (GetPciConfSpace(handle, baseDriverId, words) != 0) return;
    UINT8 space[sizeof words];
    memcpy(space, words, sizeof space);
    *Vendor = config_word(space, offsetof(pci_config, vendor_id));
    *Device = config_word(space, offsetof(pci_config, device_id));
    *SubVendor = config_word(space, offsetof(pci_config, sub_vendor_id));
    *SubDevice = config_word(space, offsetof(pci_config, sub_device_id));
}

const OC_DEVICE_CAP *_NativeIsBusDeviceOurs(UINT32 PciBus, UINT32 PciDevice) {
    UINT16 vendor = 0, device = 0, subVendor = 0, subDevice = 0;
    Get4PartId(static_cast<UINT16>(PciBus), static_cast<UINT16>(PciDevice), &vendor, &device,
               &subVendor, &subDevice);
    if (vendor != ORVEK_PCI_VENDOR_ID) return nullptr;
    return _FindDeviceCap(device, subDevice);
}

const OC_DEVICE_CAP *_IsBusDeviceOurs(UINT32 PciBus, UINT32 PciDevice) {
    // Function 0 speaks for the card.
    char path[256];
    if (snprintf(path, sizeof path, "/proc/bus/pci/%02x/%02x.0", PciBus, PciDevice) <= 0) return nullptr;
    HostFd file(host_open(path, O_RDWR));
    if (!file.valid()) return nullptr;

    UINT8 raw[sizeof(pci_config)];
    if (read_full(file.get(), raw, sizeof raw) < sizeof raw) {
        host_log("Unable to read PCI config space information");
        return nullptr;
    }
    file.reset();
    pci_config header;
    memcpy(&header, raw, sizeof header);
    if (header.vendor_id != ORVEK_PCI_VENDOR_ID) return nullptr;
    return _FindDeviceCap(header.device_id, header.sub_device_id);
}
