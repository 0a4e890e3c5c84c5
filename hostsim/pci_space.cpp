// PCI functions: each one's 256-byte configuration space, and the procfs view
// "/proc/bus/pci/BB/DD.F" of it under the host's root.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "hostsim/host_state.h"

namespace hostsim {

namespace {

constexpr uint8_t kCapPowerManagement = 0x40;
constexpr uint8_t kCapMsix = 0x50;
constexpr uint8_t kCapExpress = 0x70;

void put16(std::array<uint8_t, 256> &c, size_t at, uint16_t v) { put_le(&c[at], v, 2); }
void put32(std::array<uint8_t, 256> &c, size_t at, uint32_t v) { put_le(&c[at], v, 4); }

}  // namespace

// A network endpoint: type-0 header, then power management, MSI-X and PCI
// Express capabilities (the last carries the link status word).
std::array<uint8_t, 256> build_config_space(const Card &card, const Function &fn) {
    std::array<uint8_t, 256> c{};
    put16(c, 0x00, fn.vendor_id.value_or(card.vendor_id));
    put16(c, 0x02, fn.device_id.value_or(card.device_id));
    put16(c, 0x04, 0x0406);  // memory space, bus master, INTx disabled
    put16(c, 0x06, 0x0010);  // capabilities list
    c[0x08] = card.revision;
    c[0x09] = 0x00;
    c[0x0A] = 0x00;  // Ethernet
    c[0x0B] = 0x02;  // network controller
    c[0x0C] = 0x10;
    c[0x0E] = card.functions.size() > 1 ? 0x80 : 0x00;
    // 64-bit prefetchable BAR 0, one MiB per function.
    uint64_t index = (uint64_t{card.bus} * 32 + card.device) * 8 + fn.number;
    uint64_t bar = 0x380000000000ull + index * 0x100000ull;
    put32(c, 0x10, static_cast<uint32_t>(bar) | 0x0C);
    put32(c, 0x14, static_cast<uint32_t>(bar >> 32));
    put16(c, 0x2C, fn.subsystem_vendor_id.value_or(card.subsystem_vendor_id));
    put16(c, 0x2E, fn.subsystem_id.value_or(card.subsystem_id));
    c[0x34] = kCapPowerManagement;
    c[0x3C] = 0x0B;
    c[0x3D] = static_cast<uint8_t>(1 + fn.number % 4);  // INTA..INTD

    c[kCapPowerManagement] = 0x01;
    c[kCapPowerManagement + 1] = kCapMsix;
    put16(c, kCapPowerManagement + 2, 0xC803);
    put16(c, kCapPowerManagement + 4, 0x0008);

    c[kCapMsix] = 0x11;
    c[kCapMsix + 1] = kCapExpress;
    put16(c, kCapMsix + 2, 0x003F);  // 64 vectors
    put32(c, kCapMsix + 4, 0x00000003);
    put32(c, kCapMsix + 8, 0x00000803);

    c[kCapExpress] = 0x10;
    c[kCapExpress + 1] = 0x00;
    put16(c, kCapExpress + 2, 0x0002);          // version 2, endpoint
    put32(c, kCapExpress + 4, 0x10008FC2);      // device capabilities
    put16(c, kCapExpress + 8, 0x2936);          // device control
    put32(c, kCapExpress + 0x0C, 0x00437083);   // link capabilities: 8 GT/s x8
    put16(c, kCapExpress + 0x10, 0x0000);       // link control
    put16(c, kCapExpress + 0x12, fn.link_status);

    for (const auto &patch : fn.config_patches)
        for (size_t i = 0; i < patch.bytes.size() && patch.offset + i < c.size(); ++i)
            c[patch.offset + i] = patch.bytes[i];
    return c;
}

bool make_dirs(const std::string &local_dir, std::string &error) {
    std::error_code ec;
    std::filesystem::create_directories(local_dir, ec);
    if (ec) {
        error = "cannot create " + local_dir + ": " + ec.message();
        return false;
    }
    return true;
}

bool write_file(const std::string &local_path, const void *data, size_t length, std::string &error) {
    int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + local_path + ": " + strerror(errno);
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + local_path + ": " + strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

// One file per function, the full 256 bytes, as procfs shows them. A
// "pci_file" fault whose path names the file changes it once, here:
// Missing leaves it out, Short cuts it, Garbage replaces its bytes.
bool write_pci_files(Host &host, std::string &error) {
    Scenario &sc = host.scenario();
    for (size_t ci = 0; ci < sc.cards.size(); ++ci) {
        const Card &card = sc.cards[ci];
        char dir[32];
        snprintf(dir, sizeof dir, "/proc/bus/pci/%02x", card.bus);
        if (!make_dirs(host.local_path(dir), error)) return false;
        for (size_t fi = 0; fi < card.functions.size(); ++fi) {
            const Function &fn = card.functions[fi];
            char path[48];
            snprintf(path, sizeof path, "%s/%02x.%x", dir, card.device, fn.number);
            auto space = build_config_space(card, fn);
            std::vector<uint8_t> bytes(space.begin(), space.end());
            Host::FaultQuery q;
            q.op = "pci_file";
            q.bus = card.bus;
            q.device = card.device;
            q.function = fn.number;
            q.path = path;
            if (auto fault = host.take_fault(q)) {
                if (fault->effect == FaultEffect::Missing || fault->effect == FaultEffect::Fail) continue;
                if (fault->effect == FaultEffect::Short && fault->length < bytes.size()) bytes.resize(fault->length);
                if (fault->effect == FaultEffect::Garbage) bytes.assign(fault->data.begin(), fault->data.end());
            }
            if (!write_file(host.local_path(path), bytes.data(), bytes.size(), error)) return false;
            // Read-only to the agent: the host watches for writes as well.
            chmod(host.local_path(path).c_str(), 0444);
        }
    }
    return true;
}

}  // namespace hostsim
