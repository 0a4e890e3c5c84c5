// PCI configuration headers for the fake hosts: a header holding just the
// four identity words, and the procfs path a function-0 header lives at.
#ifndef ORVEK_TESTS_SUPPORT_PCI_CONFIG_H
#define ORVEK_TESTS_SUPPORT_PCI_CONFIG_H

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// `size` bytes (at least 48), zero but for vendor, device, subsystem vendor
// and subsystem, little-endian at offsets 0, 2, 44 and 46.
inline std::vector<uint8_t> pci_identity_header(uint16_t vendor, uint16_t device, uint16_t sub_vendor,
                                                uint16_t sub_device, size_t size = 64) {
    std::vector<uint8_t> cfg(size, 0);
    auto put = [&](size_t off, uint16_t v) {
        cfg[off] = static_cast<uint8_t>(v & 0xff);
        cfg[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    put(0, vendor);
    put(2, device);
    put(44, sub_vendor);
    put(46, sub_device);
    return cfg;
}

// "/proc/bus/pci/<bus>/<device>.0", in hex of at least two digits.
inline std::string procfs_pci_path(unsigned bus, unsigned device) {
    char path[64];
    snprintf(path, sizeof path, "/proc/bus/pci/%02x/%02x.0", bus, device);
    return path;
}

}  // namespace test_support

#endif
