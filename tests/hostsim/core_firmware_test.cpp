// The firmware's SMBIOS image and regions, read back by raw offsets and
// through the product's SMBIOS source.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core_fixture.h"
#include "hostsim/host_model.h"
#include "platform/pci_helpers.h"

namespace {

using coretest::BoundHost;

// Little-endian read of n bytes starting at `at`, shifting the highest byte in first: bytes 0x34,
// 0x12 with n = 2 give 0x1234. at() throws if the range runs past the vector.
uint64_t le(const std::vector<uint8_t> &b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

// A failed read is recorded as a test failure, but the zero-filled vector is still returned.
std::vector<uint8_t> read_mem(hostsim::Host &h, uint64_t address, size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_TRUE(h.mem_read(address, b.data(), n));
    return b;
}

// The address after the first occurrence of the signature, or nothing.
std::optional<uint64_t> pointer_after(const std::vector<uint8_t> &image, const char *sig) {
    // A match needs 12 bytes, the 4-byte signature and its 8-byte address, so a signature closer
    // than that to the end of the image counts as absent.
    for (size_t i = 0; i + 12 <= image.size(); ++i)
        if (memcmp(&image[i], sig, 4) == 0) return le(image, i + 4, 8);
    return std::nullopt;
}

// Sum of 32-bit little-endian words, wrapping modulo 2^32; a block whose checksum is right sums to
// zero. n is taken in steps of 4.
uint32_t word_sum(const std::vector<uint8_t> &b, size_t at, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) sum += static_cast<uint32_t>(le(b, at + i, 4));
    return sum;
}

// Records a build failure as a test failure and then returns the null pointer.
std::unique_ptr<hostsim::Host> make(const hostsim::Scenario &s) {
    std::string error;
    auto host = hostsim::Host::create(s, error);
    EXPECT_TRUE(host) << error;
    return host;
}

// Each signature's address must equal the header address the layout reports, and the node file
// under the host's root must hold the image byte for byte.
TEST(CoreFirmware, SmbiosPublishesBothRegionHeaders) {
    auto host = make(hostsim::default_scenario());
    const auto &l = host->layout();
    EXPECT_EQ(pointer_after(l.smbios, "$OCS"), l.ocsd_header);
    EXPECT_EQ(pointer_after(l.smbios, "$OCB"), l.ocbb_header);
    EXPECT_EQ(l.smbios[0], 0) << "the image opens with the BIOS information structure";

    std::ifstream node(host->local_path("/dev/char/mem/smbios"), std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(node)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, l.smbios);
}

// The header gives 160 at offset 12, the array address at 16, the request interval (set to 7) at
// 32 and the card count at 56. Card i sits at the array address plus 160 * i, with bus and device
// at offsets 4 and 6, a zero-summing first 64 bytes and 96 zero bytes after them.
TEST(CoreFirmware, OcsdHeaderAndCardsAtTheirOffsets) {
    hostsim::Scenario s = hostsim::default_scenario();
    s.regions.ocsd.request_interval = 7;
    auto host = make(s);
    const auto &l = host->layout();
    auto h = read_mem(*host, l.ocsd_header, 64);
    EXPECT_EQ(le(h, 12, 4), 160u);
    EXPECT_EQ(le(h, 16, 4), s.regions.ocsd.array_address);
    EXPECT_EQ(le(h, 32, 4), 7u);
    EXPECT_EQ(le(h, 56, 4), s.cards.size());
    EXPECT_EQ(word_sum(h, 0, 64), 0u);
    for (size_t i = 0; i < s.cards.size(); ++i) {
        auto e = read_mem(*host, s.regions.ocsd.array_address + 160 * i, 160);
        EXPECT_EQ(le(e, 4, 2), s.cards[i].bus) << i;
        EXPECT_EQ(le(e, 6, 2), s.cards[i].device) << i;
        EXPECT_EQ(word_sum(e, 0, 64), 0u) << i;
        EXPECT_EQ(std::vector<uint8_t>(e.begin() + 64, e.end()), std::vector<uint8_t>(96, 0))
            << "sensor data starts empty";
    }
    EXPECT_EQ(l.ocsd_cards, (std::vector<int>{0, 1, 2, 3}));
}

// The header gives the instance size at offset 12, an 8-byte buffer address at 16 and the count at
// 56. Instance i sits at the buffer plus size * i, with bus at byte 5, device at byte 6 and
// DataAccess at 16. The flat image ends right after the last instance, and mem_image returns that
// many bytes.
TEST(CoreFirmware, OcbbHeaderAndInstancesAtTheirOffsets) {
    hostsim::Scenario s = hostsim::default_scenario();
    s.regions.ocbb.initial_data_access = 0xFFFFFFFF;
    auto host = make(s);
    const auto &l = host->layout();
    auto h = read_mem(*host, l.ocbb_header, 64);
    EXPECT_EQ(le(h, 12, 4), s.regions.ocbb.instance_size);
    EXPECT_EQ(le(h, 16, 8), s.regions.ocbb.buffer_address);
    EXPECT_EQ(le(h, 56, 4), s.cards.size());
    EXPECT_EQ(word_sum(h, 0, 64), 0u);
    for (size_t i = 0; i < s.cards.size(); ++i) {
        auto f = read_mem(*host, s.regions.ocbb.buffer_address + s.regions.ocbb.instance_size * i, 64);
        EXPECT_EQ(f[5], s.cards[i].bus) << i;
        EXPECT_EQ(f[6], s.cards[i].device) << i;
        EXPECT_EQ(le(f, 16, 4), 0xFFFFFFFFu) << "DataAccess as the firmware left it";
    }
    EXPECT_EQ(l.end, s.regions.ocbb.buffer_address + s.regions.ocbb.instance_size * s.cards.size());
    EXPECT_EQ(host->mem_image(l.end).size(), l.end);
}

// The overrides change only the header fields read back here.
TEST(CoreFirmware, HostileHeadersOnDemand) {
    hostsim::Scenario s = hostsim::default_scenario();
    s.regions.ocsd.overrides.option_card_count = 0xFFFFFFFF;
    s.regions.ocsd.overrides.buffer_address = 0xFFFFF000;
    s.regions.ocbb.overrides.instance_size = 0;
    s.regions.ocbb.overrides.buffer_address = 0xFFFFFFFFFFFFF000ull;
    s.regions.ocbb.overrides.option_card_count = 300;
    auto host = make(s);
    auto o = read_mem(*host, host->layout().ocsd_header, 64);
    EXPECT_EQ(le(o, 16, 4), 0xFFFFF000u);
    EXPECT_EQ(le(o, 56, 4), 0xFFFFFFFFu);
    auto b = read_mem(*host, host->layout().ocbb_header, 64);
    EXPECT_EQ(le(b, 12, 4), 0u);
    EXPECT_EQ(le(b, 16, 8), 0xFFFFFFFFFFFFF000ull);
    EXPECT_EQ(le(b, 56, 4), 300u);
    // The cards themselves stay where the scenario placed them, and the flat
    // image does not stretch to the addresses the headers claim.
    EXPECT_EQ(host->layout().end, s.regions.ocbb.buffer_address + s.regions.ocbb.instance_size * s.cards.size());
}

TEST(CoreFirmware, SmbiosVariants) {
    struct Case {
        const char *name;
        void (*change)(hostsim::SmbiosSettings &);
        bool has_ocs, has_ocb;
        uint64_t ocs;
    };
    // Each case changes one SMBIOS setting and states which signatures should appear and the $OCS
    // address expected; by default it is 0x1000.
    const Case cases[] = {
        {"both", [](hostsim::SmbiosSettings &) {}, true, true, 0x1000},
        {"no $OCS", [](hostsim::SmbiosSettings &m) { m.include_ocs = false; }, false, true, 0},
        {"no $OCB", [](hostsim::SmbiosSettings &m) { m.include_ocb = false; }, true, false, 0x1000},
        {"moved $OCS", [](hostsim::SmbiosSettings &m) { m.ocs_address = 0xDEAD0000; }, true, true, 0xDEAD0000},
    };
    for (const auto &c : cases) {
        hostsim::Scenario s = hostsim::default_scenario();
        c.change(s.regions.smbios);
        auto host = make(s);
        const auto &img = host->layout().smbios;
        EXPECT_EQ(pointer_after(img, "$OCS").has_value(), c.has_ocs) << c.name;
        EXPECT_EQ(pointer_after(img, "$OCB").has_value(), c.has_ocb) << c.name;
        if (c.has_ocs) {
            EXPECT_EQ(*pointer_after(img, "$OCS"), c.ocs) << c.name;
        }
    }

    // Cut right after the last signature: its address is lost with the cut.
    hostsim::Scenario s = hostsim::default_scenario();
    auto full = make(s)->layout().smbios;
    // Finds the offset of the last $OCB in the full image.
    size_t ocb = 0;
    for (size_t i = 0; i + 4 <= full.size(); ++i)
        if (memcmp(&full[i], "$OCB", 4) == 0) ocb = i;
    // Keeping 6 bytes from there leaves the signature and 2 of its 8 address bytes, so
    // pointer_after no longer finds it.
    s.regions.smbios.truncate_to = static_cast<uint32_t>(ocb + 6);
    auto cut = make(s);
    EXPECT_EQ(cut->layout().smbios.size(), ocb + 6);
    EXPECT_FALSE(pointer_after(cut->layout().smbios, "$OCB"));
}

// Two hosts built from the same scenario give identical SMBIOS images, memory, NVM and config
// space.
TEST(CoreFirmware, SameScenarioSameBytes) {
    auto a = make(hostsim::default_scenario());
    auto b = make(hostsim::default_scenario());
    EXPECT_EQ(a->layout().smbios, b->layout().smbios);
    EXPECT_EQ(a->mem_image(a->layout().end), b->mem_image(b->layout().end));
    EXPECT_EQ(a->nvm(0), b->nvm(0));
    EXPECT_EQ(a->config_space(0, 1), b->config_space(0, 1));
}

class CoreSmbiosSource : public BoundHost {};

// Each Bind builds a new host. With the plain image the product reads every byte; padding the node
// to 7000 bytes makes the read stop at kSmbiosNodeLimit; with no node the read fails. Each buffer
// returned is released with _FreeSmbiosTables.
TEST_F(CoreSmbiosSource, TheProductReadsTheNodeUpToItsLimit) {
    hostsim::Scenario s = hostsim::default_scenario();
    Bind(s);
    void *buf = nullptr;
    UINT32 size = 0;
    ASSERT_TRUE(_GetSmbiosTables(&buf, &size));
    EXPECT_EQ(size, host->layout().smbios.size());
    EXPECT_EQ(memcmp(buf, host->layout().smbios.data(), size), 0);
    _FreeSmbiosTables(buf);

    s.regions.smbios.pad_to = 7000;
    Bind(s);
    ASSERT_TRUE(_GetSmbiosTables(&buf, &size));
    EXPECT_EQ(size, hostsim::kSmbiosNodeLimit);
    _FreeSmbiosTables(buf);

    s.regions.smbios.node_present = false;
    Bind(s);
    buf = nullptr;
    EXPECT_FALSE(_GetSmbiosTables(&buf, &size));
}

}  // namespace
