// A small bound host for the common agent library's tests: a temporary root
// holding the SMBIOS node, one legacy device node ("olk") whose private
// requests reach a sparse in-memory physical memory, and procfs PCI headers
// that make cards supported. Every memory transfer is recorded, and any of
// them can be made to fail.
#ifndef ORVEK_TESTS_COMMON_API_REGION_HOST_H
#define ORVEK_TESTS_COMMON_API_REGION_HOST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "support/virtual_host.h"

namespace ca_test {

// One transfer a driver carried out (or refused).
struct MemOp {
    bool write = false;
    uint64_t addr = 0;
    std::vector<uint8_t> bytes;  // written bytes; for a read, what it returned
    bool failed = false;
};

// A card's place in a region: its PCI bus and device.
using BusDevice = std::pair<uint16_t, uint16_t>;

// The shared virtual host on a temporary root (log lines in `lines`), bound
// while the object lives, with the legacy node below.
class RegionHost : public test_support::VirtualHost {
public:
    RegionHost();
    ~RegionHost();

    // Every transfer, in order. (Hides VirtualHost::ops(): the constructor binds.)
    std::vector<MemOp> ops;
    // Return true to make a transfer fail (the driver's ioctl then fails).
    std::function<bool(const MemOp &)> failIf;

    // --- physical memory (zero where never written) ---
    void poke(uint64_t addr, const void *data, size_t len);
    void poke32(uint64_t addr, uint32_t value) { poke(addr, &value, sizeof value); }
    std::vector<uint8_t> peek(uint64_t addr, size_t len) const;
    uint32_t peek32(uint64_t addr) const;
    uint8_t peek8(uint64_t addr) const { return peek(addr, 1)[0]; }
    std::vector<MemOp> writes() const;

    // --- firmware ---
    // SMBIOS node content; no node at all when `present` is false.
    void set_smbios(const std::vector<uint8_t> &image, bool present = true);
    // An SMBIOS-like image with the signatures wanted, each followed by its
    // 8-byte address, behind some unrelated structure bytes.
    static std::vector<uint8_t> smbios_image(std::optional<uint64_t> ocs,
                                             std::optional<uint64_t> ocb);
    // OCSD header at `hdr` and its elements (bus/device) at `array`.
    // `count` overrides OptionCardCount.
    void ocsd(uint64_t hdr, uint32_t array, uint32_t interval, const std::vector<BusDevice> &cards,
              std::optional<uint32_t> count = std::nullopt);
    // OCBB header at `hdr`, instances of `size` bytes from `buffer`.
    void ocbb(uint64_t hdr, uint64_t buffer, uint32_t size, const std::vector<BusDevice> &cards,
              std::optional<uint32_t> count = std::nullopt);
    // A procfs PCI header for function 0 of bus/device.
    void pci_card(uint16_t bus, uint16_t device, uint16_t vendor, uint16_t deviceId,
                  uint16_t subDevice);

    void write_file(const std::string &hostPath, const std::vector<uint8_t> &bytes);
    size_t log_count(const std::string &needle) const;

private:
    static int ioctl(void *ctx, int fd, const char *path, unsigned long request, void *arg);
    int answer_private(void *request);

    std::map<uint64_t, uint8_t> mem_;
};

// Tests that run against a bound RegionHost, each starting with no
// last-error code.
class RegionTest : public ::testing::Test {
protected:
    void SetUp() override;
    RegionHost host;
};

// Hex of a byte range, for failure messages.
std::string hex(const std::vector<uint8_t> &bytes);

}  // namespace ca_test

#endif
