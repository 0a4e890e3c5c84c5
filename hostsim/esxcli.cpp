// "esxcli network nic list" and the grep stages the agent pipes it through.
#include "hostsim/esxcli.h"

#include <regex.h>
#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <mutex>
#include <optional>
#include <vector>

#include "hostsim/legacy_drivers.h"

namespace hostsim {

namespace {

// Packs an exit code into bits 8 to 15 with the low byte zero, the form a wait status takes for a
// normal exit; for example, code 2 becomes 0x200 and 127 becomes 0x7F00.
int exit_status(int code) { return (code & 0xFF) << 8; }

// One row of the listing as text, one string per column; the heading row uses the same type, so
// column widths are measured the same way for the heading and for the data.
struct NicRow {
    std::string name, pci, driver, admin, link, speed, duplex, mac, mtu, description;
};

// "vmnic10" after "vmnic9": the name's text, then its trailing number.
bool interface_order(const NicRow &a, const NicRow &b) {
    // Splits a name at its trailing digits: "vmnic10" gives d = 5 and the key ("vmnic", 10). A
    // name with no trailing digit gets number 0. An all-digit name wraps npos + 1 to 0 and keeps
    // its whole text as the number. At most 9 digits are read.
    auto split = [](const std::string &s) {
        size_t d = s.find_last_not_of("0123456789") + 1;
        unsigned long n = d < s.size() ? std::stoul(s.substr(d, 9)) : 0;
        return std::make_pair(s.substr(0, d), n);
    };
    auto ka = split(a.name), kb = split(b.name);
    // Names with equal keys, such as "vmnic01" and "vmnic1", fall back to plain text order, so the
    // sort still has a strict order.
    if (ka != kb) return ka < kb;
    return a.name < b.name;
}

// A card of another maker (DriverKind::None) is listed whenever a driver is bound to it. An Orvek
// card is listed only while the host reports its driver as loaded.
bool driver_present(Host &host, const Card &card) {
    if (card.driver.empty()) return false;  // no driver bound: no uplink
    if (card.driver_kind == DriverKind::None) return true;
    return host.driver_loaded(card.driver);
}

// Prints the low 48 bits, most significant byte first; 0x02A5E1030000 becomes "02:a5:e1:03:00:00".
std::string mac_text(uint64_t mac) {
    char text[24];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40 & 0xFF),
             unsigned(mac >> 32 & 0xFF), unsigned(mac >> 24 & 0xFF), unsigned(mac >> 16 & 0xFF),
             unsigned(mac >> 8 & 0xFF), unsigned(mac & 0xFF));
    return text;
}

NicRow nic_row(const Card &card, const Function &fn) {
    const PortData &p = fn.port_data;
    // A port with its link down reports speed 0 and Half duplex whatever its port data holds.
    // Admin status is always Up.
    bool up = p.linkstat != 0;
    NicRow r;
    r.name = fn.interface;
    r.pci = pci_address_text(card.bus, card.device, fn.number);
    r.driver = card.driver;
    r.admin = "Up";
    r.link = up ? "Up" : "Down";
    r.speed = std::to_string(up ? p.portspeed : 0);
    r.duplex = up ? "Full" : "Half";
    r.mac = mac_text(p.macburn);
    r.mtu = std::to_string(p.mtusize);
    if (!card.vpd.product_name.empty()) {
        r.description = card.vpd.product_name;
    } else {
        // Without a VPD product name, the IDs are shown in hex; vendor 0xE4C2 and device 0x1A2B
        // give "Network controller e4c2:1a2b".
        char text[48];
        snprintf(text, sizeof text, "Network controller %04x:%04x", card.vendor_id, card.device_id);
        r.description = text;
    }
    return r;
}

// --- the shell --------------------------------------------------------------

// Splits a command line into pipeline stages and words, with sh's quotes.
// Null when a quote is left open.
std::optional<std::vector<std::vector<std::string>>> parse_pipeline(const std::string &line) {
    // Starts with one empty stage, and each '|' opens another, so "|grep x" or "a||b" return an
    // empty stage for the caller to reject. Quoted text is copied without escapes and joins the
    // word it touches: a'b c'd becomes the one word "ab cd".
    std::vector<std::vector<std::string>> stages(1);
    std::string word;
    bool in_word = false;
    // Pushes only when a word was started, so runs of blanks add nothing, while '' still adds an
    // empty word.
    auto end_word = [&] {
        if (in_word) stages.back().push_back(word);
        word.clear();
        in_word = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\'' || c == '"') {
            size_t close = line.find(c, i + 1);
            if (close == std::string::npos) return std::nullopt;
            word += line.substr(i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else if (c == '\\' && i + 1 < line.size()) {
            // A backslash takes the next character literally; a backslash at the very end of the
            // line falls through and is kept as an ordinary character.
            word += line[++i];
            in_word = true;
        } else if (c == '|') {
            end_word();
            stages.emplace_back();
        } else if (c == ' ' || c == '\t' || c == '\n') {
            end_word();
        } else {
            word += c;
            in_word = true;
        }
    }
    end_word();
    return stages;
}

// A trailing newline adds no empty last line, "a\n\nb" gives "a", "" and "b", and empty text gives
// no lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// One grep stage over `input`; returns grep's exit code.
int grep_stage(const std::vector<std::string> &args, const std::string &input, std::string &output) {
    bool ignore_case = false, invert = false, fixed = false, extended = false, word = false;
    std::optional<std::string> pattern;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Options are read only before the pattern. After it, "-v" counts as a second operand and
        // exits 2. A lone "-" is taken as the pattern.
        if (!pattern && a.size() > 1 && a[0] == '-') {
            for (size_t k = 1; k < a.size(); ++k) {
                switch (a[k]) {
                case 'i': ignore_case = true; break;
                case 'v': invert = true; break;
                case 'F': fixed = true; break;
                case 'E': extended = true; break;
                case 'w': word = true; break;
                default: return 2;
                }
            }
        } else if (!pattern) {
            pattern = a;
        } else {
            return 2;  // file operands: not on this host
        }
    }
    if (!pattern) return 2;

    regex_t re;
    std::string expr = *pattern;
    // With -F, every ERE special character is escaped and extended syntax is forced, so "a.b"
    // becomes "a\.b" and matches only literally.
    if (fixed) {
        std::string quoted;
        for (char c : expr) {
            if (std::string_view(".[]\\*^$+?(){}|").find(c) != std::string_view::npos) quoted += '\\';
            quoted += c;
        }
        expr = quoted;
        extended = true;
    }
    // -w is built as a group that demands the line edge or a non-word character on each side of
    // the pattern, in ERE or BRE spelling to match the syntax chosen.
    if (word) expr = extended ? "(^|[^[:alnum:]_])(" + expr + ")($|[^[:alnum:]_])"
                              : "\\(^\\|[^[:alnum:]_]\\)\\(" + expr + "\\)\\($\\|[^[:alnum:]_]\\)";
    // REG_NOSUB is used because only whether a line matches is needed, not where.
    int flags = REG_NOSUB | (extended ? REG_EXTENDED : 0) | (ignore_case ? REG_ICASE : 0);
    if (regcomp(&re, expr.c_str(), flags) != 0) return 2;
    bool any = false;
    for (const std::string &line : split_lines(input)) {
        bool match = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
        // A line is printed when it matches without -v, or fails to match with -v. Each printed
        // line gets a newline even when the input's last line had none.
        if (match != invert) {
            output += line + "\n";
            any = true;
        }
    }
    regfree(&re);
    return any ? 0 : 1;
}

}  // namespace

std::string esxcli_nic_list(Host &host) {
    std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
    std::vector<NicRow> rows;
    for (const Card &card : host.scenario().cards) {
        if (!driver_present(host, card)) continue;
        for (const Function &fn : card.functions)
            if (fn.listed && !fn.interface.empty()) rows.push_back(nic_row(card, fn));
    }
    // Rows follow interface order, not the order of cards in the scenario.
    std::sort(rows.begin(), rows.end(), interface_order);

    NicRow head{"Name", "PCI Device", "Driver", "Admin Status", "Link Status", "Speed", "Duplex",
                "MAC Address", "MTU", "Description"};
    using Field = std::string NicRow::*;
    // The member-pointer table lets width measuring and line printing walk the columns in heading
    // order.
    const Field fields[] = {&NicRow::name, &NicRow::pci,    &NicRow::driver, &NicRow::admin, &NicRow::link,
                            &NicRow::speed, &NicRow::duplex, &NicRow::mac,    &NicRow::mtu,   &NicRow::description};
    size_t widths[std::size(fields)];
    for (size_t k = 0; k < std::size(fields); ++k) {
        // Each column is as wide as its longest value, heading included.
        widths[k] = (head.*fields[k]).size();
        for (const NicRow &r : rows) widths[k] = std::max(widths[k], (r.*fields[k]).size());
    }
    auto line = [&](const NicRow &r) {
        std::string out;
        for (size_t k = 0; k < std::size(fields); ++k) {
            const std::string &v = r.*fields[k];
            bool last = k + 1 == std::size(fields);
            out += v;
            // Every column but the last is padded to its width plus two spaces, so lines have no
            // trailing blanks. A "Name" heading over "vmnic0" gets 4 spaces.
            if (!last) out += std::string(widths[k] - v.size() + 2, ' ');
        }
        return out + "\n";
    };
    std::string text = line(head);
    // The rule under the heading is one run of dashes per column, each as wide as that column,
    // separated by two spaces.
    for (size_t k = 0; k < std::size(fields); ++k) {
        text += std::string(widths[k], '-');
        text += k + 1 == std::size(fields) ? "\n" : "  ";
    }
    for (const NicRow &r : rows) text += line(r);
    return text;
}

// The whole line is parsed and checked before any stage runs. Each stage's output then becomes the
// next stage's input, and only the last stage's exit code reaches wait_status.
bool run_host_command(Host &host, const std::string &command, std::string &output, int &wait_status,
                      uint64_t &noise_seed) {
    output.clear();
    std::optional<std::vector<std::vector<std::string>>> stages = parse_pipeline(command);
    // An open quote exits 2 with no output. This still returns true, because the shell itself ran.
    if (!stages) {
        wait_status = exit_status(2);  // sh: unterminated quoted string
        return true;
    }
    for (const auto &stage : *stages) {
        if (stage.empty()) {
            wait_status = exit_status(2);  // sh: syntax error near '|': nothing runs
            return true;
        }
    }
    std::string text;
    int code = 0;
    // An esxcli stage ignores its input. A grep in first place reads empty text.
    for (const std::vector<std::string> &args : *stages) {
        std::string out;
        if (args[0] == "esxcli") {
            Host::FaultQuery q;
            q.op = legacy_op::kEsxcli;
            // A fault is asked for once per esxcli stage, before the arguments are checked.
            std::optional<Fault> f = host.take_fault(q);
            // Fail returns at once. output is already empty and wait_status keeps its old value.
            if (f && f->effect == FaultEffect::Fail) return false;
            std::vector<std::string> want{"esxcli", "network", "nic", "list"};
            if (f && f->effect == FaultEffect::Missing) {
                code = 127;
            } else if (f && f->effect == FaultEffect::Status) {
                // Uses the low byte of the fault's status, but 0 becomes 1, so a status fault
                // always fails: 0x100 gives 1 and 3 gives 3.
                code = f->status & 0xFF ? f->status & 0xFF : 1;
            } else if (args != want) {
                out = "Error: Unknown command or namespace";
                for (size_t k = 1; k < args.size(); ++k) out += " " + args[k];
                out += "\n";
                code = 1;
            } else {
                out = esxcli_nic_list(host);
                code = 0;
                // Any other fault effect alters the finished listing's bytes. noise_seed is
                // post-incremented, so the next fault gets a fresh seed.
                if (f) {
                    std::vector<uint8_t> bytes(out.begin(), out.end());
                    apply_reply_fault(*f, bytes, noise_seed++);
                    out.assign(bytes.begin(), bytes.end());
                }
            }
        } else if (args[0] == "grep") {
            code = grep_stage(args, text, out);
        } else {
            // An unknown command prints nothing, so the stage after it reads empty text.
            code = 127;  // sh: not found
        }
        text = out;
    }
    output = text;
    wait_status = exit_status(code);
    return true;
}

}  // namespace hostsim
