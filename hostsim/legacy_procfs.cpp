// The legacy drivers' procfs trees and device nodes as files under the root.
#include "hostsim/legacy_procfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "hostsim/legacy_drivers.h"

namespace hostsim {

namespace {

namespace fs = std::filesystem;

// One number file of a function's "info" directory. Most are decimal; the
// addresses and feature flags are printed in hexadecimal, as the drivers do,
// which the agent's automatic-base parse accepts.
enum class Base { Dec, Hex12, Hex4 };
// Each table row pairs a file name with a captureless lambda, which converts to this plain
// function pointer, and the value is picked from either the port's data or the counters.
struct NumberFile {
    const char *name;
    uint64_t (*value)(const PortData &, const PortCounters &);
    Base base;
};

// Port files first, in the order the agent reads them, then function files.
constexpr std::array<NumberFile, 30> kNumberFiles{{
    {"portspeed", [](const PortData &p, const PortCounters &) -> uint64_t { return p.portspeed; }, Base::Dec},
    {"wqlflag", [](const PortData &p, const PortCounters &) -> uint64_t { return p.wqlflag; }, Base::Dec},
    {"xflowctl", [](const PortData &p, const PortCounters &) -> uint64_t { return p.xflowctl; }, Base::Dec},
    {"rxdrops", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxdrops; }, Base::Dec},
    {"rxerrors", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxerrors; }, Base::Dec},
    {"rxupacks", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxupacks; }, Base::Dec},
    {"rxmpacks", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxmpacks; }, Base::Dec},
    {"rxbpacks", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxbpacks; }, Base::Dec},
    {"txupacks", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txupacks; }, Base::Dec},
    {"txmpacks", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txmpacks; }, Base::Dec},
    {"txbpacks", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txbpacks; }, Base::Dec},
    {"txerrors", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txerrors; }, Base::Dec},
    {"txdrops", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txdrops; }, Base::Dec},
    {"rxframes", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxframes; }, Base::Dec},
    {"rxbytes", [](const PortData &, const PortCounters &c) -> uint64_t { return c.rxbytes; }, Base::Dec},
    {"txframes", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txframes; }, Base::Dec},
    {"txbytes", [](const PortData &, const PortCounters &c) -> uint64_t { return c.txbytes; }, Base::Dec},
    {"linkstat", [](const PortData &p, const PortCounters &) -> uint64_t { return p.linkstat; }, Base::Dec},
    {"macburn", [](const PortData &p, const PortCounters &) -> uint64_t { return p.macburn; }, Base::Hex12},
    {"macadmn", [](const PortData &p, const PortCounters &) -> uint64_t { return p.macadmn; }, Base::Hex12},
    {"maclla1", [](const PortData &p, const PortCounters &) -> uint64_t { return p.maclla1; }, Base::Hex12},
    {"maclla2", [](const PortData &p, const PortCounters &) -> uint64_t { return p.maclla2; }, Base::Hex12},
    {"mtusize", [](const PortData &p, const PortCounters &) -> uint64_t { return p.mtusize; }, Base::Dec},
    {"featflag", [](const PortData &p, const PortCounters &) -> uint64_t { return p.featflag; }, Base::Hex4},
    {"lsominct", [](const PortData &p, const PortCounters &) -> uint64_t { return p.lsominct; }, Base::Dec},
    {"prommode", [](const PortData &p, const PortCounters &) -> uint64_t { return p.prommode; }, Base::Dec},
    {"txdscqsz", [](const PortData &p, const PortCounters &) -> uint64_t { return p.txdscqsz; }, Base::Dec},
    {"rxdscqsz", [](const PortData &p, const PortCounters &) -> uint64_t { return p.rxdscqsz; }, Base::Dec},
    {"iovotype", [](const PortData &p, const PortCounters &) -> uint64_t { return p.iovotype; }, Base::Dec},
    {"funcnbr", [](const PortData &p, const PortCounters &) -> uint64_t { return p.funcnbr; }, Base::Dec},
}};

// Every number ends in a newline. Hex12 pads to at least twelve hex digits, so 0x1b21aabbcc prints
// as "0x001b21aabbcc\n". Larger values print in full rather than being cut. The 32-byte buffer
// holds the longest output, 20 decimal digits plus the newline.
std::string number_text(uint64_t value, Base base) {
    char text[32];
    unsigned long long v = value;
    switch (base) {
    case Base::Hex12: snprintf(text, sizeof text, "0x%012llx\n", v); break;
    case Base::Hex4: snprintf(text, sizeof text, "0x%04llx\n", v); break;
    case Base::Dec: snprintf(text, sizeof text, "%llu\n", v); break;
    }
    return text;
}

// Sensor values are plain ints, so a negative temperature of -5 reads "-5\n".
std::string int_text(int value) { return std::to_string(value) + "\n"; }

// The driver, bus, device and function are stamped on every entry so that tree_fault_query can
// match faults against them later.
TreeEntry dir_entry(const Card &card, int function) {
    TreeEntry e;
    e.directory = true;
    e.driver = card.driver;
    e.bus = card.bus;
    e.device = card.device;
    e.function = function;
    return e;
}

TreeEntry file_entry(const Card &card, int function, std::string content) {
    TreeEntry e = dir_entry(card, function);
    e.directory = false;
    e.content = std::move(content);
    return e;
}

// The "info" directory of one function and everything in it.
void add_function_dir(Host &host, Tree &tree, int ci, int fi) {
    // ci and fi must be valid indices; legacy_tree only calls this after legacy_serves has checked
    // both ranges.
    const Card &card = host.scenario().cards[static_cast<size_t>(ci)];
    const Function &fn = card.functions[static_cast<size_t>(fi)];
    // The directory is named by the function's own number (fn.number), not by its position fi in
    // the card's list.
    std::string dev = kProcDriverDir + card.driver + "/" + pci_address_text(card.bus, card.device, fn.number);
    std::string info = dev + "/info";
    tree[dev] = dir_entry(card, fn.number);
    tree[info] = dir_entry(card, fn.number);

    // The card's sensors belong to the card: every function shows them.
    for (const Sensor &s : card.sensors) {
        // A sensor marked absent, or one whose index is not below kSensorsPerCard, gets no
        // sensor_<index> directory at all.
        if (!s.present || s.index >= kSensorsPerCard) continue;
        std::string sd = info + "/sensor_" + std::to_string(s.index);
        tree[sd] = dir_entry(card, fn.number);
        tree[sd + "/temp"] = file_entry(card, fn.number, int_text(s.temp));
        tree[sd + "/location"] = file_entry(card, fn.number, int_text(s.location));
        tree[sd + "/maxopthresh"] = file_entry(card, fn.number, int_text(s.maxop));
        tree[sd + "/cautionthresh"] = file_entry(card, fn.number, int_text(s.caution));
    }

    // Counters are taken once here, so every counter file in one render comes from the same
    // moment.
    PortCounters counters = host.counters_now(ci, fi);
    for (const NumberFile &nf : kNumberFiles)
        tree[info + "/" + nf.name] =
            file_entry(card, fn.number, number_text(nf.value(fn.port_data, counters), nf.base));
    // Raw version text, no line end: the agent copies the bytes as they are.
    tree[info + "/funcvers"] = file_entry(card, fn.number, fn.port_data.funcvers);
}

// The node directory itself is stored without its trailing slash, so it fails this test and is
// treated as a plain file path by tree_fault_query.
bool is_node(const std::string &path) { return path.rfind(kDeviceNodeDir, 0) == 0 && path.size() > strlen(kDeviceNodeDir); }

// The '/' test keeps sibling names apart: "/proc/driver/olk2" is not under "/proc/driver/olk".
bool under(const std::string &path, const std::string &dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// A file's content after a Garbage or Short fault.
void fault_content(const Fault &f, std::string &content, uint64_t seed) {
    // Garbage with data swaps the whole content for the data as given, so its length follows the
    // data. apply_reply_fault would instead repeat the data over the old length.
    if (f.effect == FaultEffect::Garbage && !f.data.empty()) {
        content = f.data;
        return;
    }
    std::vector<uint8_t> bytes(content.begin(), content.end());
    // Short content is zero-padded to 8 bytes first, so a Garbage fault on "5\n" yields 8 noise
    // bytes instead of 2. A Short fault only truncates, to the fault's length.
    if (f.effect == FaultEffect::Garbage && bytes.size() < 8) bytes.resize(8);
    apply_reply_fault(f, bytes, seed);
    content.assign(bytes.begin(), bytes.end());
}

}  // namespace

// Builds the full tree from the scenario under the state lock. A driver's root directory appears
// only while that driver is loaded, and the node directory is always present, even with no nodes
// in it.
Tree legacy_tree(Host &host) {
    std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
    Tree tree;
    const Scenario &s = host.scenario();
    for (const char *driver : {"varne", "olk"}) {
        if (!host.driver_loaded(driver)) continue;
        TreeEntry e;
        e.directory = true;
        e.driver = driver;
        tree[std::string(kProcDriverDir) + driver] = e;
    }
    TreeEntry nodes;
    nodes.directory = true;
    // The trailing slash of kDeviceNodeDir is dropped, so the key is "/dev/char/vmkdriver".
    tree[std::string(kDeviceNodeDir, strlen(kDeviceNodeDir) - 1)] = nodes;

    for (size_t ci = 0; ci < s.cards.size(); ++ci) {
        const Card &card = s.cards[ci];
        for (size_t fi = 0; fi < card.functions.size(); ++fi) {
            const Function &fn = card.functions[fi];
            int c = static_cast<int>(ci), f = static_cast<int>(fi);
            // legacy_serves takes the same recursive mutex again, which is allowed while this
            // thread already holds it.
            bool legacy = legacy_serves(host, c, f);
            if (legacy) add_function_dir(host, tree, c, f);
            // Another maker's driver has a node of its own; a native driver
            // has none.
            bool other = card.driver_kind == DriverKind::None && !card.driver.empty() && fn.listed;
            // A function without an interface name gets no node even when it is served. Node files
            // are always empty.
            if ((legacy || other) && !fn.interface.empty())
                tree[kDeviceNodeDir + fn.interface] = file_entry(card, fn.number, "");
        }
    }
    return tree;
}

// Only the op tells nodes from files. The rest identifies the entry so that a fault can be
// narrowed by driver, address or path.
Host::FaultQuery tree_fault_query(const std::string &path, const TreeEntry &e) {
    Host::FaultQuery q;
    q.op = is_node(path) ? legacy_op::kNode : legacy_op::kFile;
    q.driver = e.driver;
    q.bus = e.bus;
    q.device = e.device;
    q.function = e.function;
    q.path = path;
    return q;
}

// A path found in reads replays the outcome recorded at its last open, where an empty optional
// means no fault. Every other path only peeks, so a render never uses up a fault's hits.
std::set<std::string> apply_tree_faults(Host &host, Tree &tree, uint64_t &noise_seed, const TreeReads &reads) {
    std::set<std::string> stale;
    std::string removed;  // last directory taken away
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string &path = it->first;
        TreeEntry &e = it->second;
        // Descendants follow their directory in the sorted walk, so entries below the last removed
        // directory are dropped as they are reached.
        if (!removed.empty() && under(path, removed)) {
            it = tree.erase(it);
            continue;
        }
        bool node = is_node(path);
        auto read = reads.find(path);
        std::optional<Fault> f = read != reads.end() ? read->second : host.peek_fault(tree_fault_query(path, e));
        if (f && (f->effect == FaultEffect::Fail || f->effect == FaultEffect::Missing)) {
            if (e.directory) removed = path;
            it = tree.erase(it);
            continue;
        }
        // Garbage on a node does not change any content. Instead it puts the path in the returned
        // stale set, and the ioctl side then answers nothing for it.
        if (f && node && f->effect == FaultEffect::Garbage)
            stale.insert(path);
        else if (f && !e.directory && (f->effect == FaultEffect::Garbage || f->effect == FaultEffect::Short))
            fault_content(*f, e.content, noise_seed++);
        ++it;
    }
    return stale;
}

// Collects the opened path and every ancestor present in the tree, deepest first. For
// "/proc/driver/olk/X/info/temp" the walk stops after "/proc", whose resize leaves an empty
// string. Returns false when none of them is in the tree, so the open is not counted.
bool count_tree_read(Host &host, const Tree &tree, const std::string &path, TreeReads &reads) {
    std::vector<std::string> chain;
    for (std::string p = path; !p.empty();) {
        if (tree.count(p) != 0) chain.push_back(p);
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) break;
        p.resize(slash);
    }
    if (chain.empty()) return false;
    // Stale outcomes from earlier opens along this chain are cleared before new ones are recorded.
    for (const std::string &p : chain) reads.erase(p);
    // Faults are taken, each counting a hit, from the deepest entry up, and the walk stops at the
    // first hit. Entries passed before it record "no fault", and those above it are left to peeks.
    for (const std::string &p : chain) {
        std::optional<Fault> f = host.take_fault(tree_fault_query(p, tree.at(p)));
        reads[p] = f;
        if (f) break;
    }
    return true;
}

namespace {

// A file that exists is replaced through a rename, so that a reader sees
// the old or the new content, never half; a new one is written in place.
bool write_file_content(const std::string &local, const std::string &content, bool replace, std::string &error) {
    fs::path p(local);
    // The temporary ".#<name>" sits in the same directory, so the rename stays within one
    // filesystem.
    std::string tmp = replace ? (p.parent_path() / (".#" + p.filename().string())).string() : local;
    // procfs files are read-only, as the drivers' real files; device nodes
    // open read-write.
    const mode_t mode = local.find("/proc/") != std::string::npos ? 0444 : 0644;
    // O_TRUNC overwrites a temporary left behind by an earlier failed write.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot write " + local + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A write interrupted by a signal is retried. A write that returns 0 is treated as a
        // failure, because the loop could never finish.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + local + ": " + strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (replace && ::rename(tmp.c_str(), local.c_str()) != 0) {
        error = "cannot write " + local + ": " + strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// An absolute path of plain names: nothing in it leads out of the root,
// whatever names a running host was given.
bool plain_path(const std::string &path) {
    // Rejects empty parts as well, so "/a//b" and the trailing slash in "/a/" both fail, as do
    // "/a/../b" and any embedded NUL.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

// Brings the files under root_ in line with tree by diffing against written_, the tree as of the
// last sync. Only the first error is reported, but the pass keeps going.
bool TreeWriter::sync(const Tree &tree, std::string &error) {
    bool ok = true;
    auto fail = [&](const std::string &text) {
        if (ok) error = text;
        ok = false;
    };
    std::error_code ec;
    std::set<std::string> failed;
    if (first_) {
        // A reused root may hold an earlier run's tree: start clean.
        for (const char *dir : {"/proc/driver/varne", "/proc/driver/olk", "/dev/char/vmkdriver"})
            fs::remove_all(root_ + dir, ec);
        // The clean start runs only on the first sync of this writer.
        first_ = false;
    }
    // What went away, deepest first.
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
        auto now = tree.find(it->first);
        // An entry that still exists as the same kind stays. One that vanished, or turned from
        // file to directory or back, is removed whole.
        if (now != tree.end() && now->second.directory == it->second.directory) continue;
        fs::remove_all(root_ + it->first, ec);
        if (ec) fail("cannot remove " + root_ + it->first + ": " + ec.message());
    }
    for (const auto &[path, entry] : tree) {
        if (!plain_path(path)) {
            // Never written, so never in written_ either: a removal of it
            // would reach outside the root just the same.
            fail("refusing to write " + root_ + path + ": it would lie outside the host's root");
            failed.insert(path);
            continue;
        }
        auto before = written_.find(path);
        bool same_kind = before != written_.end() && before->second.directory == entry.directory;
        std::string local = root_ + path;
        if (entry.directory) {
            // An existing directory is left as is, so files under it are not touched.
            if (same_kind) continue;
            fs::create_directories(local, ec);
            if (ec) fail("cannot create " + local + ": " + ec.message());
            continue;
        }
        // An unchanged file is not rewritten.
        if (same_kind && before->second.content == entry.content) continue;
        // Directories of the tree come before what they hold (sorted paths).
        std::string parent = path.substr(0, path.rfind('/'));
        // A parent that is not itself a tree entry, such as "/proc/driver", is created here.
        if (tree.count(parent) == 0) fs::create_directories(fs::path(local).parent_path(), ec);
        std::string why;
        // same_kind chooses the rename path for files that already exist.
        if (!write_file_content(local, entry.content, same_kind, why)) {
            fail(why);
            failed.insert(path);
        }
    }
    // What could not be written is tried again at the next sync.
    written_ = tree;
    for (const std::string &path : failed) written_.erase(path);
    return ok;
}

}  // namespace hostsim
