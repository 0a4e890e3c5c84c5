// The server firmware: the SMBIOS image with the two region pointers, and the
// OCSD and OCBB regions in physical memory. Every field is placed by its byte
// offset here, independently of the product's own layouts, so that a layout
// fault on either side shows.
#include <string.h>

#include <algorithm>

#include "hostsim/host_state.h"

namespace hostsim {

namespace {

// OCSD structure table header
constexpr size_t kOcsdVersion = 0, kOcsdBufferSize = 4, kOcsdMaxCount = 8, kOcsdElementSizeField = 12,
                 kOcsdBufferStart = 16, kOcsdInterval = 32, kOcsdCount = 56, kHeaderChecksum = 60;
// Both region headers are 64 bytes with their checksum in the last word (offset 60), and each OCSD
// element's option-card fields also fill its first 64 bytes.
constexpr size_t kHeaderSize = 64;
// Each OCSD card element takes 160 bytes. The 96 bytes after the 64 bytes of option-card fields
// start zeroed.
constexpr uint32_t kOcsdElementSize = 160;
// OCSD option-card fields
constexpr size_t kOcsdCardVersion = 0, kOcsdCardBus = 4, kOcsdCardDevice = 6, kOcsdCardFlags = 20;
// OCBB structure table header
constexpr size_t kOcbbVersion = 0, kOcbbBufferSize = 4, kOcbbMaxCount = 8, kOcbbInstanceSize = 12,
                 kOcbbBufferAddress = 16, kOcbbCount = 56;
// OCBB option-card fields
constexpr size_t kOcbbCardVersion = 0, kOcbbSlotBusDevFun = 4, kOcbbClass = 8, kOcbbDataAccess = 16;

// Written as the version of both headers and of every card entry.
constexpr uint32_t kRegionVersion = 0x00010000;

// Sets the last 32-bit word so that the block's words sum to zero.
void seal_checksum(uint8_t *block, size_t size) {
    // Sums every word before the last: for size 64 that is the 15 words at offsets 0 to 56. If
    // they total 0x10, the last word becomes 0xFFFFFFF0. size must be a multiple of 4 and at least
    // 4.
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= size - 4; i += 4) sum += static_cast<uint32_t>(get_le(block + i, 4));
    put_le(block + size - 4, 0u - sum, 4);
}

// One SMBIOS structure: formatted area then its strings, double-NUL ended.
void add_structure(std::vector<uint8_t> &out, uint8_t type, uint16_t handle, const std::vector<uint8_t> &body,
                   const std::vector<std::string> &strings) {
    out.push_back(type);
    // The length byte counts the 4-byte header and the formatted body, not the strings; a
    // 0x14-byte body gives 0x18.
    out.push_back(static_cast<uint8_t>(4 + body.size()));
    out.push_back(static_cast<uint8_t>(handle));
    out.push_back(static_cast<uint8_t>(handle >> 8));
    out.insert(out.end(), body.begin(), body.end());
    for (const auto &s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    // Each string ends with its own NUL and one more NUL closes the set. With no strings, two NULs
    // are still written, so the set always ends double-NUL.
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
}

std::vector<uint8_t> bios_information() {
    std::vector<uint8_t> b(0x14, 0);
    b[0] = 1;  // vendor string
    b[1] = 2;  // version string
    put_le(&b[2], 0xF000, 2);  // starting segment
    b[4] = 3;  // release date string
    b[5] = 0xFF;  // ROM size: 16 MiB
    put_le(&b[6], 0x000000000B9C9A80ull, 8);  // characteristics
    b[14] = 0x03;
    b[15] = 0x0D;
    b[16] = 2;  // BIOS release 2.90
    b[17] = 90;
    b[18] = 0xFF;
    b[19] = 0xFF;
    return b;
}

std::vector<uint8_t> system_information() {
    std::vector<uint8_t> b(0x17, 0);
    b[0] = 1;  // manufacturer
    b[1] = 2;  // product
    b[2] = 3;  // version
    b[3] = 4;  // serial number
    static const uint8_t uuid[16] = {0x4f, 0x52, 0x56, 0x4b, 0x53, 0x49, 0x4d, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(&b[4], uuid, sizeof uuid);
    b[20] = 6;  // wake-up type: power switch
    b[21] = 5;  // SKU
    b[22] = 6;  // family
    return b;
}

// The OEM structure that publishes the two region headers: each signature is
// followed directly by the 8-byte little-endian address.
std::vector<uint8_t> region_pointers(const SmbiosSettings &sm, const RegionLayout &l, const Regions &r) {
    std::vector<uint8_t> b;
    auto add = [&b](const char *sig, uint64_t address) {
        b.insert(b.end(), sig, sig + 4);
        uint8_t a[8];
        put_le(a, address, 8);
        b.insert(b.end(), a, a + 8);
    };
    // A pointer is published only when the settings ask for it and the region exists. ocs_address
    // can point it somewhere other than where the header was written.
    if (sm.include_ocs && r.ocsd.present) add("$OCS", sm.ocs_address.value_or(l.ocsd_header));
    if (sm.include_ocb && r.ocbb.present) add("$OCB", sm.ocb_address.value_or(l.ocbb_header));
    return b;
}

std::vector<uint8_t> build_smbios(const SmbiosSettings &sm, const RegionLayout &l, const Regions &r) {
    std::vector<uint8_t> out;
    add_structure(out, 0, 0x0000, bios_information(), {"Orvek Simulated Firmware", "S.1.00", "01/15/2024"});
    add_structure(out, 1, 0x0100, system_information(),
                  {"Simulated Server Co.", "SimServer 360 Gen1", "1.0", "SIM0000001", "SIM-360-1", "SimServer"});
    std::vector<uint8_t> pointers = region_pointers(sm, l, r);
    // The OEM structure is left out entirely when neither pointer is published. The type 127 end
    // marker always comes last.
    if (!pointers.empty()) add_structure(out, 0xE7, 0xE700, pointers, {});
    add_structure(out, 127, 0xFFFF, {}, {});
    // Zero padding is applied first, then truncation, so truncate_to can cut into the padding or
    // into the structures themselves.
    if (sm.pad_to > out.size()) out.resize(sm.pad_to, 0);
    if (sm.truncate_to && *sm.truncate_to < out.size()) out.resize(*sm.truncate_to);
    return out;
}

// Index of a slot's card, -1 for a bare slot.
int slot_card(const Scenario &sc, const RegionSlot &slot) {
    // A slot with no card name, or a name that matches no card, is bare and uses its own bus and
    // device.
    if (slot.card.empty()) return -1;
    for (size_t i = 0; i < sc.cards.size(); ++i)
        if (sc.cards[i].name == slot.card) return static_cast<int>(i);
    return -1;
}

uint16_t slot_bus(const Scenario &sc, const RegionSlot &slot, int card) {
    return card >= 0 ? sc.cards[static_cast<size_t>(card)].bus : slot.bus;
}
uint16_t slot_device(const Scenario &sc, const RegionSlot &slot, int card) {
    return card >= 0 ? sc.cards[static_cast<size_t>(card)].device : slot.device;
}

bool put_ocsd(Host::State &s, std::string &error) {
    const Scenario &sc = s.scenario;
    const OcsdRegion &r = sc.regions.ocsd;
    RegionLayout &l = s.layout;
    uint32_t count = static_cast<uint32_t>(r.slots.size());
    l.ocsd_present = true;
    l.ocsd_header = r.header_address;
    // The header's buffer-start field is 4 bytes, so the address is masked to 32 bits, and the
    // layout records what the agent can read back. Elements are still written at array_address,
    // whatever the override says.
    l.ocsd_array = r.overrides.buffer_address.value_or(r.array_address) & 0xFFFFFFFFull;
    l.ocsd_count = r.overrides.option_card_count.value_or(count);

    uint8_t h[kHeaderSize] = {};
    put_le(h + kOcsdVersion, kRegionVersion, 4);
    // The buffer size comes from the real slot count, not the overridden count: 4 slots give 4 *
    // 160 = 640.
    put_le(h + kOcsdBufferSize, uint64_t{count} * kOcsdElementSize, 4);
    put_le(h + kOcsdMaxCount, count, 4);
    put_le(h + kOcsdElementSizeField, kOcsdElementSize, 4);
    put_le(h + kOcsdBufferStart, l.ocsd_array, 4);
    put_le(h + kOcsdInterval, r.overrides.request_interval.value_or(r.request_interval), 4);
    put_le(h + kOcsdCount, l.ocsd_count, 4);
    seal_checksum(h, sizeof h);
    if (!s.memory.write(r.header_address, h, sizeof h)) {
        error = "regions.ocsd.header_address: beyond the memory limit";
        return false;
    }
    // l.end tracks the highest end of anything written, across both regions.
    l.end = std::max(l.end, r.header_address + kHeaderSize);

    for (uint32_t i = 0; i < count; ++i) {
        const RegionSlot &slot = r.slots[i];
        int card = slot_card(sc, slot);
        // One entry per slot: a card index, or -1 for a bare slot.
        l.ocsd_cards.push_back(card);
        uint8_t e[kOcsdElementSize] = {};
        put_le(e + kOcsdCardVersion, kRegionVersion, 4);
        put_le(e + kOcsdCardBus, slot_bus(sc, slot, card), 2);
        put_le(e + kOcsdCardDevice, slot_device(sc, slot, card), 2);
        put_le(e + kOcsdCardFlags, 1, 4);
        // Only the first 64 bytes are checksummed, with the sum put at offset 60 of the element.
        seal_checksum(e, kHeaderSize);  // the option-card fields only
        uint64_t at = uint64_t{r.array_address} + uint64_t{i} * kOcsdElementSize;
        if (!s.memory.write(at, e, sizeof e)) {
            error = "regions.ocsd.array_address: option-card array beyond the memory limit";
            return false;
        }
        l.end = std::max(l.end, at + kOcsdElementSize);
    }
    return true;
}

bool put_ocbb(Host::State &s, std::string &error) {
    const Scenario &sc = s.scenario;
    const OcbbRegion &r = sc.regions.ocbb;
    RegionLayout &l = s.layout;
    uint32_t count = static_cast<uint32_t>(r.slots.size());
    l.ocbb_present = true;
    l.ocbb_header = r.header_address;
    // The OCBB buffer address is an 8-byte field, so unlike OCSD it is not masked.
    l.ocbb_buffer = r.overrides.buffer_address.value_or(r.buffer_address);
    l.ocbb_instance_size = r.overrides.instance_size.value_or(r.instance_size);
    l.ocbb_count = r.overrides.option_card_count.value_or(count);

    uint8_t h[kHeaderSize] = {};
    put_le(h + kOcbbVersion, kRegionVersion, 4);
    // The buffer size uses the scenario's instance_size, while the instance-size field and the
    // layout take the override.
    put_le(h + kOcbbBufferSize, uint64_t{count} * r.instance_size, 4);
    put_le(h + kOcbbMaxCount, count, 4);
    put_le(h + kOcbbInstanceSize, l.ocbb_instance_size, 4);
    put_le(h + kOcbbBufferAddress, l.ocbb_buffer, 8);
    put_le(h + kOcbbCount, l.ocbb_count, 4);
    seal_checksum(h, sizeof h);
    if (!s.memory.write(r.header_address, h, sizeof h)) {
        error = "regions.ocbb.header_address: beyond the memory limit";
        return false;
    }
    l.end = std::max(l.end, r.header_address + kHeaderSize);

    for (uint32_t i = 0; i < count; ++i) {
        const RegionSlot &slot = r.slots[i];
        int card = slot_card(sc, slot);
        l.ocbb_cards.push_back(card);
        uint8_t f[kHeaderSize] = {};
        put_le(f + kOcbbCardVersion, kRegionVersion, 4);
        // bits 0-7 function, 8-15 bus, 16-23 device, 24-31 physical slot
        uint32_t sbdf = (uint32_t{slot_bus(sc, slot, card)} & 0xFF) << 8 |
                        (uint32_t{slot_device(sc, slot, card)} & 0xFF) << 16 | ((i + 1) & 0xFF) << 24;
        put_le(f + kOcbbSlotBusDevFun, sbdf, 4);
        put_le(f + kOcbbClass, 0x00020000, 4);  // network controller
        put_le(f + kOcbbDataAccess, r.initial_data_access, 4);
        // Only 64 bytes are written per instance, but instances are spaced by instance_size, and
        // l.end counts the full instance.
        uint64_t at = r.buffer_address + uint64_t{i} * r.instance_size;
        if (!s.memory.write(at, f, sizeof f)) {
            error = "regions.ocbb.buffer_address: card instances beyond the memory limit";
            return false;
        }
        l.end = std::max(l.end, at + r.instance_size);
    }
    return true;
}

}  // namespace

// Resets the layout, then builds OCSD before OCBB and SMBIOS last, because the pointer structure
// reads the header addresses the regions recorded. A region that fails sets error and stops the
// build before SMBIOS.
bool build_firmware(Host::State &s, std::string &error) {
    const Regions &r = s.scenario.regions;
    s.layout = RegionLayout{};
    if (r.ocsd.present && !put_ocsd(s, error)) return false;
    if (r.ocbb.present && !put_ocbb(s, error)) return false;
    s.layout.smbios = build_smbios(r.smbios, s.layout, r);
    return true;
}

}  // namespace hostsim
