// The two native VPD layouts, read the way the agent reads them: 256 bytes at
// NVM byte 94; when they do not open with the identifier-string tag, their
// first word points (in words) at the image.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "common_api/orvek_ids.h"
#include "core_fixture.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"
#include "vpd/vpd.h"

namespace {

using coretest::BoundHost;
using coretest::MakeCard;
using coretest::MakeScenario;
using hostsim::VpdLayout;

constexpr int kOlkn = INDRV_DRIVER_ID_OLKN;

class CoreVpdLayout : public BoundHost {
protected:
    // Reads len bytes of card a's NVM at offset through olkn, and len must fit in nvm.data.
    // Returns false when 3.0.0 is not found or the read reports failure. The 0xEE fill marks bytes
    // the driver did not write.
    bool ReadNvm(uint32_t offset, uint32_t len, uint8_t *out) {
        vmk_uint64 h = 0;
        if (!find_native_device(3, 0, 0, &h)) return false;
        indrv_DrvNvm nvm{};
        nvm.offset = offset;
        nvm.len = len;
        memset(nvm.data, 0xEE, len);
        if (ReadEepromData(h, kOlkn, &nvm) != 0) return false;
        memcpy(out, nvm.data, len);
        return true;
    }

    // Where the agent finds the image; none when the pointer says there is none.
    std::optional<uint32_t> ImageOffset() {
        uint8_t head[256];
        if (!ReadNvm(94, sizeof head, head)) return std::nullopt;
        // A first byte of 0x82 means the image itself starts at 94.
        if (head[0] == 0x82) return 94;
        // Otherwise bytes 94..95 are a little-endian word offset. For example, pointer 0x100 gives
        // byte 0x200.
        uint16_t pointer = static_cast<uint16_t>(head[0] | head[1] << 8);
        // A pointer of 0 or 0xFFFF means no image, so the result is nullopt.
        if (pointer == 0 || pointer == 0xFFFF) return std::nullopt;
        return uint32_t{pointer} * 2;
    }

    // The product name and serial number parsed from the image at `offset`.
    std::pair<std::string, std::string> Parse(uint32_t offset) {
        // 128 words are the 256 bytes the agent reads.
        UINT16 words[128];
        EXPECT_TRUE(ReadNvm(offset, sizeof words, reinterpret_cast<uint8_t *>(words)));
        VPD vpd{};
        EXPECT_EQ(LoadVPDFromBuffer(words, 128, &vpd), 0);
        VPD_FIELD field{};
        std::pair<std::string, std::string> out;
        // A field that is not found leaves its half of the pair empty, so a wrong image shows as a
        // mismatch.
        if (FindVPDField(&vpd, TYPE_LSTRING, nullptr, &field) == 0)
            out.first = reinterpret_cast<const char *>(field.value);
        UINT8 sn[2] = {'S', 'N'};
        if (FindVPDField(&vpd, TYPE_VPDR_FIELD, sn, &field) == 0)
            out.second = reinterpret_cast<const char *>(field.value);
        return out;
    }
};

TEST_F(CoreVpdLayout, BothLayoutsServeAParsableImageBesideTheFirmwareBytes) {
    struct Case {
        const char *name;
        VpdLayout layout;
        uint16_t pointer;
        uint32_t fw_offset;
        // A short VPD keeps an image at 94 ending before firmware bytes at 132. A full-size image
        // would overlap them and be refused.
        bool short_vpd;
        std::optional<uint32_t> image_at;
    };
    // Pointer 0x780 words is byte 0xF00, whose 256 bytes end exactly at 0x1000. Pointer 68 words
    // is byte 136, directly after firmware bytes 132..135.
    const Case cases[] = {
        {"image at 94", VpdLayout::Image, 0, 90, false, 94},
        {"image at 94, firmware after it", VpdLayout::Image, 0, 132, true, 94},
        {"pointer, default place", VpdLayout::Pointer, 0x100, 90, false, 0x200},
        {"pointer, firmware at 132", VpdLayout::Pointer, 0x100, 132, false, 0x200},
        {"pointer high in the part", VpdLayout::Pointer, 0x780, 90, false, 0xF00},
        {"pointer right after the firmware bytes", VpdLayout::Pointer, 68, 132, false, 136},
        {"pointer 0xFFFF: no image", VpdLayout::Pointer, 0xFFFF, 90, false, std::nullopt},
        {"pointer 0: no image", VpdLayout::Pointer, 0, 90, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostsim::Card card = MakeCard("a", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA);
        card.vpd.product_name = c.short_vpd ? "Short" : "Orvek Quendra 25GbE 2-port Adapter";
        card.vpd.serial_number = c.short_vpd ? "S1" : "QN21450017";
        card.vpd.layout = c.layout;
        card.vpd.pointer = c.pointer;
        card.firmware.nvm_offset = c.fw_offset;
        // The word 0x80001234 must read back as 12 34 80 00 wherever the firmware bytes sit.
        card.firmware.nvm_word = 0x80001234;
        // Bind rebuilds the host for each case, so no NVM content carries over between cases.
        Bind(MakeScenario({card}));

        EXPECT_EQ(ImageOffset(), c.image_at);
        if (c.image_at) {
            auto [name, serial] = Parse(*c.image_at);
            EXPECT_EQ(name, card.vpd.product_name);
            EXPECT_EQ(serial, card.vpd.serial_number);
        }
        uint8_t fw[4];
        ASSERT_TRUE(ReadNvm(c.fw_offset, 4, fw));
        const uint8_t expected[4] = {0x12, 0x34, 0x80, 0x00};
        EXPECT_EQ(memcmp(fw, expected, 4), 0) << "firmware bytes intact";
    }
}

TEST_F(CoreVpdLayout, RawImageBehindAPointer) {
    hostsim::Card card = MakeCard("a", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA);
    // The raw bytes already open with the 0x82 tag and are stored as given, so they are compared
    // byte for byte at the place the pointer names.
    card.vpd.raw = {0x82, 0x04, 0x00, 'R', 'A', 'W', '!', 0x78};
    card.vpd.layout = VpdLayout::Pointer;
    card.vpd.pointer = 0x300;
    Bind(MakeScenario({card}));
    // Pointer 0x300 words is byte 0x600.
    ASSERT_EQ(ImageOffset(), 0x600u);
    uint8_t image[8];
    ASSERT_TRUE(ReadNvm(0x600, sizeof image, image));
    EXPECT_EQ(memcmp(image, card.vpd.raw.data(), sizeof image), 0);
}

TEST(CoreVpdLayoutScenario, ReadFromJson) {
    const char *text = R"({"cards": [
        {"name": "a", "bus": 3, "device": 0, "device_id": "0x7A01", "driver": "varnen",
         "vpd": {"product_name": "P", "layout": "pointer", "pointer": "0x2A0"}},
        {"name": "b", "bus": 4, "device": 0, "device_id": "0x7A01", "driver": "olkn",
         "vpd": {"layout": "image"}}]})";
    hostsim::Scenario s;
    std::string error;
    ASSERT_TRUE(hostsim::parse_scenario(text, s, error)) << error;
    EXPECT_EQ(s.cards[0].vpd.layout, VpdLayout::Pointer);
    EXPECT_EQ(s.cards[0].vpd.pointer, 0x2A0);
    EXPECT_EQ(s.cards[1].vpd.layout, VpdLayout::Image);
    std::unique_ptr<hostsim::Host> host = hostsim::Host::create(s, error);
    ASSERT_TRUE(host) << error;
    const auto &nvm = host->nvm(0);
    // The pointer 0x2A0 is stored little-endian at 94..95, and the image tag sits at 0x2A0 * 2 =
    // 0x540.
    EXPECT_EQ(nvm[94], 0xA0);
    EXPECT_EQ(nvm[95], 0x02);
    EXPECT_EQ(nvm[0x540], 0x82);
}

TEST(CoreVpdLayoutScenario, CollisionsAreRefusedNamingTheField) {
    struct Case {
        const char *name;
        std::string card_extra;
        std::string error_start;
    };
    // Pointer 0x182 has the low byte 0x82, which would read as the tag. Pointer 0x781 is byte
    // 3842, and 3842 + 256 = 4098 runs past 4096. Pointer 40 puts the image at 80..335, over the
    // pointer at 94..95. Pointer 64 puts it at 128..383, over firmware bytes 132..135.
    const Case cases[] = {
        {"unknown layout", R"("vpd": {"layout": "inline"})", "cards[0].vpd.layout: one of image, pointer"},
        {"pointer without its layout", R"("vpd": {"pointer": 256})",
         "cards[0].vpd.pointer: only with \"layout\": \"pointer\""},
        {"pointer whose low byte reads as the tag", R"("vpd": {"layout": "pointer", "pointer": "0x182"})",
         "cards[0].vpd.pointer: a low byte of 0x82"},
        {"image running past the part", R"("vpd": {"layout": "pointer", "pointer": "0x781"})",
         "cards[0].vpd.pointer: the 256 bytes read at byte 3842 would run past the 4096-byte NVM"},
        {"image over the pointer", R"("vpd": {"layout": "pointer", "pointer": 40})",
         "cards[0].vpd.pointer: the VPD image at 80.."},
        {"image over the firmware bytes",
         R"("vpd": {"layout": "pointer", "pointer": 64}, "firmware": {"nvm_offset": 132})",
         "cards[0].vpd.pointer: the VPD image at 128.."},
        {"firmware bytes over the pointer",
         R"("vpd": {"layout": "pointer"}, "firmware": {"nvm_offset": 92})",
         "cards[0].firmware.nvm_offset: the firmware bytes would overlap the VPD pointer at 94..95"},
        {"whole NVM given", R"("vpd": {"layout": "pointer"}, "nvm": "00 01")",
         "cards[0].vpd.layout: not used with \"nvm\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string json = R"({"cards": [{"name": "a", "bus": 3, "device": 0, "device_id": 1, "driver": "olkn", )" +
                           c.card_extra + "}]}";
        hostsim::Scenario s;
        std::string error;
        EXPECT_FALSE(hostsim::parse_scenario(json, s, error));
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
    // The image-over-firmware message names both places.
    hostsim::Scenario s;
    std::string error;
    // The return value is ignored here, and only the wording of error is checked.
    hostsim::parse_scenario(R"({"cards": [{"name": "a", "bus": 3, "device": 0, "device_id": 1, "driver": "olkn",
        "vpd": {"layout": "pointer", "pointer": 64}, "firmware": {"nvm_offset": 132}}]})",
                            s, error);
    EXPECT_NE(error.find("firmware bytes at 132..135 (firmware.nvm_offset)"), std::string::npos) << error;

    // A legacy card keeps its EEPROM layout.
    EXPECT_FALSE(hostsim::parse_scenario(
        R"({"cards": [{"name": "l", "bus": 4, "device": 0, "device_id": 1, "driver": "varne",
            "vpd": {"layout": "pointer"}}]})",
        s, error));
    // A card on driver "varne" is refused the pointer layout, as the message states that its
    // legacy EEPROM already has its own VPD pointer.
    EXPECT_EQ(error.rfind("cards[0].vpd.layout: the legacy EEPROM has its own VPD pointer", 0), 0u) << error;
}

}  // namespace
