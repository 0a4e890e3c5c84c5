// Cross-checks of a whole scenario: what single values cannot show.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "hostsim/host_model.h"
#include "hostsim/host_state.h"

namespace hostsim {

namespace {

// Builds the prefix for every card error path: i = 2 gives "cards[2]", and callers append ".name",
// ".functions[0]" and so on.
std::string card_path(size_t i) { return "cards[" + std::to_string(i) + "]"; }

// Writes "path: message" into error and returns false, so a check can end with return fail(...)
// and every caller stops at the first failure; error is left as it was when nothing fails.
bool fail(std::string &error, const std::string &path, const std::string &message) {
    error = path + ": " + message;
    return false;
}

// Gives an inclusive range for messages: begin 94 and size 2 give "94..95".
std::string byte_range(uint64_t begin, uint64_t size) {
    return std::to_string(begin) + ".." + std::to_string(begin + size - 1);
}

// Tests whether the half-open spans [a, a+a_size) and [b, b+b_size) share a byte; spans that only
// touch do not count, so overlap(90, 4, 94, 2) is false because the first span ends at byte 93.
bool overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

// A name from the scenario in a message: quoted, with anything unprintable
// (a NUL, a line end) as \xNN.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    // Reading each byte as unsigned char keeps bytes of 0x80 and above positive, so the test
    // against 0x7F catches them; a line end becomes \x0A.
    for (unsigned char c : text) {
        // Escaping the quote and the backslash keeps the closing quote of the message unambiguous.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Interface names as the host's network stack hands them out: "vmnic" and a
// number. Each names a device node (/dev/char/vmkdriver/<name>), so nothing
// that could leave that directory (a slash, "..", a NUL) may pass.
bool interface_name_ok(const std::string &name) {
    constexpr size_t kPrefix = 5;  // "vmnic"
    // The name must be longer than the prefix, so at least one digit follows it: "vmnic3" passes,
    // while "vmnic" and "vmnic3a" fail.
    if (name.size() <= kPrefix || name.size() > 15 || name.compare(0, kPrefix, "vmnic") != 0) return false;
    // Only the digits 0-9 may follow the prefix, so no slash, dot or NUL can get through.
    return std::all_of(name.begin() + kPrefix, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Driver names are module names: letters, digits, '_' and '-'. A legacy
// driver's name is a directory under /proc/driver.
bool driver_name_ok(const std::string &name) {
    // An empty name fails here; callers that accept an empty name test for it before calling.
    if (name.empty() || name.size() > 31) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool refuse_driver_name(const std::string &name, const std::string &path, std::string &error) {
    // Always returns false through fail, so it can end a || chain.
    return fail(error, path, quoted(name) + " is not a driver name (letters, digits, '_' and '-', at most 31)");
}

// Empty: none (a card) or any (a fault).
bool check_driver_name(const std::string &name, const std::string &path, std::string &error) {
    // Short-circuits: an empty or valid name yields true, and anything else sets error and yields
    // false.
    return name.empty() || driver_name_ok(name) || refuse_driver_name(name, path, error);
}

// The native NVM: what lies at byte 94 (the image, or the pointer word and the
// image it points to) must keep clear of the firmware bytes and of each other.
bool check_native_vpd(const Card &c, size_t vpd_size, const std::string &path, std::string &error) {
    // fw is the byte offset of the four firmware bytes inside the NVM.
    const uint32_t fw = c.firmware.nvm_offset;
    // In the image layout the image starts at kNvmVpdOffset itself, so the firmware bytes are the
    // only thing it can collide with.
    if (c.vpd.layout == VpdLayout::Image) {
        if (overlap(fw, 4, kNvmVpdOffset, vpd_size))
            return fail(error, path + ".firmware.nvm_offset",
                        "the firmware bytes would overlap the VPD image at " + byte_range(kNvmVpdOffset, vpd_size));
        return true;
    }
    // In the pointer layout only the two-byte pointer word sits at kNvmVpdOffset.
    if (overlap(fw, 4, kNvmVpdOffset, 2))
        return fail(error, path + ".firmware.nvm_offset",
                    "the firmware bytes would overlap the VPD pointer at " + byte_range(kNvmVpdOffset, 2));
    const uint16_t pointer = c.vpd.pointer;
    // These two values mean no image, so the remaining checks are skipped; build_nvm likewise
    // copies no image for them.
    if (pointer == 0 || pointer == 0xFFFF) return true;  // no image
    const std::string field = path + ".vpd.pointer";
    // Any pointer whose low byte is 0x82, such as 0x0182, is refused whatever its high byte.
    if ((pointer & 0xFF) == 0x82)
        return fail(error, field, "a low byte of 0x82 would read as the VPD's identifier tag at byte 94");
    // The pointer counts words, so the image's byte address is twice it: pointer 0x0100 gives byte
    // 512.
    const uint64_t image = uint64_t{pointer} * 2;
    // Bounds the fixed read length kNvmVpdRead rather than the image size, so the whole read must
    // fit inside the NVM.
    if (image + kNvmVpdRead > kNvmSize)
        return fail(error, field,
                    "the " + std::to_string(kNvmVpdRead) + " bytes read at byte " + std::to_string(image) +
                        " would run past the " + std::to_string(kNvmSize) + "-byte NVM");
    if (overlap(image, vpd_size, kNvmVpdOffset, 2))
        return fail(error, field,
                    "the VPD image at " + byte_range(image, vpd_size) + " would overlap the pointer at " +
                        byte_range(kNvmVpdOffset, 2));
    // The image must cover neither the pointer word nor the four firmware bytes.
    if (overlap(image, vpd_size, fw, 4))
        return fail(error, field,
                    "the VPD image at " + byte_range(image, vpd_size) + " would overlap the firmware bytes at " +
                        byte_range(fw, 4) + " (firmware.nvm_offset)");
    return true;
}

// Runs the checks that need only this card, stopping at the first failure; uniqueness across cards
// is checked in validate_scenario.
bool check_card(const Card &c, size_t i, std::string &error) {
    const std::string path = card_path(i);
    if (c.name.empty()) return fail(error, path + ".name", "must not be empty");
    // An empty driver name is allowed on a card.
    if (!check_driver_name(c.driver, path + ".driver", error)) return false;
    if (c.device > 31) return fail(error, path + ".device", "out of range 0..31");
    if (c.functions.empty() || c.functions.size() > size_t(kMaxFunctionsPerCard))
        return fail(error, path + ".functions", "a card has 1 to 4 functions");
    // Set insertion reports a function number that appears twice: insert(...).second is false on
    // the repeat.
    std::set<int> numbers;
    for (size_t f = 0; f < c.functions.size(); ++f) {
        const Function &fn = c.functions[f];
        std::string fp = path + ".functions[" + std::to_string(f) + "]";
        if (fn.number > 7) return fail(error, fp + ".number", "out of range 0..7");
        if (!numbers.insert(fn.number).second) return fail(error, fp + ".number", "used twice on this card");
        // The length test runs first so an overlong name gets the plainer message;
        // interface_name_ok would refuse it too.
        if (fn.interface.size() > 15) return fail(error, fp + ".interface", "longer than 15 characters");
        if (!fn.interface.empty() && !interface_name_ok(fn.interface))
            return fail(error, fp + ".interface",
                        quoted(fn.interface) + " is not an interface name (\"vmnic\" and a number, as \"vmnic3\")");
        if (fn.port > 3) return fail(error, fp + ".port", "out of range 0..3");
        // Each patch must end inside the space: offset 250 with 6 bytes ends at 256 and passes,
        // while 7 bytes fail.
        for (const auto &patch : fn.config_patches)
            if (patch.offset + patch.bytes.size() > 256)
                return fail(error, fp + ".config_patches", "runs past the 256-byte configuration space");
    }
    std::set<int> sensors;
    // Each sensor index must be below kSensorsPerCard and appear only once on the card.
    for (size_t s = 0; s < c.sensors.size(); ++s)
        if (c.sensors[s].index >= kSensorsPerCard || !sensors.insert(c.sensors[s].index).second)
            return fail(error, path + ".sensors[" + std::to_string(s) + "].index", "each of 0..2 at most once");

    // Measures the real image, or the raw bytes when those are given, using the same builder that
    // build_nvm calls.
    std::vector<uint8_t> vpd = build_vpd_image(c.vpd);
    if (vpd.size() > 256)
        return fail(error, path + ".vpd",
                    "the VPD image would be " + std::to_string(vpd.size()) + " bytes, more than 256");
    const bool pointer_layout = c.vpd.layout == VpdLayout::Pointer;
    if (pointer_layout && c.driver_kind == DriverKind::Legacy)
        return fail(error, path + ".vpd.layout", "the legacy EEPROM has its own VPD pointer (word 0x2F)");
    if (pointer_layout && !c.nvm.empty())
        return fail(error, path + ".vpd.layout", "not used with \"nvm\", which gives the whole image");
    // When nvm supplies the whole image, only its size is checked; the firmware offset and the VPD
    // placement are not.
    if (c.nvm.empty()) {
        uint32_t at = c.firmware.nvm_offset;
        // The four firmware bytes must fit: an offset of kNvmSize - 4 passes, and kNvmSize - 3
        // fails.
        if (at + 4 > kNvmSize) return fail(error, path + ".firmware.nvm_offset", "past the NVM");
        // Legacy cards skip the native layout checks, since their EEPROM places the VPD and
        // firmware at fixed words.
        if (c.driver_kind != DriverKind::Legacy && !check_native_vpd(c, vpd.size(), path, error)) return false;
    } else if (c.nvm.size() > 65536) {
        return fail(error, path + ".nvm", "more than 65536 bytes");
    }
    return true;
}

// A region block: where it lies and which field placed it.
struct Extent {
    // The half-open span [begin, end) of one placed block, and the field that is named if it
    // collides with another.
    uint64_t begin, end;
    std::string field;
};

bool check_regions(const Scenario &s, std::string &error) {
    const Regions &r = s.regions;
    std::vector<Extent> extents;
    auto add = [&](uint64_t begin, uint64_t size, const std::string &field) -> bool {
        // Checking begin first lets size be compared with memory_limit - begin without the sum
        // wrapping; a block may end exactly at memory_limit.
        if (begin > s.memory_limit || size > s.memory_limit - begin)
            return fail(error, field, "lies beyond memory_limit");
        extents.push_back({begin, begin + size, field});
        return true;
    };
    if (r.ocsd.present) {
        if (r.ocsd.header_address == 0) return fail(error, "regions.ocsd.header_address", "must not be 0");
        if (r.ocsd.slots.size() > 256) return fail(error, "regions.ocsd.slots", "at most 256 option cards");
        // Each header takes 64 bytes, and the ocsd array takes 160 bytes per slot, so three slots
        // take 480 bytes.
        if (!add(r.ocsd.header_address, 64, "regions.ocsd.header_address")) return false;
        // The array is placed only when there are slots, so with none its address is not checked.
        if (!r.ocsd.slots.empty() && !add(r.ocsd.array_address, uint64_t{160} * r.ocsd.slots.size(),
                                          "regions.ocsd.array_address"))
            return false;
    }
    if (r.ocbb.present) {
        if (r.ocbb.header_address == 0) return fail(error, "regions.ocbb.header_address", "must not be 0");
        if (r.ocbb.slots.size() > 256) return fail(error, "regions.ocbb.slots", "at most 256 option cards");
        if (r.ocbb.instance_size < 64 || r.ocbb.instance_size > (1u << 20))
            return fail(error, "regions.ocbb.instance_size", "out of range 64..1048576");
        if (!add(r.ocbb.header_address, 64, "regions.ocbb.header_address")) return false;
        // The buffer holds one instance per slot, multiplied in 64 bits: 1048576 bytes times 256
        // slots cannot wrap.
        if (!r.ocbb.slots.empty() &&
            !add(r.ocbb.buffer_address, uint64_t{r.ocbb.instance_size} * r.ocbb.slots.size(),
                 "regions.ocbb.buffer_address"))
            return false;
    }
    // Compares each pair once, and the error names the later block: "regions.ocbb.header_address:
    // overlaps regions.ocsd.header_address".
    for (size_t a = 0; a < extents.size(); ++a)
        for (size_t b = a + 1; b < extents.size(); ++b)
            if (extents[a].begin < extents[b].end && extents[b].begin < extents[a].end)
                return fail(error, extents[b].field, "overlaps " + extents[a].field);
    auto check_slots = [&](const std::vector<RegionSlot> &slots, const std::string &path) {
        for (size_t i = 0; i < slots.size(); ++i) {
            // A slot with an empty card name is unassigned and is skipped.
            if (slots[i].card.empty()) continue;
            bool found = std::any_of(s.cards.begin(), s.cards.end(),
                                     [&](const Card &c) { return c.name == slots[i].card; });
            if (!found)
                return fail(error, path + "[" + std::to_string(i) + "]", "no card named \"" + slots[i].card + "\"");
        }
        return true;
    };
    // Slot names in both lists are checked whether or not the region is present, the ocsd list
    // first.
    return check_slots(r.ocsd.slots, "regions.ocsd.slots") && check_slots(r.ocbb.slots, "regions.ocbb.slots");
}

bool check_events(const Scenario &s, std::string &error) {
    static const char *const actions[] = {"set_sensor",    "set_phy",       "set_link",      "add_traffic",
                                          "reset_counters", "load_driver",  "unload_driver", "reload_driver",
                                          "add_fault",     "clear_faults",  "write_memory"};
    for (size_t i = 0; i < s.events.size(); ++i) {
        const EventSpec &e = s.events[i];
        std::string path = "events[" + std::to_string(i) + "]";
        bool known = std::any_of(std::begin(actions), std::end(actions), [&](const char *a) { return e.action == a; });
        if (!known) return fail(error, path + ".action", "unknown action \"" + e.action + "\"");
        // These five actions must name an existing card.
        bool needs_card = e.action == "set_sensor" || e.action == "set_phy" || e.action == "set_link" ||
                          e.action == "add_traffic" || e.action == "reset_counters";
        if (needs_card) {
            auto card = std::find_if(s.cards.begin(), s.cards.end(), [&](const Card &c) { return c.name == e.card; });
            if (card == s.cards.end()) return fail(error, path + ".card", "no card named \"" + e.card + "\"");
            // A negative function means none was given; only reset_counters needs the function to
            // exist on the card.
            bool has_function = e.function < 0 || std::any_of(card->functions.begin(), card->functions.end(),
                                                              [&](const Function &f) { return f.number == e.function; });
            if (e.action == "reset_counters" && !has_function)
                return fail(error, path + ".function",
                            "card \"" + e.card + "\" has no function " + std::to_string(e.function));
        }
        if (e.action == "set_sensor" && e.sensor < 0) return fail(error, path + ".sensor", "missing");
        if ((e.action == "load_driver" || e.action == "unload_driver" || e.action == "reload_driver") &&
            e.driver.empty())
            return fail(error, path + ".driver", "missing");
        // Driver names are checked on every event whatever its action, and an empty name passes.
        if (!check_driver_name(e.driver, path + ".driver", error) ||
            !check_driver_name(e.fault.driver, path + ".fault.driver", error))
            return false;
        if (e.action == "add_fault" && e.fault.op.empty()) return fail(error, path + ".fault", "missing");
        // Uses the same wrap-free bound as add in check_regions, so the bytes may end exactly at
        // memory_limit.
        if (e.action == "write_memory" &&
            (e.address > s.memory_limit || e.bytes.size() > s.memory_limit - e.address))
            return fail(error, path + ".address", "lies beyond memory_limit");
    }
    return true;
}

}  // namespace

// Checks in a fixed order (memory_limit, cards, faults, drivers, regions, events, poll_ms), and
// the first failure found is the one reported.
bool validate_scenario(const Scenario &s, std::string &error) {
    if (s.memory_limit < kPageSize) return fail(error, "memory_limit", "smaller than one page");
    std::set<std::string> names, interfaces;
    // A card is keyed by its (bus, device) pair, so the same device number on two buses is
    // allowed.
    std::set<std::pair<int, int>> addresses;
    for (size_t i = 0; i < s.cards.size(); ++i) {
        const Card &c = s.cards[i];
        // check_card runs before the duplicate tests, so a card that is wrong in itself reports
        // that first.
        if (!check_card(c, i, error)) return false;
        if (!names.insert(c.name).second) return fail(error, card_path(i) + ".name", "used by another card");
        if (!addresses.insert({c.bus, c.device}).second)
            return fail(error, card_path(i) + ".device", "another card has the same bus and device");
        for (size_t f = 0; f < c.functions.size(); ++f) {
            const std::string &name = c.functions[f].interface;
            // Interface names must be unique across all cards; empty ones are skipped.
            if (!name.empty() && !interfaces.insert(name).second)
                return fail(error, card_path(i) + ".functions[" + std::to_string(f) + "].interface",
                            "\"" + name + "\" is used by another function");
        }
    }
    for (size_t i = 0; i < s.faults.size(); ++i) {
        const std::string path = "faults[" + std::to_string(i) + "]";
        // A scenario-level fault needs both an op and a nonzero times, whereas add_fault events
        // check only the op.
        if (s.faults[i].op.empty() || s.faults[i].times == 0)
            return fail(error, path, "needs an op and a nonzero times");
        if (!check_driver_name(s.faults[i].driver, path + ".driver", error)) return false;
    }
    for (const DriverSetting &d : s.drivers)
        if (!driver_name_ok(d.name)) return refuse_driver_name(d.name, "drivers", error);
    if (!check_regions(s, error) || !check_events(s, error)) return false;
    if (s.mp.poll_ms == 0) return fail(error, "management_processor.poll_ms", "must be at least 1");
    return true;
}

}  // namespace hostsim
