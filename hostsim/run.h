// One run of the simulated host with the real provider library, as
// `orvek-hostsim run` does it: build the host, load the library as a CMPI
// broker does, let the agent run for some host time, shut the provider down,
// and show what the management processor sees.
#ifndef ORVEK_HOSTSIM_RUN_H
#define ORVEK_HOSTSIM_RUN_H

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/host_model.h"
#include "hostsim/host_stats.h"
#include "hostsim/management_processor.h"
#include "hostsim/region_decoder.h"

namespace hostsim {

// Exit status of a run that could not be set up (bad scenario, library that
// does not load).
constexpr int kRunSetupError = 2;
// Exit status of a run whose agent ended by itself before the time limit
// (nothing to poll): the provider went on answering and was shut down.
constexpr int kRunAgentEnded = 3;

// The length and pace a run accepts. Host time is counted in int64
// nanoseconds: ten years stay far from its end, also summed with the wall-time
// guard. A limit under a millisecond would round towards 0 ns, which the host
// reads as "no limit". A pace slower than 1/1000 would spread one agent sleep
// over hours of wall time.
constexpr double kMinRunSeconds = 0.001;
constexpr double kMaxRunSeconds = 315360000;  // 10 years of 365 days
constexpr double kMinRunSpeed = 0.001;
constexpr double kMaxRunSpeed = 1000000;

// Why a --seconds or --speed value is refused ("" when it is accepted);
// `text` is the value as given, quoted in the reason. NaN and infinities are
// refused.
std::string run_seconds_error(double seconds, const std::string &text);
std::string run_speed_error(double speed, const std::string &text);

struct RunOptions {
    std::string scenario_file;  // empty: the built-in scenario
    std::optional<Scenario> scenario;  // used instead of a file when set
    double seconds = 10;        // host time the agent runs, kMinRunSeconds..kMaxRunSeconds
    double speed = 0;           // host time per wall time, kMinRunSpeed..kMaxRunSpeed;
                                // 0: as fast as the agent sleeps
    std::string dump_dir;       // empty: no dump files
    // After the table, the agent's host activity per job kind (host_stats.h);
    // with dump_dir, also stats.json there.
    bool stats = false;
    std::string library;        // the provider library to load
    bool echo_log = false;      // print each log line to `err` as it is logged
    // A status line on `err` while the run lasts (host time, OCB releases,
    // sensor updates), only when `err` is a terminal and the log is not
    // echoed there; cleared before the table.
    bool progress = false;
    FILE *out = stdout;         // the management processor's table; null: none
    FILE *err = stderr;         // setup errors and warnings; null: none
    // SIGINT, SIGTERM and SIGHUP during the run remove the host's root and
    // then end the process by the same signal. For a program's one run: the
    // signals are blocked in the calling thread while the run lasts.
    bool handle_signals = false;
    // The management processor between the agent's accesses (--interleave).
    MpSchedule schedule;
};

struct RunResult {
    int status = 0;        // what the process exits with
    bool agent_ended = false;  // the agent ended by itself (kRunAgentEnded)
    std::string error;     // why the run could not be set up
    std::string scenario;  // its name
    MpView view;           // the management processor's view at the end
    std::vector<MpEvent> mp_events;
    std::vector<LogLine> log;
    RunStats stats;        // counted from the library's load to the end
    // Between the agent's accesses: the access points seen, the processor's
    // acts at them (and in Count mode each point), and the bytes of its own
    // the agent's writes changed.
    uint64_t access_point_count = 0;
    std::vector<AccessPoint> access_points;
    std::vector<MpAct> mp_acts;
    std::vector<OwnedOverwrite> owned_overwrites;
};

// Runs the host. When the agent ends the process (its exit hook), the dumps
// and the table are written from that hook, the host's root is removed and
// the process ends with the agent's status: run_host does not return then.
RunResult run_host(const RunOptions &options);

// What an interleaved run did between the agent's accesses, for its table.
std::string interleave_summary(const RunResult &result);

// One run of a systematic search: the processor's action placed at one
// access point.
struct SystematicOutcome {
    AccessPoint point;
    MpAct act;
    int status = 0;
    uint64_t outside_writes = 0;    // agent writes changing an instance outside a window
    uint64_t bad_access_words = 0;  // DataAccess values neither 0 nor 0xFFFFFFFF seen
    uint64_t releases = 0;
    std::vector<OwnedOverwrite> owned_overwrites;
    std::vector<std::string> log;   // what the agent logged
    InvariantReport invariants;     // what must hold on every run, judged at its end
    // No invariant broken, no write outside a window, no bad access word.
    // The processor's bytes a page write-back put back are counted, not
    // held against the run: the native transport cannot help it.
    bool clean() const { return status == 0 && outside_writes == 0 && bad_access_words == 0 && invariants.ok(); }
};

struct SystematicReport {
    int status = 0;     // 0, or kRunSetupError when a run could not be set up
    std::string error;
    std::vector<AccessPoint> points;  // of the run without acts
    SystematicOutcome baseline;       // that run's own findings
    std::vector<SystematicOutcome> runs;  // per point, per action in the order given
};

// Runs `base` once to list its access points, then once per access point and
// action with that action placed exactly there. `each` is told of every run
// as it ends. Every run is alone on a host of its own.
SystematicReport run_systematic(const RunOptions &base, const std::vector<MpAction> &actions,
                                const std::function<void(const SystematicOutcome &)> &each = {});
// The table of a systematic search.
std::string systematic_table(const std::string &scenario, double seconds, const SystematicReport &report);

// The four dump files of a run in `dir` (created when missing): physmem.bin,
// smbios.bin, log.jsonl and mp-view.json. False and an error on failure.
bool write_dumps(const std::string &dir, const Host &host, const MpView &view, std::string &error);

// stats.json of a run in `dir` (created when missing).
bool write_stats(const std::string &dir, const RunStats &stats, std::string &error);

// The table printed at the end of a run: a line about the run, then the view.
std::string run_summary(const std::string &scenario, const MpView &view, bool agent_exited,
                        int status, bool agent_ended = false);

}  // namespace hostsim

#endif
