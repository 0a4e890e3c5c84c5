// Scenario files: JSON to Scenario, with every value checked. A bad value is
// reported with the path of its field ("cards[1].functions[0].port") and
// nothing is thrown out of here.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hostsim/host_model.h"
#include "hostsim/host_state.h"

namespace hostsim {

namespace {

using json = nlohmann::json;

// Keeps the first error message of a whole scenario read. Every helper returns bool, so callers
// can chain reads with && and stop at the first failure. A key that is absent is never an error
// here: the target keeps whatever value it held before the call.
class Reader {
public:
    // Empty until the first failure. After that it keeps the path and message of that first
    // failure.
    std::string error;

    // Records the message only if no error is stored yet, and it always returns false so that
    // callers can write return fail(...).
    bool fail(const std::string &path, const std::string &message) {
        if (error.empty()) error = path + ": " + message;
        return false;
    }

    // Only the listed keys may appear: a misspelt key is an error, not a
    // silently ignored setting.
    bool keys(const json &obj, const std::string &path, std::initializer_list<const char *> allowed) {
        // A value that is not an object is reported at its own path, before any key is looked at.
        if (!obj.is_object()) return fail(path, "expected an object");
        for (const auto &item : obj.items()) {
            bool known = false;
            // Each key is compared with every allowed name in turn. The lists are short, so a
            // linear scan is enough.
            for (const char *k : allowed) known = known || item.key() == k;
            if (!known) return fail(join(path, item.key()), "unknown field");
        }
        return true;
    }

    // At the top level the path is empty, so join("", "name") gives "name" and join("cards[0]",
    // "bus") gives "cards[0].bus".
    static std::string join(const std::string &path, const std::string &key) {
        return path.empty() ? key : path + "." + key;
    }
    // Gives, for example, "cards[2]" for the path "cards" and the index 2.
    static std::string index(const std::string &path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

    // An integer given as a JSON number or as a text in decimal or "0x" hex.
    bool integer(const json &v, const std::string &path, int64_t min, uint64_t max, int64_t *out_signed,
                 uint64_t *out_unsigned) {
        // The sign and the magnitude are kept apart so that one check against min and max covers
        // the whole uint64 range as well as negative values.
        bool negative = false;
        uint64_t magnitude = 0;
        if (v.is_number_unsigned()) {
            magnitude = v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            int64_t x = v.get<int64_t>();
            negative = x < 0;
            // The negation is done in unsigned arithmetic, so INT64_MIN yields a magnitude of 2^63
            // without signed overflow.
            magnitude = negative ? uint64_t(0) - uint64_t(x) : uint64_t(x);
        } else if (v.is_string()) {
            const std::string &t = v.get_ref<const std::string &>();
            size_t at = 0;
            // Only a leading '-' is taken as a sign. std::from_chars does not accept '+', so "+5"
            // is reported as not an integer.
            if (at < t.size() && t[at] == '-') {
                negative = true;
                ++at;
            }
            int base = 10;
            // A hex prefix needs at least one digit after it. "0x1F" becomes base 16 and parses
            // "1F" as 31, and "-0x10" gives -16. A bare "0x" stays decimal and then fails at the
            // 'x'.
            if (t.size() - at > 2 && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X')) {
                base = 16;
                at += 2;
            }
            const char *first = t.data() + at;
            const char *last = t.data() + t.size();
            // Parses into the unsigned magnitude. A value too large for uint64 sets ec to
            // result_out_of_range.
            auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
            // Refuses an empty digit string, an overflow, and any trailing characters. For
            // example, "12ab" in base 10 stops at 'a'.
            if (first == last || ec != std::errc() || ptr != last)
                return fail(path, "expected an integer, got \"" + t + "\"");
        } else {
            return fail(path, "expected an integer");
        }
        // A negative value is below the range when min is not negative, or when its magnitude
        // exceeds -min: with min -1, "-2" has magnitude 2 > 1. A non-negative value can only be
        // below the range when min is positive, for example 0 with min 1.
        bool below = negative ? (min >= 0 || magnitude > uint64_t(0) - uint64_t(min))
                              : (min > 0 && magnitude < uint64_t(min));
        // Only non-negative values are compared with max, because a negative value already passed
        // the min check.
        bool above = !negative && magnitude > max;
        if (below || above) {
            std::ostringstream range;
            range << "out of range " << min << ".." << max;
            return fail(path, range.str());
        }
        if (out_unsigned) *out_unsigned = magnitude;
        // Rebuilds the signed result from sign and magnitude: magnitude 5 with a minus sign gives
        // -5.
        if (out_signed) *out_signed = negative ? int64_t(uint64_t(0) - magnitude) : int64_t(magnitude);
        return true;
    }

    // max defaults to the largest value of T, so a number too big for the field is refused instead
    // of truncated. For example, 300 for a uint8_t field reports "out of range 0..255".
    template <class T>
    bool get_uint(const json &obj, const char *key, const std::string &path, T &out,
                  uint64_t max = std::numeric_limits<T>::max()) {
        if (!obj.contains(key)) return true;
        uint64_t v = 0;
        if (!integer(obj[key], join(path, key), 0, max, nullptr, &v)) return false;
        out = static_cast<T>(v);
        return true;
    }

    // Assigns the optional only when the key is present, so an absent key stays empty and can be
    // told apart from an explicit 0.
    template <class T>
    bool get_uint_opt(const json &obj, const char *key, const std::string &path, std::optional<T> &out) {
        if (!obj.contains(key)) return true;
        T v{};
        if (!get_uint(obj, key, path, v)) return false;
        out = v;
        return true;
    }

    // max is passed to integer as unsigned. Every caller in this file gives a max of zero or more.
    bool get_int(const json &obj, const char *key, const std::string &path, int &out, int min, int max) {
        if (!obj.contains(key)) return true;
        int64_t v = 0;
        if (!integer(obj[key], join(path, key), min, uint64_t(max), &v, nullptr)) return false;
        out = static_cast<int>(v);
        return true;
    }

    // Accepts any JSON number, integers included, and refuses non-finite values as well as values
    // outside [min, max].
    bool get_double(const json &obj, const char *key, const std::string &path, double &out, double min,
                    double max) {
        if (!obj.contains(key)) return true;
        const json &v = obj[key];
        if (!v.is_number()) return fail(join(path, key), "expected a number");
        double d = v.get<double>();
        if (!std::isfinite(d) || d < min || d > max) {
            std::ostringstream range;
            range << "out of range " << min << ".." << max;
            return fail(join(path, key), range.str());
        }
        out = d;
        return true;
    }

    bool get_bool(const json &obj, const char *key, const std::string &path, bool &out) {
        if (!obj.contains(key)) return true;
        if (!obj[key].is_boolean()) return fail(join(path, key), "expected true or false");
        out = obj[key].get<bool>();
        return true;
    }

    // The length is checked in bytes of the stored text, with a default limit of 255.
    bool get_string(const json &obj, const char *key, const std::string &path, std::string &out,
                    size_t max_length = 255) {
        if (!obj.contains(key)) return true;
        if (!obj[key].is_string()) return fail(join(path, key), "expected a text");
        const std::string &t = obj[key].get_ref<const std::string &>();
        if (t.size() > max_length)
            return fail(join(path, key), "longer than " + std::to_string(max_length) + " characters");
        out = t;
        return true;
    }

    // Bytes as a hex text ("12 34 ab" or "1234ab").
    bool get_bytes(const json &obj, const char *key, const std::string &path, std::vector<uint8_t> &out,
                   size_t max_length) {
        // Skips spaces, colons and newlines, so "12:34 ab" gives the three bytes 0x12 0x34 0xAB.
        // The limit counts decoded bytes. out is replaced only after every digit and the length
        // have been checked.
        if (!obj.contains(key)) return true;
        const std::string where = join(path, key);
        if (!obj[key].is_string()) return fail(where, "expected a hex text");
        std::string digits;
        for (char c : obj[key].get_ref<const std::string &>()) {
            if (c == ' ' || c == ':' || c == '\n') continue;
            if (!isxdigit(static_cast<unsigned char>(c))) return fail(where, "not a hex digit: '" + std::string(1, c) + "'");
            digits.push_back(c);
        }
        if (digits.size() % 2) return fail(where, "odd number of hex digits");
        if (digits.size() / 2 > max_length) return fail(where, "more than " + std::to_string(max_length) + " bytes");
        out.clear();
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        return true;
    }

    // Reads obj[key] directly, so callers check contains(key) first. Every call in this file does
    // so.
    bool array(const json &obj, const char *key, const std::string &path) {
        if (!obj[key].is_array()) return fail(join(path, key), "expected a list");
        return true;
    }
};

// --- cards -------------------------------------------------------------

bool read_port_data(Reader &r, const json &j, const std::string &path, PortData &p) {
    // Checks the allowed keys first and then each field in turn. Each numeric field is bounded by
    // its own type's width through get_uint's default max. The counters and rate objects are
    // optional, and only the keys they list overwrite values.
    if (!r.keys(j, path,
                {"macburn", "macadmn", "maclla1", "maclla2", "portspeed", "wqlflag", "xflowctl", "prommode",
                 "linkstat", "iovotype", "funcnbr", "mtusize", "featflag", "lsominct", "txdscqsz", "rxdscqsz",
                 "txqavg", "rxqavg", "fwbanner", "funcvers", "counters", "rate"}))
        return false;
    // The && chain stops at the first bad field, so the stored error names exactly that field.
    bool ok = r.get_uint(j, "macburn", path, p.macburn) && r.get_uint(j, "macadmn", path, p.macadmn) &&
              r.get_uint(j, "maclla1", path, p.maclla1) && r.get_uint(j, "maclla2", path, p.maclla2) &&
              r.get_uint(j, "portspeed", path, p.portspeed) && r.get_uint(j, "wqlflag", path, p.wqlflag) &&
              r.get_uint(j, "xflowctl", path, p.xflowctl) && r.get_uint(j, "prommode", path, p.prommode) &&
              r.get_uint(j, "linkstat", path, p.linkstat) && r.get_uint(j, "iovotype", path, p.iovotype) &&
              r.get_uint(j, "funcnbr", path, p.funcnbr) && r.get_uint(j, "mtusize", path, p.mtusize) &&
              r.get_uint(j, "featflag", path, p.featflag) && r.get_uint(j, "lsominct", path, p.lsominct) &&
              r.get_uint(j, "txdscqsz", path, p.txdscqsz) && r.get_uint(j, "rxdscqsz", path, p.rxdscqsz) &&
              r.get_uint(j, "txqavg", path, p.txqavg) && r.get_uint(j, "rxqavg", path, p.rxqavg) &&
              r.get_uint(j, "fwbanner", path, p.fwbanner) && r.get_string(j, "funcvers", path, p.funcvers, 31);
    if (!ok) return false;
    // Only the counters that are given change. The others keep their prior values.
    if (j.contains("counters")) {
        const json &c = j["counters"];
        std::string cp = Reader::join(path, "counters");
        PortCounters &k = p.counters;
        if (!r.keys(c, cp,
                    {"rxframes", "rxbytes", "txframes", "txbytes", "rxupacks", "rxmpacks", "rxbpacks", "txupacks",
                     "txmpacks", "txbpacks", "rxdrops", "rxerrors", "txerrors", "txdrops"}))
            return false;
        ok = r.get_uint(c, "rxframes", cp, k.rxframes) && r.get_uint(c, "rxbytes", cp, k.rxbytes) &&
             r.get_uint(c, "txframes", cp, k.txframes) && r.get_uint(c, "txbytes", cp, k.txbytes) &&
             r.get_uint(c, "rxupacks", cp, k.rxupacks) && r.get_uint(c, "rxmpacks", cp, k.rxmpacks) &&
             r.get_uint(c, "rxbpacks", cp, k.rxbpacks) && r.get_uint(c, "txupacks", cp, k.txupacks) &&
             r.get_uint(c, "txmpacks", cp, k.txmpacks) && r.get_uint(c, "txbpacks", cp, k.txbpacks) &&
             r.get_uint(c, "rxdrops", cp, k.rxdrops) && r.get_uint(c, "rxerrors", cp, k.rxerrors) &&
             r.get_uint(c, "txerrors", cp, k.txerrors) && r.get_uint(c, "txdrops", cp, k.txdrops);
        if (!ok) return false;
    }
    if (j.contains("rate")) {
        const json &c = j["rate"];
        std::string cp = Reader::join(path, "rate");
        // Bounded so that a day of host time cannot wrap a counter.
        constexpr uint64_t kMaxRate = 1ull << 40;
        if (!r.keys(c, cp, {"rx_frames", "rx_bytes", "tx_frames", "tx_bytes"})) return false;
        ok = r.get_uint(c, "rx_frames", cp, p.rate.rx_frames, kMaxRate) &&
             r.get_uint(c, "rx_bytes", cp, p.rate.rx_bytes, kMaxRate) &&
             r.get_uint(c, "tx_frames", cp, p.rate.tx_frames, kMaxRate) &&
             r.get_uint(c, "tx_bytes", cp, p.rate.tx_bytes, kMaxRate);
        if (!ok) return false;
    }
    return true;
}

// auto_interface tells the caller whether "interface" was left out, so the function can be queued
// and named once all cards have been read. The number is limited to 0..7 and the port to 0..3.
bool read_function(Reader &r, const json &j, const std::string &path, Function &f, bool &auto_interface) {
    if (!r.keys(j, path,
                {"number", "interface", "port", "listed", "vendor_id", "device_id", "subsystem_vendor_id",
                 "subsystem_id", "link_status", "pcie_errors", "registers", "config_patches", "port_data"}))
        return false;
    auto_interface = !j.contains("interface");
    bool ok = r.get_uint(j, "number", path, f.number, 7) && r.get_string(j, "interface", path, f.interface, 15) &&
              r.get_uint(j, "port", path, f.port, 3) && r.get_bool(j, "listed", path, f.listed) &&
              r.get_uint_opt(j, "vendor_id", path, f.vendor_id) && r.get_uint_opt(j, "device_id", path, f.device_id) &&
              r.get_uint_opt(j, "subsystem_vendor_id", path, f.subsystem_vendor_id) &&
              r.get_uint_opt(j, "subsystem_id", path, f.subsystem_id) &&
              r.get_uint(j, "link_status", path, f.link_status);
    if (!ok) return false;
    if (j.contains("pcie_errors")) {
        std::string ep = Reader::join(path, "pcie_errors");
        const json &e = j["pcie_errors"];
        // The list must have exactly as many entries as f.pcie_errors holds, and each entry must
        // fit in 32 bits.
        if (!e.is_array() || e.size() != f.pcie_errors.size()) return r.fail(ep, "expected a list of 7 registers");
        for (size_t i = 0; i < e.size(); ++i) {
            uint64_t v = 0;
            if (!r.integer(e[i], Reader::index(ep, i), 0, 0xFFFFFFFFu, nullptr, &v)) return false;
            f.pcie_errors[i] = static_cast<uint32_t>(v);
        }
    }
    if (j.contains("registers")) {
        std::string rp = Reader::join(path, "registers");
        const json &regs = j["registers"];
        if (!regs.is_object()) return r.fail(rp, "expected an object of address: value");
        for (const auto &item : regs.items()) {
            uint64_t address = 0, value = 0;
            // The register address arrives as an object key, which is text. It is wrapped in a
            // json string so the same decimal or hex parsing applies: "0x10": 5 stores 5 at
            // address 16.
            if (!r.integer(json(item.key()), rp + "." + item.key(), 0, 0xFFFFFFFFu, nullptr, &address) ||
                !r.integer(item.value(), rp + "." + item.key(), 0, 0xFFFFFFFFu, nullptr, &value))
                return false;
            f.registers[static_cast<uint32_t>(address)] = static_cast<uint32_t>(value);
        }
    }
    if (j.contains("config_patches")) {
        if (!r.array(j, "config_patches", path)) return false;
        const json &list = j["config_patches"];
        for (size_t i = 0; i < list.size(); ++i) {
            std::string pp = Reader::index(Reader::join(path, "config_patches"), i);
            Function::ConfigPatch patch;
            if (!r.keys(list[i], pp, {"offset", "bytes"}) || !r.get_uint(list[i], "offset", pp, patch.offset) ||
                !r.get_bytes(list[i], "bytes", pp, patch.bytes, 256))
                return false;
            // A patch must end within 256 bytes. For example, offset 250 with 8 bytes reaches 258
            // and is refused.
            if (patch.offset + patch.bytes.size() > 256)
                return r.fail(Reader::join(pp, "bytes"), "runs past the 256-byte configuration space");
            f.config_patches.push_back(patch);
        }
    }
    if (j.contains("port_data") && !read_port_data(r, j["port_data"], Reader::join(path, "port_data"), f.port_data))
        return false;
    return true;
}

// Each keyword must be exactly two characters long, and its value at most 255 bytes. Pairs are
// appended in nlohmann::json's iteration order, which sorts the keys.
bool read_keywords(Reader &r, const json &j, const std::string &path,
                   std::vector<std::pair<std::string, std::string>> &out) {
    if (!j.is_object()) return r.fail(path, "expected an object of keyword: value");
    for (const auto &item : j.items()) {
        std::string kp = path + "." + item.key();
        if (item.key().size() != 2) return r.fail(kp, "a keyword has two characters");
        if (!item.value().is_string()) return r.fail(kp, "expected a text");
        const std::string &v = item.value().get_ref<const std::string &>();
        if (v.size() > 255) return r.fail(kp, "longer than 255 characters");
        out.emplace_back(item.key(), v);
    }
    return true;
}

bool read_vpd(Reader &r, const json &j, const std::string &path, VpdFields &v) {
    if (!r.keys(j, path,
                {"product_name", "part_number", "serial_number", "engineering_change", "manufacturer_id",
                 "readonly", "readwrite", "raw", "layout", "pointer"}))
        return false;
    // The layout defaults to "image" when the key is absent. The text is turned into the enum only
    // after all the fields have been read.
    std::string layout = "image";
    bool ok = r.get_string(j, "product_name", path, v.product_name) &&
              r.get_string(j, "part_number", path, v.part_number) &&
              r.get_string(j, "serial_number", path, v.serial_number) &&
              r.get_string(j, "engineering_change", path, v.engineering_change) &&
              r.get_string(j, "manufacturer_id", path, v.manufacturer_id) &&
              r.get_bytes(j, "raw", path, v.raw, 256) && r.get_string(j, "layout", path, layout, 16) &&
              r.get_uint(j, "pointer", path, v.pointer);
    if (!ok) return false;
    if (layout == "image")
        v.layout = VpdLayout::Image;
    else if (layout == "pointer")
        v.layout = VpdLayout::Pointer;
    else
        return r.fail(Reader::join(path, "layout"), "one of image, pointer");
    // A pointer is accepted only together with the pointer layout. Giving it with the image layout
    // is an error.
    if (j.contains("pointer") && v.layout != VpdLayout::Pointer)
        return r.fail(Reader::join(path, "pointer"), "only with \"layout\": \"pointer\"");
    if (j.contains("readonly") && !read_keywords(r, j["readonly"], Reader::join(path, "readonly"), v.extra_readonly))
        return false;
    if (j.contains("readwrite") &&
        !read_keywords(r, j["readwrite"], Reader::join(path, "readwrite"), v.extra_readwrite))
        return false;
    return true;
}

// Four keys are required and are checked before any value is read. Each function that has no
// interface name is added to auto_interfaces as a pair of card_index and the function's position.
bool read_card(Reader &r, const json &j, const std::string &path, Card &c,
               std::vector<std::pair<size_t, size_t>> &auto_interfaces, size_t card_index) {
    if (!r.keys(j, path,
                {"name", "bus", "device", "vendor_id", "device_id", "subsystem_vendor_id", "subsystem_id",
                 "revision", "driver", "driver_version", "functions", "sensors", "phy", "vpd", "firmware",
                 "bitswap", "nvm"}))
        return false;
    if (!j.contains("name")) return r.fail(Reader::join(path, "name"), "missing");
    if (!j.contains("bus")) return r.fail(Reader::join(path, "bus"), "missing");
    if (!j.contains("device")) return r.fail(Reader::join(path, "device"), "missing");
    if (!j.contains("device_id")) return r.fail(Reader::join(path, "device_id"), "missing");
    // Defaults are set before reading, so the values from the JSON replace them only when they are
    // given.
    c.vendor_id = 0xF3E1;
    c.subsystem_vendor_id = 0x103C;
    c.subsystem_id = 0x5F00;
    bool ok = r.get_string(j, "name", path, c.name, 64) && r.get_uint(j, "bus", path, c.bus) &&
              r.get_uint(j, "device", path, c.device, 31) && r.get_uint(j, "vendor_id", path, c.vendor_id) &&
              r.get_uint(j, "device_id", path, c.device_id) &&
              r.get_uint(j, "subsystem_vendor_id", path, c.subsystem_vendor_id) &&
              r.get_uint(j, "subsystem_id", path, c.subsystem_id) && r.get_uint(j, "revision", path, c.revision) &&
              r.get_string(j, "driver", path, c.driver, 31) &&
              r.get_string(j, "driver_version", path, c.driver_version, 31) &&
              r.get_bool(j, "bitswap", path, c.bitswap) && r.get_bytes(j, "nvm", path, c.nvm, 65536);
    if (!ok) return false;
    if (c.name.empty()) return r.fail(Reader::join(path, "name"), "must not be empty");

    std::string fp = Reader::join(path, "functions");
    // When "functions" is absent, the count 1 stands in its place. The value can be a list of
    // function objects or a bare count.
    const json fallback = 1;
    const json &fj = j.contains("functions") ? j["functions"] : fallback;
    if (fj.is_array()) {
        // A list must be non-empty and no longer than kMaxFunctionsPerCard.
        if (fj.empty() || fj.size() > size_t(kMaxFunctionsPerCard)) return r.fail(fp, "a card has 1 to 4 functions");
        for (size_t i = 0; i < fj.size(); ++i) {
            Function f;
            // The number and port start out as the list position. read_function may change the
            // number.
            f.number = static_cast<uint8_t>(i);
            f.port = static_cast<uint8_t>(i);
            bool auto_if = false;
            if (!read_function(r, fj[i], Reader::index(fp, i), f, auto_if)) return false;
            // Without an explicit port, the port follows the number's low two bits. Number 5 gets
            // port 1.
            if (!fj[i].contains("port")) f.port = static_cast<uint8_t>(f.number & 3);
            // Records the position the function is about to take in c.functions.
            if (auto_if) auto_interfaces.emplace_back(card_index, c.functions.size());
            c.functions.push_back(f);
        }
    } else {
        // The count form accepts 1..kMaxFunctionsPerCard. The functions are numbered 0..n-1, each
        // port equals its number, and every one of them gets an automatic name.
        uint64_t n = 0;
        if (!r.integer(fj, fp, 1, kMaxFunctionsPerCard, nullptr, &n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            Function f;
            f.number = static_cast<uint8_t>(i);
            f.port = static_cast<uint8_t>(i);
            auto_interfaces.emplace_back(card_index, c.functions.size());
            c.functions.push_back(f);
        }
    }

    if (j.contains("sensors")) {
        if (!r.array(j, "sensors", path)) return false;
        const json &list = j["sensors"];
        for (size_t i = 0; i < list.size(); ++i) {
            std::string sp = Reader::index(Reader::join(path, "sensors"), i);
            Sensor s;
            // The index defaults to the list position and may be set explicitly, up to
            // kSensorsPerCard - 1.
            s.index = static_cast<uint8_t>(i);
            if (!r.keys(list[i], sp, {"index", "present", "location", "temp", "caution", "maxop"}) ||
                !r.get_uint(list[i], "index", sp, s.index, kSensorsPerCard - 1) ||
                !r.get_bool(list[i], "present", sp, s.present) || !r.get_uint(list[i], "location", sp, s.location) ||
                !r.get_int(list[i], "temp", sp, s.temp, -128, 255) ||
                !r.get_int(list[i], "caution", sp, s.caution, -128, 255) ||
                !r.get_int(list[i], "maxop", sp, s.maxop, -128, 255))
                return false;
            c.sensors.push_back(s);
        }
    }
    if (j.contains("phy")) {
        const json &p = j["phy"];
        std::string pp = Reader::join(path, "phy");
        // Writing a phy object makes the phy present by default. An explicit "present" still
        // overrides this.
        c.phy.present = true;
        if (!r.keys(p, pp, {"present", "temp", "thresh", "warn", "registers"}) ||
            !r.get_bool(p, "present", pp, c.phy.present) || !r.get_int(p, "temp", pp, c.phy.temp, -128, 127) ||
            !r.get_int(p, "thresh", pp, c.phy.thresh, -128, 127) || !r.get_int(p, "warn", pp, c.phy.warn, -128, 127))
            return false;
        if (p.contains("registers")) {
            std::string rp = Reader::join(pp, "registers");
            if (!p["registers"].is_object()) return r.fail(rp, "expected an object of \"phy:reg\": value");
            for (const auto &item : p["registers"].items()) {
                std::string key = item.key();
                size_t colon = key.find(':');
                uint64_t phy = 0, reg = 0, value = 0;
                if (colon == std::string::npos) return r.fail(rp + "." + key, "key is \"phy:register\"");
                if (!r.integer(json(key.substr(0, colon)), rp + "." + key, 0, 0xFFFF, nullptr, &phy) ||
                    !r.integer(json(key.substr(colon + 1)), rp + "." + key, 0, 0xFFFF, nullptr, &reg) ||
                    !r.integer(item.value(), rp + "." + key, 0, 0xFFFF, nullptr, &value))
                    return false;
                // Packs the phy number into the high 16 bits and the register into the low 16
                // bits. For example, "1:0x10" becomes key 0x00010010.
                c.phy.extra[static_cast<uint32_t>(phy << 16 | reg)] = static_cast<uint16_t>(value);
            }
        }
    }
    if (j.contains("vpd") && !read_vpd(r, j["vpd"], Reader::join(path, "vpd"), c.vpd)) return false;
    // nvm_offset is limited to kNvmSize - 4, which keeps four bytes available from that offset.
    if (j.contains("firmware")) {
        const json &f = j["firmware"];
        std::string wp = Reader::join(path, "firmware");
        if (!r.keys(f, wp, {"text", "nvm_word", "nvm_offset", "major", "minor", "build"}) ||
            !r.get_string(f, "text", wp, c.firmware.text, 31) || !r.get_uint(f, "nvm_word", wp, c.firmware.nvm_word) ||
            !r.get_uint(f, "nvm_offset", wp, c.firmware.nvm_offset, kNvmSize - 4) ||
            !r.get_uint(f, "major", wp, c.firmware.major) || !r.get_uint(f, "minor", wp, c.firmware.minor) ||
            !r.get_uint(f, "build", wp, c.firmware.build))
            return false;
    }
    return true;
}

// --- regions -----------------------------------------------------------

bool read_slots(Reader &r, const json &j, const std::string &path, const std::vector<Card> &cards,
                std::vector<RegionSlot> &slots) {
    // Without a "slots" list, there is one slot for each card, in card order, using the card's bus
    // and device.
    if (!j.contains("slots")) {
        for (const auto &c : cards) slots.push_back({c.name, c.bus, c.device});
        return true;
    }
    if (!r.array(j, "slots", path)) return false;
    const json &list = j["slots"];
    for (size_t i = 0; i < list.size(); ++i) {
        std::string sp = Reader::index(Reader::join(path, "slots"), i);
        RegionSlot slot;
        // A slot is either a bare card name or an object. Only the object form can carry its own
        // bus and device.
        if (list[i].is_string()) {
            slot.card = list[i].get<std::string>();
        } else {
            if (!r.keys(list[i], sp, {"card", "bus", "device"}) || !r.get_string(list[i], "card", sp, slot.card, 64) ||
                !r.get_uint(list[i], "bus", sp, slot.bus) || !r.get_uint(list[i], "device", sp, slot.device))
                return false;
        }
        // A slot that names a card takes that card's bus and device, replacing any it gave. A slot
        // without a card name keeps the bus and device written in it.
        if (!slot.card.empty()) {
            bool found = false;
            for (const auto &c : cards)
                if (c.name == slot.card) {
                    slot.bus = c.bus;
                    slot.device = c.device;
                    found = true;
                }
            if (!found) return r.fail(sp, "no card named \"" + slot.card + "\"");
        }
        slots.push_back(slot);
    }
    return true;
}

// The allowed keys depend on the header: OCSD accepts request_interval and the other accepts
// instance_size. All four are then read, and any key that was not allowed has already been
// refused, so it stays empty.
bool read_overrides(Reader &r, const json &j, const std::string &path, HeaderOverrides &o, bool ocsd) {
    if (!j.contains("overrides")) return true;
    const json &v = j["overrides"];
    std::string op = Reader::join(path, "overrides");
    if (ocsd) {
        if (!r.keys(v, op, {"option_card_count", "buffer_address", "request_interval"})) return false;
    } else if (!r.keys(v, op, {"option_card_count", "buffer_address", "instance_size"})) {
        return false;
    }
    bool ok = r.get_uint_opt(v, "option_card_count", op, o.option_card_count) &&
              r.get_uint_opt(v, "buffer_address", op, o.buffer_address) &&
              r.get_uint_opt(v, "instance_size", op, o.instance_size) &&
              r.get_uint_opt(v, "request_interval", op, o.request_interval);
    // For OCSD, buffer_address must fit in 32 bits.
    if (ok && ocsd && o.buffer_address && *o.buffer_address > 0xFFFFFFFFu)
        return r.fail(Reader::join(op, "buffer_address"), "the OCSD header holds a 32-bit address");
    return ok;
}

// Each of the three sections is optional and is read as an empty object when absent, so its
// defaults and slot defaults still apply. The slots are resolved against the cards passed in, so
// the cards must be read first.
bool read_regions(Reader &r, const json &j, const std::vector<Card> &cards, Regions &g) {
    const std::string path = "regions";
    if (!r.keys(j, path, {"ocsd", "ocbb", "smbios"})) return false;
    const json empty = json::object();
    const json &o = j.contains("ocsd") ? j["ocsd"] : empty;
    std::string op = "regions.ocsd";
    if (!r.keys(o, op, {"present", "header_address", "array_address", "request_interval", "slots", "overrides"}) ||
        !r.get_bool(o, "present", op, g.ocsd.present) || !r.get_uint(o, "header_address", op, g.ocsd.header_address) ||
        !r.get_uint(o, "array_address", op, g.ocsd.array_address) ||
        !r.get_uint(o, "request_interval", op, g.ocsd.request_interval) ||
        !read_slots(r, o, op, cards, g.ocsd.slots) || !read_overrides(r, o, op, g.ocsd.overrides, true))
        return false;
    const json &b = j.contains("ocbb") ? j["ocbb"] : empty;
    std::string bp = "regions.ocbb";
    if (!r.keys(b, bp,
                {"present", "header_address", "buffer_address", "instance_size", "initial_data_access", "slots",
                 "overrides"}) ||
        !r.get_bool(b, "present", bp, g.ocbb.present) || !r.get_uint(b, "header_address", bp, g.ocbb.header_address) ||
        !r.get_uint(b, "buffer_address", bp, g.ocbb.buffer_address) ||
        !r.get_uint(b, "instance_size", bp, g.ocbb.instance_size) ||
        !r.get_uint(b, "initial_data_access", bp, g.ocbb.initial_data_access) ||
        !read_slots(r, b, bp, cards, g.ocbb.slots) || !read_overrides(r, b, bp, g.ocbb.overrides, false))
        return false;
    const json &s = j.contains("smbios") ? j["smbios"] : empty;
    std::string sp = "regions.smbios";
    return r.keys(s, sp,
                  {"node_present", "include_ocs", "include_ocb", "ocs_address", "ocb_address", "pad_to",
                   "truncate_to"}) &&
           r.get_bool(s, "node_present", sp, g.smbios.node_present) &&
           r.get_bool(s, "include_ocs", sp, g.smbios.include_ocs) &&
           r.get_bool(s, "include_ocb", sp, g.smbios.include_ocb) &&
           r.get_uint_opt(s, "ocs_address", sp, g.smbios.ocs_address) &&
           r.get_uint_opt(s, "ocb_address", sp, g.smbios.ocb_address) &&
           r.get_uint(s, "pad_to", sp, g.smbios.pad_to, 1u << 20) &&
           r.get_uint_opt(s, "truncate_to", sp, g.smbios.truncate_to);
}

// --- management processor, faults, events --------------------------------

bool read_mp(Reader &r, const json &j, MpSettings &mp) {
    // poll_ms is read in the range 0..3600000. Zero is then refused separately, because get_uint
    // always allows 0.
    const std::string path = "management_processor";
    if (!r.keys(j, path, {"enabled", "first_grant_s", "poll_ms", "grant_pause_ms", "check_checksums", "busy"}) ||
        !r.get_bool(j, "enabled", path, mp.enabled) ||
        !r.get_double(j, "first_grant_s", path, mp.first_grant_s, 0, 1e6) ||
        !r.get_uint(j, "poll_ms", path, mp.poll_ms, 3600000) ||
        !r.get_uint(j, "grant_pause_ms", path, mp.grant_pause_ms, 3600000) ||
        !r.get_bool(j, "check_checksums", path, mp.check_checksums))
        return false;
    if (mp.poll_ms == 0) return r.fail(path + ".poll_ms", "must be at least 1");
    if (j.contains("busy")) {
        if (!r.array(j, "busy", path)) return false;
        for (size_t i = 0; i < j["busy"].size(); ++i) {
            const json &b = j["busy"][i];
            std::string bp = Reader::index(path + ".busy", i);
            MpBusy busy;
            // The busy slot is limited to -1..255 and for_s may be as low as -1. Entries are kept
            // in list order.
            if (!r.keys(b, bp, {"slot", "from_s", "for_s"}) || !r.get_int(b, "slot", bp, busy.slot, -1, 255) ||
                !r.get_double(b, "from_s", bp, busy.from_s, 0, 1e6) ||
                !r.get_double(b, "for_s", bp, busy.for_s, -1, 1e6))
                return false;
            mp.busy.push_back(busy);
        }
    }
    return true;
}

// Seconds per operation kind; "*" first sets every kind.
bool read_costs(Reader &r, const json &j, HostCosts &costs) {
    const std::string path = "costs";
    if (!j.is_object()) return r.fail(path, "expected an object of kind: seconds");
    auto seconds = [&](const std::string &key, int64_t &ns) {
        double v = 0;
        if (!r.get_double(j, key.c_str(), path, v, 0, 3600)) return false;
        ns = static_cast<int64_t>(std::llround(v * 1e9));
        return true;
    };
    if (j.contains("*")) {
        int64_t ns = 0;
        if (!seconds("*", ns)) return false;
        costs.set_all(ns);
    }
    for (const auto &item : j.items()) {
        // "*" was already handled above. Every other key must be a kind that is_cost_kind accepts.
        if (item.key() == "*") continue;
        if (!is_cost_kind(item.key())) return r.fail(Reader::join(path, item.key()), "unknown operation kind");
        int64_t ns = 0;
        if (!seconds(item.key(), ns)) return false;
        costs.ns[item.key()] = ns;
    }
    return true;
}

// "op" is required and must not be empty. The effect text defaults to "fail" and is mapped through
// the table below. "times" accepts "once" (stored as 1), "always" (stored as -1) or a count from 1
// to 1000000.
bool read_fault(Reader &r, const json &j, const std::string &path, Fault &f) {
    if (!r.keys(j, path,
                {"op", "driver", "bus", "device", "function", "path", "effect", "times", "from_s", "until_s", "status",
                 "result", "data", "length", "offset_s", "fraction", "skip"}))
        return false;
    if (!j.contains("op")) return r.fail(Reader::join(path, "op"), "missing");
    std::string effect = "fail";
    bool ok = r.get_string(j, "op", path, f.op, 64) && r.get_string(j, "driver", path, f.driver, 31) &&
              r.get_int(j, "bus", path, f.bus, -1, 255) && r.get_int(j, "device", path, f.device, -1, 31) &&
              r.get_int(j, "function", path, f.function, -1, 7) && r.get_string(j, "path", path, f.path, 255) &&
              r.get_string(j, "effect", path, effect, 16) && r.get_double(j, "from_s", path, f.from_s, 0, 1e9) &&
              r.get_double(j, "until_s", path, f.until_s, -1, 1e9) &&
              r.get_string(j, "data", path, f.data, 65536) && r.get_uint(j, "length", path, f.length) &&
              r.get_double(j, "offset_s", path, f.offset_s, -1e9, 1e9) &&
              r.get_double(j, "fraction", path, f.fraction, 0, 1) &&
              r.get_int(j, "skip", path, f.skip, 0, 1000000);
    if (!ok) return false;
    if (f.op.empty()) return r.fail(Reader::join(path, "op"), "must not be empty");
    static const std::pair<const char *, FaultEffect> effects[] = {
        {"fail", FaultEffect::Fail},       {"status", FaultEffect::Status}, {"garbage", FaultEffect::Garbage},
        {"short", FaultEffect::Short},     {"missing", FaultEffect::Missing}, {"jump", FaultEffect::Jump}};
    bool known = false;
    for (const auto &[name, value] : effects)
        if (effect == name) {
            f.effect = value;
            known = true;
        }
    if (!known) return r.fail(Reader::join(path, "effect"), "one of fail, status, garbage, short, missing, jump");
    if (j.contains("times")) {
        const json &t = j["times"];
        std::string tp = Reader::join(path, "times");
        if (t.is_string() && t.get<std::string>() == "once") {
            f.times = 1;
        } else if (t.is_string() && t.get<std::string>() == "always") {
            f.times = -1;
        } else {
            uint64_t n = 0;
            if (!r.integer(t, tp, 1, 1000000, nullptr, &n)) return r.fail(tp, "\"once\", \"always\" or a count from 1");
            f.times = static_cast<int>(n);
        }
    }
    int64_t v = 0;
    if (j.contains("status")) {
        // status accepts any int32. result must also fit in int32, and zero is refused.
        if (!r.integer(j["status"], Reader::join(path, "status"), INT32_MIN, INT32_MAX, &v, nullptr)) return false;
        f.status = static_cast<int32_t>(v);
    }
    if (j.contains("result")) {
        if (!r.integer(j["result"], Reader::join(path, "result"), INT32_MIN, INT32_MAX, &v, nullptr)) return false;
        if (v == 0) return r.fail(Reader::join(path, "result"), "a failed invocation has a nonzero result");
        f.result = static_cast<int32_t>(v);
    }
    return true;
}

// "at" and "action" are required. "value" is read in the range INT32_MIN..2^40 and "sensor" in
// -1..2. The optional fields value and present are set only when given. A nested fault goes
// through the same read_fault used for top-level faults.
bool read_event(Reader &r, const json &j, const std::string &path, EventSpec &e) {
    if (!r.keys(j, path,
                {"at", "action", "card", "function", "sensor", "value", "present", "driver", "fault", "address",
                 "bytes"}))
        return false;
    if (!j.contains("at")) return r.fail(Reader::join(path, "at"), "missing");
    if (!j.contains("action")) return r.fail(Reader::join(path, "action"), "missing");
    bool ok = r.get_double(j, "at", path, e.at_s, 0, 1e9) && r.get_string(j, "action", path, e.action, 32) &&
              r.get_string(j, "card", path, e.card, 64) && r.get_int(j, "function", path, e.function, -1, 7) &&
              r.get_int(j, "sensor", path, e.sensor, -1, 2) && r.get_string(j, "driver", path, e.driver, 31) &&
              r.get_uint(j, "address", path, e.address) && r.get_bytes(j, "bytes", path, e.bytes, 1u << 20);
    if (!ok) return false;
    if (j.contains("value")) {
        int64_t v = 0;
        if (!r.integer(j["value"], Reader::join(path, "value"), INT32_MIN, 1ull << 40, &v, nullptr)) return false;
        e.value = v;
    }
    if (j.contains("present")) {
        bool p = false;
        if (!r.get_bool(j, "present", path, p)) return false;
        e.present = p;
    }
    if (j.contains("fault") && !read_fault(r, j["fault"], Reader::join(path, "fault"), e.fault)) return false;
    return true;
}

// Gives the functions without an interface name the lowest free "vmnic<N>".
void assign_interfaces(Scenario &s, const std::vector<std::pair<size_t, size_t>> &pending) {
    std::set<std::string> used;
    for (const auto &c : s.cards)
        for (const auto &f : c.functions)
            if (!f.interface.empty()) used.insert(f.interface);
    int next = 0;
    for (const auto &[ci, fi] : pending) {
        while (used.count("vmnic" + std::to_string(next))) ++next;
        std::string name = "vmnic" + std::to_string(next++);
        s.cards[ci].functions[fi].interface = name;
        used.insert(name);
    }
}

// The order of the steps matters. Cards are read before assign_interfaces and before the regions,
// whose slots refer to cards by name. The top-level paths are empty, so field names appear bare in
// errors.
bool read_scenario(Reader &r, const json &root, Scenario &s) {
    if (!root.is_object()) return r.fail("scenario", "expected an object");
    if (!r.keys(root, "",
                {"name", "clock_start", "memory_limit", "cards", "drivers", "regions", "management_processor",
                 "events", "faults", "costs"}))
        return false;
    // Starts from the preset value, so an absent clock_start keeps the default. A given value must
    // lie in 0..2^40.
    int64_t start = s.clock_start_s;
    if (root.contains("clock_start") &&
        !r.integer(root["clock_start"], "clock_start", 0, 1ull << 40, &start, nullptr))
        return false;
    s.clock_start_s = start;
    if (!r.get_string(root, "name", "", s.name, 128) || !r.get_uint(root, "memory_limit", "", s.memory_limit))
        return false;

    std::vector<std::pair<size_t, size_t>> pending;
    if (root.contains("cards")) {
        if (!r.array(root, "cards", "")) return false;
        for (size_t i = 0; i < root["cards"].size(); ++i) {
            Card c;
            if (!read_card(r, root["cards"][i], Reader::index("cards", i), c, pending, i)) return false;
            s.cards.push_back(c);
        }
    }
    // Runs only after every card has been read, so explicit names from later cards are reserved
    // too.
    assign_interfaces(s, pending);
    if (root.contains("drivers")) {
        const json &d = root["drivers"];
        if (!d.is_object()) return r.fail("drivers", "expected an object of driver: {\"loaded\": ...}");
        for (const auto &item : d.items()) {
            std::string dp = "drivers." + item.key();
            DriverSetting ds;
            ds.name = item.key();
            if (!r.keys(item.value(), dp, {"loaded"}) || !r.get_bool(item.value(), "loaded", dp, ds.loaded)) return false;
            s.drivers.push_back(ds);
        }
    }
    const json empty = json::object();
    // The regions are always read, with an empty object when absent, so slot and section defaults
    // are filled in.
    if (!read_regions(r, root.contains("regions") ? root["regions"] : empty, s.cards, s.regions)) return false;
    if (root.contains("management_processor") && !read_mp(r, root["management_processor"], s.mp)) return false;
    if (root.contains("events")) {
        if (!r.array(root, "events", "")) return false;
        for (size_t i = 0; i < root["events"].size(); ++i) {
            EventSpec e;
            if (!read_event(r, root["events"][i], Reader::index("events", i), e)) return false;
            s.events.push_back(e);
        }
    }
    if (root.contains("costs") && !read_costs(r, root["costs"], s.costs)) return false;
    if (root.contains("faults")) {
        if (!r.array(root, "faults", "")) return false;
        for (size_t i = 0; i < root["faults"].size(); ++i) {
            Fault f;
            if (!read_fault(r, root["faults"][i], Reader::index("faults", i), f)) return false;
            s.faults.push_back(f);
        }
    }
    return true;
}

}  // namespace

// Works in three stages: JSON parsing, field reading with Reader, and then complete_scenario
// followed by validate_scenario. out is assigned only when every stage succeeds. Any exception
// becomes an error text, so no exception leaves this function.
bool parse_scenario(std::string_view json_text, Scenario &out, std::string &error) {
    try {
        json root;
        // The inner catch handles only parse errors, so they are reported as invalid JSON rather
        // than as a generic failure.
        try {
            root = json::parse(json_text.begin(), json_text.end());
        } catch (const json::parse_error &e) {
            error = std::string("scenario: not valid JSON: ") + e.what();
            return false;
        }
        Reader r;
        Scenario s;
        if (!read_scenario(r, root, s)) {
            error = r.error;
            return false;
        }
        complete_scenario(s);
        if (!validate_scenario(s, error)) return false;
        out = std::move(s);
        return true;
    } catch (const std::exception &e) {
        error = std::string("scenario: ") + e.what();
    } catch (...) {
        error = "scenario: cannot be read";
    }
    return false;
}

// Every failure is reported as "<path>: <reason>". Parse errors keep their own field path after
// the file path.
bool load_scenario_file(const std::string &path, Scenario &out, std::string &error) {
    auto refuse = [&](const std::string &why) {
        error = path + ": " + why;
        return false;
    };
    // Opened without blocking, so that a FIFO cannot stall the open; the
    // checks look at what was opened, not at what the name meant a moment
    // before.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(std::string("cannot open: ") + strerror(errno));
    struct stat st {};
    std::string text;
    std::string why;
    // The type and size checks use the descriptor that was opened, through fstat.
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot read: ") + strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory, not a scenario file";
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file (a scenario is a JSON file)";
    } else {
        const std::string too_big = "larger than " + std::to_string(kMaxScenarioBytes >> 20) +
                                    " MiB, the most a scenario may have";
        // A file that is already too big according to stat is refused before anything is read.
        if (static_cast<uint64_t>(st.st_size) > kMaxScenarioBytes) {
            why = too_big;
        } else {
            // Read no more than the limit allows, also from a file that grows.
            char chunk[65536];
            // The loop goes on while the text has not passed the limit, so reading one chunk past
            // the limit reveals a file that grew. At most kMaxScenarioBytes + 65536 bytes are
            // held.
            while (text.size() <= kMaxScenarioBytes) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                // A read interrupted by a signal is retried.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = std::string("cannot read: ") + strerror(errno);
                    break;
                }
                if (n == 0) break;
                text.append(chunk, static_cast<size_t>(n));
            }
            // Also catches growth after fstat, when the stat size was within the limit.
            if (why.empty() && text.size() > kMaxScenarioBytes) why = too_big;
        }
    }
    ::close(fd);
    if (!why.empty()) return refuse(why);
    // parse_scenario leaves out untouched on failure. Its message gets the file path in front.
    if (!parse_scenario(text, out, error)) return refuse(error);
    return true;
}

}  // namespace hostsim
