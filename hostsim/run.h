// One run of the simulated host with the real provider library, as
// `orvek-hostsim run` does it: build the host, load the library as a CMPI
// broker does, let the agent run for some host time, shut the provider down,
// and show what the management processor sees.
#ifndef ORVEK_HOSTSIM_RUN_H
#define ORVEK_HOSTSIM_RUN_H

#include <cstdio>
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
};

// Runs the host. When the agent ends the process (its exit hook), the dumps
// and the table are written from that hook, the host's root is removed and
// the process ends with the agent's status: run_host does not return then.
RunResult run_host(const RunOptions &options);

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
