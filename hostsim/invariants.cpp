/*
 * Collects what the host feeds in during one run and turns it into an InvariantReport. start()
 * resets every count and works out, from the layout and the scenario's cards, which byte ranges
 * belong to the agent. agent_read and agent_write then track two things: per OCBB instance,
 * whether a grant and a window are in effect; per page read natively, the bytes the agent last
 * saw, so a page write splits into bytes it changes and bytes it only puts back. Hooks add
 * violations directly, and an inotify watch over the mirrored /proc tree catches file writes.
 * report() copies the counts, and when final adds a case for every window still held.
 */
#include "hostsim/invariants.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common_api/orvek_ids.h"
#include "hostsim/host_state.h"
#include "hostsim/region_decoder.h"

namespace hostsim {

namespace {

// Enough to diagnose; a run that breaks a rule thousands of times would
// otherwise hold thousands of strings.
constexpr size_t kMaxExamples = 4;

// Formats the host time as whole seconds (division by kNsPerSecond) and three digits of
// milliseconds (the remainder over 1000000), ending in ": " so the detail can follow directly.
std::string at_time(int64_t now_ns) {
    char t[48];
    snprintf(t, sizeof t, "at %lld.%03llds: ", static_cast<long long>(now_ns / kNsPerSecond),
             static_cast<long long>(now_ns % kNsPerSecond / 1000000));
    return t;
}

std::string hex(uint64_t v) {
    char t[24];
    snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

// A little-endian 32-bit word of simulated memory. An unreadable word comes back as 0, the same
// value the grant checks look for.
uint32_t word_at(const PhysMemory &memory, uint64_t address) {
    uint8_t b[4] = {};
    if (!memory.read(address, b, sizeof b)) return 0;
    return static_cast<uint32_t>(get_le(b, 4));
}

}  // namespace

// Phrases shown in the text table. The fallback after the switch is reached only for a value
// outside the enumerators.
const char *invariant_name(Invariant rule) {
    switch (rule) {
        case Invariant::OwnBytes: return "agent writes only its own bytes";
        case Invariant::RecordsInWindow: return "records written only inside a granted window";
        case Invariant::WindowsClosed: return "every window opened is closed";
        case Invariant::HandlesOnce: return "every driver-management handle destroyed once";
        case Invariant::NoRequestAfterCleanup: return "no request after the clean-up returned";
        case Invariant::WellFormedRequests: return "driver requests well formed";
        case Invariant::NodeModes: return "device nodes opened with the interface's mode";
        case Invariant::ReadOnlyFiles: return "procfs files and PCI headers not written";
    }
    return "?";
}

// Keys for the JSON output, one per enumerator, with the same fallback as invariant_name.
const char *invariant_key(Invariant rule) {
    switch (rule) {
        case Invariant::OwnBytes: return "own_bytes";
        case Invariant::RecordsInWindow: return "records_in_window";
        case Invariant::WindowsClosed: return "windows_closed";
        case Invariant::HandlesOnce: return "handles_once";
        case Invariant::NoRequestAfterCleanup: return "no_request_after_cleanup";
        case Invariant::WellFormedRequests: return "well_formed_requests";
        case Invariant::NodeModes: return "node_modes";
        case Invariant::ReadOnlyFiles: return "read_only_files";
    }
    return "?";
}

// True only when every rule has a zero count. Lost write-backs are measured, not rules, so they
// never make a report fail.
bool InvariantReport::ok() const {
    for (const auto &r : results)
        if (r.violations != 0) return false;
    return true;
}

std::string InvariantReport::text() const {
    std::string out;
    for (const auto &r : results) {
        out += "  ";
        out += invariant_name(r.rule);
        if (r.violations == 0) {
            out += ": ok\n";
            continue;
        }
        // Singular or plural by the count: 1 gives "BROKEN 1 time", 3 gives "BROKEN 3 times". The
        // stored examples follow, indented one level deeper.
        out += ": BROKEN " + std::to_string(r.violations) + " time" + (r.violations == 1 ? "" : "s") + "\n";
        for (const auto &e : r.examples) out += "    " + e + "\n";
    }
    out += "  native page write-backs over another writer's change: " + std::to_string(lost_writeback_pages) +
           " page" + (lost_writeback_pages == 1 ? "" : "s") + ", " + std::to_string(lost_writebacks) + " byte" +
           (lost_writebacks == 1 ? "" : "s") + "\n";
    return out;
}

InvariantChecker::InvariantChecker() {
    // results_ is indexed by the enum's value, so violation() and report() can cast a rule
    // straight to an index; this relies on the enumerators running 0 to kInvariantCount-1 in
    // order.
    for (size_t i = 0; i < kInvariantCount; ++i) results_[i].rule = static_cast<Invariant>(i);
}

InvariantChecker::~InvariantChecker() {
    if (inotify_fd_ >= 0) close(inotify_fd_);
}

void InvariantChecker::watch_files(const std::string &root) {
    // A second call replaces the first watch completely: the old descriptor and its watch map are
    // dropped before root_ changes.
    if (inotify_fd_ >= 0) close(inotify_fd_);
    watched_dirs_.clear();
    root_ = root;
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // If inotify cannot be set up, inotify_fd_ stays negative and drain_files does nothing, so
    // file writes simply go unchecked.
    if (inotify_fd_ < 0) return;
    watch_dir("/proc");
}

void InvariantChecker::watch_dir(const std::string &relative) {
    const std::string local = root_ + relative;
    // Watches are added only on directories. Every file inside one is reported through its
    // directory's watch, and the event names the file.
    int wd = inotify_add_watch(inotify_fd_, local.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) return;
    watched_dirs_[wd] = relative;
    std::error_code ec;
    // Recurses into subdirectories, but not through symlinks. The error_code forms keep an
    // unreadable entry from throwing; it is just left unwatched.
    for (const auto &entry : std::filesystem::directory_iterator(local, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            watch_dir(relative + "/" + entry.path().filename().string());
}

// Reads every queued event without blocking. With `count` false the queue is emptied without
// counting, so the host's own rewrites can be flushed after it makes them.
void InvariantChecker::drain_files(bool count, int64_t now_ns) {
    if (inotify_fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(inotify_fd_, buf, sizeof buf);
        // The descriptor is non-blocking, so an empty queue ends the drain with a failed read
        // rather than a wait.
        if (n <= 0) return;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            // Events have variable length: a fixed header followed by `len` bytes of name, so the
            // next event starts past both.
            p += sizeof(inotify_event) + ev->len;
            auto dir = watched_dirs_.find(ev->wd);
            // An event with no name is about the watched directory itself. A watch descriptor not
            // in the map is ignored.
            if (dir == watched_dirs_.end() || ev->len == 0) continue;
            const std::string name = ev->name;
            const std::string path = dir->second + "/" + name;
            // A directory created or moved in under /proc gets its own watch at once, so writes to
            // files made inside it later are still seen.
            if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
                watch_dir(path);
                continue;
            }
            // The host's own rewrites go through a temporary name.
            if (!(ev->mask & IN_MODIFY) || name.rfind(".#", 0) == 0 || !count) continue;
            violation(Invariant::ReadOnlyFiles, now_ns, path + " written");
        }
    }
}

void InvariantChecker::start(const RegionLayout &layout, const Scenario &scenario) {
    sensor_arrays_.clear();
    instances_.clear();
    seen_pages_.clear();
    node_uses_.clear();
    for (auto &r : results_) {
        r.violations = 0;
        r.examples.clear();
    }
    lost_writebacks_ = 0;
    lost_writeback_pages_ = 0;
    cleaned_up_ = false;
    layout_ = layout;
    // Only the region addresses are needed to judge and describe writes, so the SMBIOS image is
    // not kept.
    layout_.smbios.clear();

    // A card is the agent's when its index is in range and its vendor is ORVEK_PCI_VENDOR_ID. A
    // negative or too-large index counts as someone else's card.
    auto ours = [&scenario](int card) {
        return card >= 0 && static_cast<size_t>(card) < scenario.cards.size() &&
               scenario.cards[static_cast<size_t>(card)].vendor_id == ORVEK_PCI_VENDOR_ID;
    };
    if (layout.ocsd_present)
        for (size_t i = 0; i < layout.ocsd_cards.size(); ++i) {
            if (!ours(layout.ocsd_cards[i])) continue;
            // The agent owns only the sensor-array part of its card's OCSD element. The rest of
            // the element, before kOcsdSensorArrayOffset, is foreign.
            uint64_t begin = layout.ocsd_array + region::kOcsdElementSize * i + region::kOcsdSensorArrayOffset;
            sensor_arrays_.emplace_back(begin, begin + region::kOcsdSensorSize * region::kSensorsPerCard);
        }
    if (layout.ocbb_present)
        for (size_t i = 0; i < layout.ocbb_cards.size(); ++i) {
            // Every OCBB instance is recorded, even for other makers' cards (card false), so
            // describe() can name the slot a stray write hit.
            Instance inst;
            inst.card = ours(layout.ocbb_cards[i]);
            inst.slot = static_cast<unsigned>(i);
            inst.base = layout.ocbb_buffer + uint64_t{layout.ocbb_instance_size} * i;
            // The end is at least kRbafOffset past the base, even when the layout gives a smaller
            // instance size.
            inst.end = inst.base + std::max<uint64_t>(layout.ocbb_instance_size, region::kRbafOffset);
            instances_.push_back(inst);
        }
}

// Sensor arrays are tested first. *instance is set only when the address falls in one of the
// agent's instances, and only Records and Access results use it.
InvariantChecker::Owner InvariantChecker::owner_of(uint64_t address, size_t *instance) const {
    for (const auto &[begin, end] : sensor_arrays_)
        if (address >= begin && address < end) return Owner::Sensors;
    for (size_t i = 0; i < instances_.size(); ++i) {
        const Instance &inst = instances_[i];
        if (!inst.card || address < inst.base || address >= inst.end) continue;
        *instance = i;
        const uint64_t off = address - inst.base;
        if (off >= region::kDataAccessOffset && off < region::kDataAccessOffset + 4) return Owner::Access;
        if (off >= region::kRbafOffset) return Owner::Records;
        // Bytes of the agent's own instance before the RBAF, other than the DataAccess word, still
        // belong to the card, not the agent.
        return Owner::Foreign;
    }
    return Owner::Foreign;
}

std::string InvariantChecker::describe(uint64_t address) const {
    const RegionLayout &l = layout_;
    // Tests `address - begin < size` rather than `address < begin + size`, so a range near the top
    // of the address space cannot wrap.
    auto in = [address](uint64_t begin, uint64_t size) { return address >= begin && address - begin < size; };
    if (l.ocsd_present && in(l.ocsd_header, region::kHeaderSize)) return "the OCSD header";
    if (l.ocbb_present && in(l.ocbb_header, region::kHeaderSize)) return "the OCBB header";
    if (l.ocsd_present && in(l.ocsd_array, uint64_t{region::kOcsdElementSize} * l.ocsd_cards.size())) {
        uint64_t off = address - l.ocsd_array;
        // The element number comes from the offset in the array. An offset within an element below
        // kOcsdSensorArrayOffset lands on the card's own fields; at or above it, on another
        // maker's sensors, since the agent's own arrays never reach here as foreign.
        return "OCSD element " + std::to_string(off / region::kOcsdElementSize) +
               (off % region::kOcsdElementSize < region::kOcsdSensorArrayOffset ? " (option-card fields)"
                                                                                 : " (another maker's card)");
    }
    for (const Instance &inst : instances_)
        if (address >= inst.base && address < inst.end)
            return "OCBB instance " + std::to_string(inst.slot) +
                   (inst.card ? " (option-card fields)" : " (another maker's card)");
    return "memory outside the regions";
}

void InvariantChecker::violation(Invariant rule, int64_t now_ns, const std::string &detail) {
    InvariantResult &r = results_[static_cast<size_t>(rule)];
    r.violations++;
    // Every break is counted, but only the first kMaxExamples are kept as text.
    if (r.examples.size() < kMaxExamples) r.examples.push_back(at_time(now_ns) + detail);
}

void InvariantChecker::agent_read(const PhysMemory &memory, uint64_t address, size_t length, bool page,
                                  int64_t now_ns) {
    // Only a whole, page-aligned native read leaves a snapshot. If the memory read fails, the
    // entry is removed so a later page write is not judged against bytes that were never read.
    if (page && length == kPageSize && address % kPageSize == 0) {
        std::vector<uint8_t> &seen = seen_pages_[address];
        seen.resize(kPageSize);
        if (!memory.read(address, seen.data(), kPageSize)) seen_pages_.erase(address);
    }
    for (Instance &inst : instances_) {
        const uint64_t word = inst.base + region::kDataAccessOffset;
        // The read must cover all four bytes of the word: with length >= 4 tested first, `word -
        // address > length - 4` cannot wrap. Example: a read 4 bytes before the word, 8 long,
        // gives 4 > 4, false, so it counts. The word must still read 0 after the read.
        if (!inst.card || address > word || length < 4 || word - address > length - 4 || word_at(memory, word) != 0)
            continue;
        // Any covering read that found 0 grants access. Only a 4-byte read of the word alone also
        // starts the held window.
        inst.granted = true;
        // A read of the word alone is an acquire: it opens the window.
        if (length == 4 && !inst.held) {
            inst.held = true;
            inst.held_since_ns = now_ns;
        }
    }
}

void InvariantChecker::agent_write(const PhysMemory &memory, uint64_t address, const uint8_t *data, size_t length,
                                   bool page, int64_t now_ns) {
    const std::vector<uint8_t> *seen = nullptr;
    if (page) {
        auto it = seen_pages_.find(address);
        // A page write has something to compare against only when it covers a whole page that was
        // read natively. Otherwise each byte is compared with memory as it stands now.
        if (it != seen_pages_.end() && length == kPageSize) seen = &it->second;
    }
    std::optional<uint64_t> foreign, outside;
    std::vector<size_t> opened;
    uint64_t lost = 0;
    // Memory as it stands before the write, read once.
    std::vector<uint8_t> current;
    if (page) {
        current.resize(length);
        // An unreadable page counts as zeros, so bytes the agent writes as non-zero are still
        // judged.
        if (!memory.read(address, current.data(), length)) std::fill(current.begin(), current.end(), 0);
    }
    for (size_t k = 0; k < length; ++k) {
        const uint64_t a = address + k;
        if (page) {
            const uint8_t now = current[k];
            // Without a snapshot, `before` equals `now`: bytes that leave memory as it is are
            // skipped, and any lost count stays 0.
            const uint8_t before = seen ? (*seen)[k] : now;
            if (data[k] == before) {
                // Put back: harmless unless someone changed it since the read.
                if (now != before) ++lost;
                continue;
            }
        }
        size_t inst = 0;
        switch (owner_of(a, &inst)) {
            case Owner::Foreign:
                if (!foreign) foreign = a;
                break;
            case Owner::Records:
                // Record bytes break the rule only when the agent holds no grant and the word is
                // not 0 at write time. A revoke after a grant is not held against it, as the agent
                // cannot see one without reading again.
                if (!instances_[inst].granted &&
                    word_at(memory, instances_[inst].base + region::kDataAccessOffset) != 0) {
                    if (!outside) outside = a;
                } else if (!instances_[inst].held) {
                    // The first record write inside a window opens one. Windows are marked only
                    // after the loop; repeats in `opened` are harmless.
                    opened.push_back(inst);
                }
                break;
            case Owner::Sensors:
            case Owner::Access:
                break;
        }
    }
    const char *how = page ? "native page write" : "legacy write";
    // Only the first foreign byte of a write is reported, with the whole write's range for
    // context. Example: a 16-byte write starting at a card field gives one OwnBytes case, not
    // sixteen.
    if (foreign)
        violation(Invariant::OwnBytes, now_ns,
                  std::string(how) + " of " + hex(address) + "+" + std::to_string(length) + " changes " +
                      hex(*foreign) + " in " + describe(*foreign));
    if (outside) {
        const Instance *inst = nullptr;
        // Finds the instance containing the first out-of-window byte again, for its slot, offset
        // and current DataAccess value. The fallbacks to 0 apply only if none contains it.
        for (const Instance &i : instances_)
            if (*outside >= i.base && *outside < i.end) inst = &i;
        violation(Invariant::RecordsInWindow, now_ns,
                  std::string(how) + " changes instance " + std::to_string(inst ? inst->slot : 0) + " offset " +
                      hex(*outside - (inst ? inst->base : 0)) + " while DataAccess is " +
                      hex(inst ? word_at(memory, inst->base + region::kDataAccessOffset) : 0));
    }
    for (size_t i : opened) {
        instances_[i].held = true;
        instances_[i].held_since_ns = now_ns;
    }
    if (lost) {
        // Lost bytes add to the byte total; the page total rises by one per write that lost any.
        lost_writebacks_ += lost;
        lost_writeback_pages_++;
    }
    // Called last, after every check on this write, so the snapshots and the release state change
    // only once it has been judged.
    after_write(memory, address, data, length);
}

void InvariantChecker::after_write(const PhysMemory &memory, uint64_t address, const uint8_t *data,
                                   size_t length) {
    // What the agent wrote is what it would put back on a later page write.
    for (auto &[page, bytes] : seen_pages_) {
        // Copies the overlap of the written range with each snapshotted page. A later page write
        // that repeats these bytes is then a put-back, not a change.
        const uint64_t begin = std::max(page, address), end = std::min(page + kPageSize, address + length);
        for (uint64_t a = begin; a < end; ++a) bytes[a - page] = data[a - address];
    }
    // A release: the DataAccess word becomes 0xFFFFFFFF.
    for (Instance &inst : instances_) {
        const uint64_t word = inst.base + region::kDataAccessOffset;
        // Skips instances whose DataAccess word this write does not touch at all.
        if (!inst.card || address >= word + 4 || word >= address + length) continue;
        uint8_t b[4] = {};
        // agent_write runs before the write is carried out, so the word as it will be is built
        // from memory's current bytes, overlaid with the written ones. A partial write of the word
        // is judged on the result.
        memory.read(word, b, sizeof b);
        for (uint64_t a = word; a < word + 4; ++a)
            if (a >= address && a < address + length) b[a - word] = data[a - address];
        // Writing 0xFFFFFFFF ends both the grant and the window; a later record write needs a new
        // 0 read or finds the word 0.
        if (get_le(b, 4) == 0xFFFFFFFFu) inst.held = inst.granted = false;
    }
}

void InvariantChecker::request(const char *what, int64_t now_ns) {
    // Requests are counted against the rule only once cleanup_returned has been called. Before
    // that they leave no trace.
    if (cleaned_up_) violation(Invariant::NoRequestAfterCleanup, now_ns, std::string(what) + " after the clean-up");
}

void InvariantChecker::cleanup_returned(int64_t) { cleaned_up_ = true; }

void InvariantChecker::node_used(const NodeUse &use, int64_t now_ns) {
    // The interface's modes: the link status and PCI error requests on a
    // read-only descriptor, everything else read-write.
    const bool read_only = use.request == "private_link_status" || use.request == "private_pcie_error";
    const int want = read_only ? O_RDONLY : O_RDWR;
    // At most 4096 uses are kept for node_uses(). The mode check below still runs on every use.
    if (node_uses_.size() < 4096) node_uses_.push_back(use);
    // Any mode other than the wanted one breaks the rule, write-only included. The message gives
    // both the mode found and the mode wanted.
    if (use.access != want)
        violation(Invariant::NodeModes, now_ns,
                  use.request + " on " + use.path + " opened " +
                      (use.access == O_RDONLY ? "read-only" : use.access == O_WRONLY ? "write-only" : "read-write") +
                      ", not " + (read_only ? "read-only" : "read-write"));
}

InvariantReport InvariantChecker::report(bool final, int64_t now_ns) const {
    InvariantReport out;
    // The open-window cases go into this copy, not into results_, so calling report repeatedly
    // never adds them twice.
    out.results = results_;
    out.lost_writebacks = lost_writebacks_;
    out.lost_writeback_pages = lost_writeback_pages_;
    if (final)
        for (const Instance &inst : instances_) {
            // Each instance still held at the end is one WindowsClosed case, giving both the
            // report time and the time the window opened.
            if (!inst.held) continue;
            InvariantResult &r = out.results[static_cast<size_t>(Invariant::WindowsClosed)];
            r.violations++;
            if (r.examples.size() < kMaxExamples)
                r.examples.push_back(at_time(now_ns) + "the window on instance " + std::to_string(inst.slot) +
                                     " opened " + at_time(inst.held_since_ns) + "is still open");
        }
    return out;
}

}  // namespace hostsim
