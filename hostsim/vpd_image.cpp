// The adapters' VPD images and NVM / EEPROM contents.
#include <string.h>

#include "hostsim/host_model.h"
#include "hostsim/host_state.h"

namespace hostsim {

namespace {

constexpr uint8_t kTagIdString = 0x82;
constexpr uint8_t kTagReadOnly = 0x90;
constexpr uint8_t kTagReadWrite = 0x91;
constexpr uint8_t kTagEnd = 0x78;
constexpr size_t kVpdMax = 256;

void put_large(std::vector<uint8_t> &out, uint8_t tag, size_t length) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(static_cast<uint8_t>(length >> 8));
}

void put_keyword(std::vector<uint8_t> &area, const std::string &key, const std::string &value) {
    area.push_back(static_cast<uint8_t>(key.size() > 0 ? key[0] : ' '));
    area.push_back(static_cast<uint8_t>(key.size() > 1 ? key[1] : ' '));
    size_t n = value.size() > 255 ? 255 : value.size();
    area.push_back(static_cast<uint8_t>(n));
    area.insert(area.end(), value.begin(), value.begin() + static_cast<long>(n));
}

}  // namespace

std::vector<uint8_t> build_vpd_image(const VpdFields &vpd) {
    if (!vpd.raw.empty()) return vpd.raw;
    std::vector<uint8_t> out;
    const std::string &name = vpd.product_name;
    put_large(out, kTagIdString, name.size());
    out.insert(out.end(), name.begin(), name.end());

    std::vector<uint8_t> ro;
    if (!vpd.part_number.empty()) put_keyword(ro, "PN", vpd.part_number);
    if (!vpd.engineering_change.empty()) put_keyword(ro, "EC", vpd.engineering_change);
    if (!vpd.serial_number.empty()) put_keyword(ro, "SN", vpd.serial_number);
    if (!vpd.manufacturer_id.empty()) put_keyword(ro, "MN", vpd.manufacturer_id);
    for (const auto &[key, value] : vpd.extra_readonly) put_keyword(ro, key, value);
    // "RV" closes the read-only area: its byte makes the sum of every byte
    // from the start of the image through it zero.
    ro.push_back('R');
    ro.push_back('V');
    ro.push_back(1);
    put_large(out, kTagReadOnly, ro.size() + 1);
    out.insert(out.end(), ro.begin(), ro.end());
    uint8_t sum = 0;
    for (uint8_t b : out) sum = static_cast<uint8_t>(sum + b);
    out.push_back(static_cast<uint8_t>(0x100 - sum));

    if (!vpd.extra_readwrite.empty()) {
        std::vector<uint8_t> rw;
        for (const auto &[key, value] : vpd.extra_readwrite) put_keyword(rw, key, value);
        put_large(out, kTagReadWrite, rw.size());
        out.insert(out.end(), rw.begin(), rw.end());
    }
    out.push_back(kTagEnd);
    return out;
}

// Native NVM: the VPD image at byte 94, or there its word pointer and the
// image at twice the pointer, and the four firmware bytes at the card's offset. Legacy EEPROM: the port-0 MAC address in words 0-2, the VPD
// pointer in word 0x2F, the firmware-block pointer in both drivers' pointer
// words (0x17 and 0x3D), the VPD at the pointed word address and the two
// firmware words in the block. Erased bytes read 0xFF, as on the part.
std::vector<uint8_t> build_nvm(const Card &card) {
    if (!card.nvm.empty()) return card.nvm;
    std::vector<uint8_t> nvm(kNvmSize, 0xFF);
    std::vector<uint8_t> vpd = build_vpd_image(card.vpd);
    if (vpd.size() > kVpdMax) vpd.resize(kVpdMax);

    if (card.driver_kind == DriverKind::Legacy) {
        memset(nvm.data(), 0, 128);
        uint64_t mac = card.functions.empty() ? 0 : card.functions[0].port_data.macburn;
        for (int i = 0; i < 6; ++i) nvm[static_cast<size_t>(i)] = static_cast<uint8_t>(mac >> (40 - 8 * i));
        put_le(&nvm[kEepromVpdPointerWord * 2], kEepromVpdWordAddress, 2);
        put_le(&nvm[0x17 * 2], kEepromFwPointer, 2);
        put_le(&nvm[0x3D * 2], kEepromFwPointer, 2);
        memcpy(&nvm[kEepromVpdWordAddress * 2], vpd.data(), vpd.size());
        const FirmwareInfo &fw = card.firmware;
        uint32_t block = kEepromFwPointer * 2 + kEepromFwBlockExtra;
        uint16_t w0 = static_cast<uint16_t>((fw.major << 8) | (fw.minor >> 8));
        uint16_t w1 = static_cast<uint16_t>(((fw.minor & 0xFF) << 8) | fw.build);
        put_le(&nvm[block], w0, 2);
        put_le(&nvm[block + 2], w1, 2);
        return nvm;
    }
    memset(nvm.data(), 0, kNvmVpdOffset);
    if (card.vpd.layout == VpdLayout::Image) {
        memcpy(&nvm[kNvmVpdOffset], vpd.data(), vpd.size());
    } else {
        uint16_t pointer = card.vpd.pointer;
        put_le(&nvm[kNvmVpdOffset], pointer, 2);
        // 0 and 0xFFFF say "no image"; validation keeps the others inside.
        size_t at = size_t{pointer} * 2;
        if (pointer != 0 && pointer != 0xFFFF && at + vpd.size() <= nvm.size())
            memcpy(&nvm[at], vpd.data(), vpd.size());
    }
    // The agent prints bytes 2, 3, 0, 1 of the block; bytes 2 and 3 being
    // 0x80 0x00 mark a valid block.
    uint32_t w = card.firmware.nvm_word;
    size_t at = card.firmware.nvm_offset;
    if (at + 4 <= nvm.size()) {
        nvm[at] = static_cast<uint8_t>(w >> 8);
        nvm[at + 1] = static_cast<uint8_t>(w);
        nvm[at + 2] = static_cast<uint8_t>(w >> 24);
        nvm[at + 3] = static_cast<uint8_t>(w >> 16);
    }
    return nvm;
}

}  // namespace hostsim
