// What the agent costs the host, counted in the host's hooks and split by
// job run.
//
// A job run is the host activity between two of the scheduler's sleeps. A
// sleep that directly follows a refused semaphore attempt (the agent read a
// DataAccess word that was not 0, and did nothing the host sees since, not
// even a clock read: the scheduler reads the clock before it sleeps) is the
// agent's semaphore pause, not the scheduler's: it stays inside the run. At
// start-up, where the agent waits for a window without limit and reads the
// clock between its attempts, every sleep after a refused attempt is a pause.
// Everything from the host's attach (the library's load) up to the first
// scheduler sleep is the start-up. A run that read or wrote a card's
// DataAccess word is that card's OCB poll; one that wrote the OCSD sensor
// array is an OCS poll. The scheduler sleeps (0 s when a job is due at once)
// before each job, except when a semaphore pause has pushed the clock past
// the next job's time: then jobs run back to back and the host cannot tell
// them apart; such a run carries all their names ("OCB a + OCB b", "OCS +
// OCB a"). A run the host saw nothing of is not recorded.
//
// A semaphore attempt is a read that covers a DataAccess word while the agent
// does not hold that window; the host sees memory, not fields, so a read of
// the instance header outside a window counts too.
//
// Everything counted while the agent holds a card's window (from its last
// read of the word that found it 0 to the write that hands it back) is
// counted again under "window." when the window closes
// ("window.mgmt.invoke.mem_write", "window.file.read"): the management
// processor waits for all of it. Semaphore bookkeeping is not.
//
// File opens and reads are seen through inotify on the host's root (the
// boundary hands the product's paths straight to the kernel): a read counts
// once per open in which the file was read, and its bytes are the file's
// size, as the agent reads its small files whole.
#ifndef ORVEK_HOSTSIM_HOST_STATS_H
#define ORVEK_HOSTSIM_HOST_STATS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostsim {

// Counter name -> count. Names are "<family>.<what>", e.g. "mgmt.invoke.mem_read",
// "node.ioctl.ETHTOOL_GDRVINFO", "file.read", "semaphore.hold_ns".
using Counts = std::map<std::string, uint64_t>;

struct JobStats {
    std::string kind;   // "start-up", "OCS", "OCB nic0", ...
    uint64_t runs = 0;
    Counts counts;      // summed over the runs
    int64_t cpu_ns = 0; // agent thread CPU time, not deterministic
};

struct RunStats {
    std::vector<JobStats> jobs;  // start-up first, then by kind
    bool file_events_lost = false;  // inotify overflowed: file counts are short
    const JobStats *find(const std::string &kind) const;
};

// The table printed by `run --stats`, and stats.json.
std::string stats_table(const RunStats &stats);
nlohmann::ordered_json stats_to_json(const RunStats &stats);

struct RegionLayout;

// The counting itself. All calls come under the host's state mutex.
class StatsTracker {
public:
    StatsTracker();
    ~StatsTracker();
    StatsTracker(const StatsTracker &) = delete;
    StatsTracker &operator=(const StatsTracker &) = delete;

    // Starts afresh: the library is being loaded. Watches the files under
    // `root` from here on.
    void start(const std::string &root, const RegionLayout &layout, const std::vector<std::string> &card_names,
               int64_t now_ns);
    bool started() const { return started_; }

    // One host-visible act of the agent.
    void note(const std::string &name, uint64_t n = 1);
    // A native memory request: keeps an open semaphore read open, as the
    // write half of a read-modify-write follows it.
    void note_memory_request(const std::string &name);
    // The agent's reads and writes of physical memory through a driver;
    // `word_at` reads a 32-bit word of memory as it is now.
    using WordAt = std::function<uint32_t(uint64_t address)>;
    void product_read(uint64_t address, size_t length, const WordAt &word_at, int64_t now_ns);
    void product_wrote(uint64_t address, size_t length, const WordAt &word_at, int64_t now_ns);
    // The agent read the clock.
    void clock_read();
    // A sleep of the agent starts / has ended. A job run's host time, from
    // the end of the sleep before it to the start of the sleep after it
    // (semaphore pauses included), is counted as "time.host_ns".
    void sleep_begins(int64_t now_ns);
    void sleep_ends(int64_t now_ns);
    // Counts the file activity seen so far.
    void flush_files() { drain_files(true); }
    // Told of each file act counted ("file.read", 1), for the host to charge
    // its cost; it must not call back into the tracker.
    std::function<void(const std::string &name, uint64_t n)> on_file_act;
    // The host rewrites its own files: what inotify reports meanwhile is not
    // the agent's.
    void host_files_begin();
    void host_files_end();

    // Totals so far (the run in progress counted as one more run).
    RunStats snapshot();

private:
    struct Run {
        Counts counts;
        int64_t cpu_ns = 0;
        std::vector<int> ocb_slots;  // in the order first touched
        bool ocs = false;
    };
    void drain_files(bool count);
    void watch_tree(const std::string &local_dir);
    void commit_pending();
    void touch_slot(int slot);
    // Counts `name`, and in every window held now.
    void add(const std::string &name, uint64_t n = 1);
    void end_run(Run &run, std::map<std::string, JobStats> &into, bool &startup_done) const;
    std::string kind_of(const Run &run, bool startup) const;
    int slot_of(uint64_t address, size_t length) const;

    bool started_ = false;
    bool startup_done_ = false;
    std::string root_;
    std::vector<uint64_t> words_;          // DataAccess word per OCBB slot
    std::vector<std::string> slot_cards_;  // card name per slot ("" bare)
    uint64_t ocsd_begin_ = 0, ocsd_end_ = 0;
    uint64_t ocbb_begin_ = 0, ocbb_end_ = 0;

    Run run_;
    std::map<std::string, JobStats> done_;
    bool denied_last_ = false;
    bool clock_since_denied_ = false;
    struct PendingRead {
        bool open = false;
        int slot = -1;
        uint32_t value = 0;
        uint64_t address = 0;
        size_t length = 0;
        int64_t at_ns = 0;
    } pending_;
    std::vector<int64_t> hold_since_;  // per slot, -1 when not held
    // Per slot: what was counted since the window's last start, put under
    // "window." at its release.
    struct Window {
        Counts counts;
        Counts before;             // before a read that may yet be a write's read half
        bool restart_open = false;
        uint64_t address = 0;
        size_t length = 0;
    };
    std::vector<Window> windows_;
    int64_t now_ns_ = 0;
    int64_t run_start_ns_ = 0;

    // agent CPU: the thread's clock at the end of its last sleep
    unsigned long cpu_thread_ = 0;
    int64_t cpu_mark_ = 0;

    int inotify_fd_ = -1;
    std::map<int, std::string> watch_dirs_;  // watch -> host path of the folder
    bool files_lost_ = false;
    std::vector<char> event_buf_;
    int host_writing_ = 0;
};

}  // namespace hostsim

#endif
