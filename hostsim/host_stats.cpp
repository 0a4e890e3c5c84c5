// Counting the agent's host activity per job run (see host_stats.h).
#include "hostsim/host_stats.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "hostsim/host_model.h"
#include "hostsim/management_processor.h"
#include "hostsim/region_decoder.h"

namespace hostsim {

namespace {

// The kind given to the run before the first scheduler sleep; snapshot puts this entry ahead of
// all others, which otherwise follow the map's key order.
constexpr const char *kStartup = "start-up";
// Counts gathered while a window was held are added to the run again under this prefix when the
// window is released, e.g. "file.read" becomes "window.file.read".
constexpr const char *kWindowPrefix = "window.";

// CPU time of the calling thread only, in nanoseconds; returns 0 when the clock cannot be read.
int64_t thread_cpu_ns() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec;
}

// Bytes of [a, a+alen) that fall inside [begin, end). Example: a=0x1000, alen=0x20, begin=0x1010,
// end=0x2000 gives lo=0x1010, hi=0x1020, so 16. An absent region (begin=end=0) always yields 0.
uint64_t overlap(uint64_t a, size_t alen, uint64_t begin, uint64_t end) {
    uint64_t lo = std::max(a, begin);
    uint64_t hi = std::min(a + alen, end);
    return hi > lo ? hi - lo : 0;
}

}  // namespace

// Linear search that returns the first entry of that kind, or nullptr; snapshot produces one entry
// per kind.
const JobStats *RunStats::find(const std::string &kind) const {
    for (const auto &j : jobs)
        if (j.kind == kind) return &j;
    return nullptr;
}

StatsTracker::StatsTracker() = default;

// Closes the inotify descriptor only if start opened one.
StatsTracker::~StatsTracker() {
    if (inotify_fd_ >= 0) close(inotify_fd_);
}

// Resets every per-run field, so calling it again starts the counting over from nothing.
void StatsTracker::start(const std::string &root, const RegionLayout &layout,
                         const std::vector<std::string> &card_names, int64_t now_ns) {
    started_ = true;
    startup_done_ = false;
    root_ = root;
    run_ = Run{};
    done_.clear();
    denied_last_ = false;
    clock_since_denied_ = false;
    pending_ = PendingRead{};
    now_ns_ = now_ns;
    run_start_ns_ = now_ns;
    cpu_thread_ = 0;
    cpu_mark_ = 0;
    files_lost_ = false;
    host_writing_ = 0;

    words_.clear();
    slot_cards_.clear();
    ocsd_begin_ = ocsd_end_ = ocbb_begin_ = ocbb_end_ = 0;
    if (layout.ocbb_present) {
        uint32_t count = std::min(layout.ocbb_count, region::kMaxCards);
        for (uint32_t i = 0; i < count; ++i) {
            // Each slot's word sits at buffer + instance_size*i + kDataAccessOffset. With
            // instance_size 0x100, slot 2's word is at buffer + 0x200 + the offset.
            words_.push_back(layout.ocbb_buffer + uint64_t{layout.ocbb_instance_size} * i + region::kDataAccessOffset);
            // A slot with no card, or a card index past card_names, gets "", and kind_of then
            // names it "slot N".
            int card = i < layout.ocbb_cards.size() ? layout.ocbb_cards[i] : -1;
            slot_cards_.push_back(card >= 0 && static_cast<size_t>(card) < card_names.size()
                                      ? card_names[static_cast<size_t>(card)]
                                      : "");
        }
        ocbb_begin_ = layout.ocbb_buffer;
        // The OCBB range covers only the instances counted above, so it stops at kMaxCards
        // instances.
        ocbb_end_ = layout.ocbb_buffer + uint64_t{layout.ocbb_instance_size} * count;
    }
    if (layout.ocsd_present) {
        ocsd_begin_ = layout.ocsd_array;
        // Sized per slot so slot indexes from slot_of are valid here; -1 means the window is not
        // held.
        ocsd_end_ = layout.ocsd_array + uint64_t{region::kOcsdElementSize} * std::min(layout.ocsd_count, region::kMaxCards);
    }
    hold_since_.assign(words_.size(), -1);
    windows_.assign(words_.size(), Window{});

    // A restart drops the previous descriptor. If inotify cannot be opened, file counting is off
    // and snapshot flags the file counts as short.
    if (inotify_fd_ >= 0) close(inotify_fd_);
    watch_dirs_.clear();
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
        files_lost_ = true;
        return;
    }
    watch_tree(root_);
}

// Adds a watch on the folder and, recursively, on each subfolder. Symlinked folders are skipped,
// so the watches stay inside the root. watch_dirs_ keeps each path relative to the root, with the
// root itself as "".
void StatsTracker::watch_tree(const std::string &local_dir) {
    if (inotify_fd_ < 0) return;
    int wd = inotify_add_watch(inotify_fd_, local_dir.c_str(),
                               IN_OPEN | IN_ACCESS | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    // Example: root "/tmp/h" and local_dir "/tmp/h/dev" store "/dev".
    watch_dirs_[wd] = local_dir.size() > root_.size() ? local_dir.substr(root_.size()) : "";
    std::error_code ec;
    // The error_code overloads end the walk quietly on an unreadable folder instead of throwing.
    for (std::filesystem::directory_iterator it(local_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) watch_tree(it->path().string());
    }
}

// Reads queued events until the non-blocking read returns nothing. With count false, events are
// still consumed and new folders still get watched, but nothing is counted.
void StatsTracker::drain_files(bool count) {
    if (inotify_fd_ < 0) return;
    // Nothing is counted before start or while the host is rewriting its own files.
    count = count && started_ && host_writing_ == 0;
    // On the heap: this runs on the agent's thread, whose stack is the product's.
    if (event_buf_.empty()) event_buf_.resize(16 * (sizeof(inotify_event) + NAME_MAX + 1));
    char *buf = event_buf_.data();
    for (;;) {
        ssize_t n = read(inotify_fd_, buf, event_buf_.size());
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            // Each record is the fixed header plus ev->len name bytes, so that sum is the step to
            // the next record.
            p += sizeof(inotify_event) + ev->len;
            // An overflow gives no record of what was lost; the only effect is the flag that
            // snapshot reports.
            if (ev->mask & IN_Q_OVERFLOW) {
                files_lost_ = true;
                continue;
            }
            // The kernel has removed this watch, for example because the folder was deleted; its
            // id may be reused, so the mapping is dropped.
            if (ev->mask & IN_IGNORED) {
                watch_dirs_.erase(ev->wd);
                continue;
            }
            auto dir = watch_dirs_.find(ev->wd);
            if (dir == watch_dirs_.end()) continue;
            const std::string name = ev->len > 0 ? std::string(ev->name) : "";
            const std::string path = name.empty() ? dir->second : dir->second + "/" + name;
            const bool is_dir = (ev->mask & IN_ISDIR) != 0;
            // A folder made after the last look: watched from now on, with what it already holds.
            if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && is_dir) watch_tree(root_ + path);
            if (!count) continue;
            // Paths under /dev/ count as device nodes: opening "/dev/x" counts "node.open", and
            // any other path counts "file.open".
            const bool node = path.rfind("/dev/", 0) == 0;
            const std::string family = node ? "node" : "file";
            if (ev->mask & IN_OPEN) {
                // A folder's open is reported to it and to its parent: taken once, from itself.
                if (is_dir) {
                    // An empty name means the event concerns the watched folder itself, not an
                    // entry of its parent.
                    if (name.empty()) {
                        // Any file act settles a pending semaphore read as an attempt, because
                        // only a matching write can make it a read-modify-write.
                        commit_pending();
                        add("file.opendir");
                        if (on_file_act) on_file_act("file.opendir", 1);
                        // Any act seen after a refusal means the next sleep belongs to the
                        // scheduler, not a semaphore pause.
                        denied_last_ = false;
                    }
                } else {
                    commit_pending();
                    add(family + ".open");
                    if (on_file_act) on_file_act(family + ".open", 1);
                    denied_last_ = false;
                }
            }
            if ((ev->mask & IN_ACCESS) && !is_dir && !name.empty()) {
                commit_pending();
                struct stat st {};
                // The size is taken when the events are drained; a file already gone counts 0
                // bytes.
                uint64_t size = stat((root_ + path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
                add(family + ".read");
                add(family + ".read_bytes", size);
                if (on_file_act) on_file_act(family + ".read", 1);
                denied_last_ = false;
            }
        }
    }
}

// Turns the open read into a semaphore attempt. If the word read was kAccessGranted, the hold
// starts at the read's time unless the window is already held.
void StatsTracker::commit_pending() {
    if (!pending_.open) return;
    pending_.open = false;
    run_.counts["semaphore.attempts"]++;
    touch_slot(pending_.slot);
    const size_t slot = static_cast<size_t>(pending_.slot);
    if (pending_.value == kAccessGranted) {
        run_.counts["semaphore.grants"]++;
        if (hold_since_[slot] < 0) hold_since_[slot] = pending_.at_ns;
    }
    denied_last_ = pending_.value != kAccessGranted;
    // The attempt is newer than any earlier clock read, so a clock read counts only if it comes
    // after this attempt.
    clock_since_denied_ = false;
}

// Records a clock read after a refusal; once start-up is over, this turns the next sleep into a
// scheduler sleep.
void StatsTracker::clock_read() {
    if (!started_) return;
    commit_pending();
    if (denied_last_) clock_since_denied_ = true;
}

// Each held window gets the same count, so an act during overlapping holds counts once per window.
void StatsTracker::add(const std::string &name, uint64_t n) {
    run_.counts[name] += n;
    for (size_t s = 0; s < windows_.size(); ++s)
        if (hold_since_[s] >= 0) windows_[s].counts[name] += n;
}

// Records each slot once, in the order first touched; kind_of names cards in that order.
void StatsTracker::touch_slot(int slot) {
    if (std::find(run_.ocb_slots.begin(), run_.ocb_slots.end(), slot) == run_.ocb_slots.end())
        run_.ocb_slots.push_back(slot);
}

// File events are drained first so earlier file acts are counted before this act.
void StatsTracker::note(const std::string &name, uint64_t n) {
    if (!started_) return;
    commit_pending();
    drain_files(true);
    add(name, n);
    denied_last_ = false;
}

// Neither commits the pending read nor clears denied_last_, so a following write to the same range
// can still claim the read.
void StatsTracker::note_memory_request(const std::string &name) {
    if (!started_) return;
    drain_files(true);
    add(name);
}

// Returns the first slot whose 4-byte word lies entirely inside the access. Example: word 0x2010
// with a read at 0x2000 of length 0x1000 gives a match; a 4-byte read at 0x2012 does not.
int StatsTracker::slot_of(uint64_t address, size_t length) const {
    for (size_t i = 0; i < words_.size(); ++i)
        if (address <= words_[i] && words_[i] + 4 <= address + length) return static_cast<int>(i);
    return -1;
}

void StatsTracker::product_read(uint64_t address, size_t length, const WordAt &word_at, int64_t now_ns) {
    if (!started_) return;
    drain_files(true);  // what the agent did before this read, inside or outside a window
    commit_pending();
    int slot = slot_of(address, length);
    // Covering reads while the window is held restart its accounting instead of counting an
    // attempt; product_wrote can undo that restart.
    if (slot >= 0 && hold_since_[static_cast<size_t>(slot)] >= 0) {
        // While the agent holds the window, a read of the word's page is a
        // read of the instance (the native transport reads whole pages), no
        // attempt. Unless a write of the same range follows (a
        // read-modify-write), it may be the agent's own attempt after a read
        // the host took for one (the start-up reads every instance's header
        // first): the window's accounting starts again here.
        Window &w = windows_[static_cast<size_t>(slot)];
        // The counts so far are kept aside so a matching write can merge them back.
        w.before = std::move(w.counts);
        w.counts.clear();
        w.restart_open = true;
        w.address = address;
        w.length = length;
        return;
    }
    // A read that does not cover a whole word is not an attempt and leaves nothing open.
    if (slot < 0) return;
    // Decided at the next act: a write of the same range makes it the read
    // half of a read-modify-write, anything else a semaphore attempt.
    pending_.open = true;
    pending_.slot = slot;
    // The word's value at the read decides later whether the attempt was granted.
    pending_.value = word_at(words_[static_cast<size_t>(slot)]);
    pending_.address = address;
    pending_.length = length;
    pending_.at_ns = now_ns;
}

void StatsTracker::product_wrote(uint64_t address, size_t length, const WordAt &word_at, int64_t now_ns) {
    if (!started_) return;
    drain_files(true);
    // Every open restart is settled by this write: only one with the same address and length is
    // undone, and the rest stay restarted.
    for (Window &w : windows_) {
        if (!w.restart_open) continue;
        w.restart_open = false;
        if (w.address != address || w.length != length) continue;
        // The read half of this write: no new start after all.
        for (const auto &[name, n] : w.counts) w.before[name] += n;
        w.counts = std::move(w.before);
        w.before.clear();
    }
    // A write over exactly the pending read's range makes that read the first half of a
    // read-modify-write, so no attempt is counted.
    if (pending_.open && pending_.address == address && pending_.length == length)
        pending_.open = false;
    else
        commit_pending();
    denied_last_ = false;
    // Only writes mark a run as OCS; reads of the sensor array do not.
    if (uint64_t n = overlap(address, length, ocsd_begin_, ocsd_end_)) {
        add("region.ocsd_bytes", n);
        run_.ocs = true;
    }
    if (uint64_t n = overlap(address, length, ocbb_begin_, ocbb_end_)) add("region.ocbb_bytes", n);
    int slot = slot_of(address, length);
    if (slot < 0) return;
    touch_slot(slot);
    const size_t s = static_cast<size_t>(slot);
    // The window is released when the word now reads kAccessReleased. Example: hold_since 1000 and
    // now 4000 add 3000 to hold_ns.
    if (hold_since_[s] >= 0 && word_at(words_[s]) == kAccessReleased) {
        run_.counts["semaphore.releases"]++;
        run_.counts["semaphore.hold_ns"] += static_cast<uint64_t>(now_ns - hold_since_[s]);
        hold_since_[s] = -1;
        // What the management processor waited for.
        for (const auto &[name, n] : windows_[s].counts) run_.counts[std::string(kWindowPrefix) + name] += n;
        windows_[s] = Window{};
    }
}

void StatsTracker::sleep_begins(int64_t now_ns) {
    if (!started_) return;
    now_ns_ = now_ns;
    commit_pending();
    drain_files(true);
    // The agent thread's CPU clock starts at 0 with the thread.
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    if (self != cpu_thread_) {
        cpu_thread_ = self;
        cpu_mark_ = 0;
    }
    // Adds the CPU time used since the end of the last sleep.
    run_.cpu_ns += thread_cpu_ns() - cpu_mark_;
    // The scheduler reads the clock before each of its sleeps; a pause
    // follows its attempt directly. At start-up the agent waits for the
    // window without limit, reading the clock between its attempts.
    if (denied_last_ && (!startup_done_ || !clock_since_denied_)) {
        run_.counts["semaphore.pauses"]++;
        denied_last_ = false;
        return;
    }
    // Example: run start 5000 and sleep at 12000 add 7000; a run with nothing counted gets no time
    // either.
    if (!run_.counts.empty()) run_.counts["time.host_ns"] += static_cast<uint64_t>(now_ns - run_start_ns_);
    end_run(run_, done_, startup_done_);
    run_ = Run{};
}

void StatsTracker::sleep_ends(int64_t now_ns) {
    if (!started_) return;
    cpu_mark_ = thread_cpu_ns();
    // Inside a run (a semaphore pause) the run goes on from its own start.
    if (run_.counts.empty()) run_start_ns_ = now_ns;
}

// Counts the agent's earlier file acts before the host's own writes hide them; the counter allows
// nested begin/end pairs.
void StatsTracker::host_files_begin() {
    drain_files(true);
    ++host_writing_;
}

void StatsTracker::host_files_end() {
    // Events caused by the host's own writes are consumed without counting before the counter
    // drops.
    drain_files(false);
    if (host_writing_ > 0) --host_writing_;
}

// Example: ocs true, slots [1, 0], card names "nic1" and "" give "OCS + OCB nic1 + OCB slot 0".
std::string StatsTracker::kind_of(const Run &run, bool startup) const {
    if (startup) return kStartup;
    std::string ocb;
    for (int slot : run.ocb_slots) {
        const std::string &card = slot_cards_[static_cast<size_t>(slot)];
        ocb += (ocb.empty() ? "OCB " : " + OCB ") + (card.empty() ? "slot " + std::to_string(slot) : card);
    }
    if (run.ocs && !ocb.empty()) return "OCS + " + ocb;
    if (run.ocs) return "OCS";
    if (!ocb.empty()) return ocb;
    return "other";
}

// The first call always closes the start-up, even for an empty run, which is not recorded.
void StatsTracker::end_run(Run &run, std::map<std::string, JobStats> &into, bool &startup_done) const {
    const bool startup = !startup_done;
    startup_done = true;
    if (run.counts.empty()) return;
    const std::string kind = kind_of(run, startup);
    JobStats &j = into[kind];
    j.kind = kind;
    j.runs++;
    for (const auto &[name, n] : run.counts) j.counts[name] += n;
    j.cpu_ns += run.cpu_ns;
}

// Works on copies, so the run in progress stays open and is counted here as one more run.
RunStats StatsTracker::snapshot() {
    RunStats out;
    if (!started_) return out;
    drain_files(true);
    commit_pending();
    std::map<std::string, JobStats> all = done_;
    Run last = run_;
    bool startup_done = startup_done_;
    end_run(last, all, startup_done);
    if (auto it = all.find(kStartup); it != all.end()) out.jobs.push_back(it->second);
    for (const auto &[kind, j] : all)
        if (kind != kStartup) out.jobs.push_back(j);
    out.file_events_lost = files_lost_;
    return out;
}

// --- presentation ----------------------------------------------------

std::string stats_table(const RunStats &stats) {
    // One line per kind with runs and CPU, then each counter's total and per-run average; zero
    // runs give an average of 0.0.
    std::string out = "Host activity per job kind (per job run: total and average per run)\n";
    char line[256];
    for (const JobStats &j : stats.jobs) {
        // snprintf cuts off any line longer than the 256-byte buffer.
        snprintf(line, sizeof line, "  %s: %" PRIu64 " run%s, agent CPU %.3f ms (%.3f ms per run)\n", j.kind.c_str(),
                 j.runs, j.runs == 1 ? "" : "s", static_cast<double>(j.cpu_ns) / 1e6,
                 j.runs ? static_cast<double>(j.cpu_ns) / 1e6 / static_cast<double>(j.runs) : 0.0);
        out += line;
        for (const auto &[name, n] : j.counts) {
            snprintf(line, sizeof line, "    %-36s %14" PRIu64 " %14.1f\n", name.c_str(), n,
                     j.runs ? static_cast<double>(n) / static_cast<double>(j.runs) : 0.0);
            out += line;
        }
    }
    if (stats.jobs.empty()) out += "  (nothing counted)\n";
    if (stats.file_events_lost) out += "  file counts are short: the host lost file events\n";
    return out;
}

// Same figures as stats_table, with counts and per-run averages in separate objects.
nlohmann::ordered_json stats_to_json(const RunStats &stats) {
    nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
    for (const JobStats &j : stats.jobs) {
        nlohmann::ordered_json counts = nlohmann::ordered_json::object();
        nlohmann::ordered_json per_run = nlohmann::ordered_json::object();
        for (const auto &[name, n] : j.counts) {
            counts[name] = n;
            per_run[name] = j.runs ? static_cast<double>(n) / static_cast<double>(j.runs) : 0.0;
        }
        jobs.push_back({{"kind", j.kind},
                        {"runs", j.runs},
                        {"agent_cpu_ns", j.cpu_ns},
                        {"counts", counts},
                        {"per_run", per_run}});
    }
    // The flag is written even when it is false, so readers always find the key.
    return {{"jobs", jobs}, {"file_events_lost", stats.file_events_lost}};
}

}  // namespace hostsim
