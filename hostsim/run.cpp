#include "hostsim/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

#include "hostsim/legacy_drivers.h"
#include "hostsim/mp_view_format.h"
#include "hostsim/progress_line.h"
#include "standin/loader/cmpi_loader.h"

namespace hostsim {

namespace {

void say(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(FILE *stream, const char *fmt, ...) {
    if (!stream) return;
    va_list args;
    va_start(args, fmt);
    vfprintf(stream, fmt, args);
    va_end(args);
    fflush(stream);
}

RunResult setup_failure(const RunOptions &options, std::string error) {
    RunResult r;
    r.status = kRunSetupError;
    r.error = std::move(error);
    say(options.err, "orvek-hostsim: %s\n", r.error.c_str());
    return r;
}

// Whether the provider's clean-up has joined its agent.
bool agent_was_joined(const Host &host) {
    static const std::string kJoined = "orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join with thread ";
    for (const LogLine &line : host.log_lines())
        if (line.text.rfind(kJoined, 0) == 0) return true;
    return false;
}

// Writes what a run shows once it is over: the dumps and the table.
void finish(const RunOptions &options, const Host &host, const RunResult &result,
            bool agent_exited) {
    if (!options.dump_dir.empty()) {
        std::string error;
        if (!write_dumps(options.dump_dir, host, result.view, error))
            say(options.err, "orvek-hostsim: %s\n", error.c_str());
        else if (options.stats && !write_stats(options.dump_dir, result.stats, error))
            say(options.err, "orvek-hostsim: %s\n", error.c_str());
    }
    if (options.out)
        say(options.out, "%s",
            run_summary(result.scenario, result.view, agent_exited, result.status, result.agent_ended).c_str());
    if (options.out && options.stats) say(options.out, "\n%s", stats_table(result.stats).c_str());
    if (options.out && options.schedule.mode != MpSchedule::Mode::Off)
        say(options.out, "\n%s", interleave_summary(result).c_str());
}

void take_interleaving(const Host &host, const ManagementProcessor &mp, RunResult &result) {
    result.access_point_count = host.access_points();
    result.access_points = mp.access_points();
    result.mp_acts = mp.acts();
    result.owned_overwrites = mp.owned_overwrites();
}

// The progress line's stream: `err` when it is a terminal the log is not
// echoed to, with the terminal's width; null otherwise.
FILE *progress_stream(const RunOptions &options, size_t &columns) {
    columns = 0;
    if (!options.progress || options.echo_log || !options.err) return nullptr;
    const int fd = fileno(options.err);
    if (fd < 0 || !isatty(fd)) return nullptr;
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0) columns = size.ws_col;
    return options.err;
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A value for a message: plain digits where they fit, no binary noise.
std::string number_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// SIGINT, SIGTERM and SIGHUP while a run lasts: the signals are blocked in
// the run's threads (they inherit the mask) and taken by one watcher thread,
// so no handler ever interrupts the host's own code. The watcher removes the
// host's root and ends the process by the same signal. `mu` guards `host`:
// the host is created and destroyed under it, so a signal during either
// waits until the root either exists with its host known or is gone.
class SignalWatch {
public:
    explicit SignalWatch(bool enabled) {
        if (!enabled) return;
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        enabled_ = true;
        thread_ = std::thread([this] { watch(); });
    }
    ~SignalWatch() {
        if (!enabled_) return;
        stop_ = true;
        thread_.join();
        // A signal that came after the watcher stopped is delivered here, with
        // the host gone and nothing left behind.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    std::mutex mu;
    Host *host = nullptr;

private:
    void watch() {
        const timespec tick{0, 50 * 1000 * 1000};
        while (!stop_) {
            int sig = sigtimedwait(&set_, nullptr, &tick);
            if (sig <= 0) continue;
            std::lock_guard<std::mutex> lock(mu);
            // Held until the process ends: nothing of the host's is written
            // after its root is gone.
            std::unique_lock<std::recursive_mutex> state;
            if (host) {
                state = std::unique_lock<std::recursive_mutex>(host->state_mutex());
                host->remove_root();
            }
            signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            _exit(128 + sig);  // only if the default action did not end the process
        }
    }

    bool enabled_ = false;
    sigset_t set_{};
    sigset_t old_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The run's host, known to the signal watcher while it lives.
class WatchedHost {
public:
    explicit WatchedHost(SignalWatch &watch) : watch_(watch) {}
    ~WatchedHost() {
        std::lock_guard<std::mutex> lock(watch_.mu);
        watch_.host = nullptr;
        host_.reset();
    }
    WatchedHost(const WatchedHost &) = delete;
    WatchedHost &operator=(const WatchedHost &) = delete;

    bool create(const Scenario &scenario, std::string &error) {
        std::lock_guard<std::mutex> lock(watch_.mu);
        host_ = Host::create(scenario, error);
        watch_.host = host_.get();
        return host_ != nullptr;
    }
    Host &operator*() const { return *host_; }
    Host *operator->() const { return host_.get(); }

private:
    SignalWatch &watch_;
    std::unique_ptr<Host> host_;
};

}  // namespace

std::string run_seconds_error(double seconds, const std::string &text) {
    if (std::isfinite(seconds) && seconds >= kMinRunSeconds && seconds <= kMaxRunSeconds) return "";
    return "must be a number from " + number_text(kMinRunSeconds) + " to " + number_text(kMaxRunSeconds) +
           " (10 years of host time), not \"" + text + "\"";
}

std::string run_speed_error(double speed, const std::string &text) {
    if (std::isfinite(speed) && speed >= kMinRunSpeed && speed <= kMaxRunSpeed) return "";
    return "must be a number from " + number_text(kMinRunSpeed) + " to " + number_text(kMaxRunSpeed) +
           ", not \"" + text + "\"";
}

std::string run_summary(const std::string &scenario, const MpView &view, bool agent_exited,
                        int status, bool agent_ended) {
    char line[256];
    if (agent_ended)
        std::snprintf(line, sizeof line,
                      "Scenario \"%s\": the agent ended by itself at host time %lld.%03lld s "
                      "(status %d); the provider kept answering and was shut down\n\n",
                      scenario.c_str(), static_cast<long long>(view.host_time_ms / 1000),
                      static_cast<long long>(view.host_time_ms % 1000), status);
    else if (agent_exited)
        std::snprintf(line, sizeof line,
                      "Scenario \"%s\": the agent ended the process with status %d at host time "
                      "%lld.%03lld s\n\n",
                      scenario.c_str(), status, static_cast<long long>(view.host_time_ms / 1000),
                      static_cast<long long>(view.host_time_ms % 1000));
    else
        std::snprintf(line, sizeof line,
                      "Scenario \"%s\": the agent ran until host time %lld.%03lld s and was shut "
                      "down\n\n",
                      scenario.c_str(), static_cast<long long>(view.host_time_ms / 1000),
                      static_cast<long long>(view.host_time_ms % 1000));
    return line + mp_view_table(view);
}

RunResult run_host(const RunOptions &options) {
    std::string why = run_seconds_error(options.seconds, number_text(options.seconds));
    if (!why.empty()) return setup_failure(options, "--seconds: " + why);
    // 0 is the unset default: host time then passes as fast as the agent sleeps.
    why = options.speed == 0 ? "" : run_speed_error(options.speed, number_text(options.speed));
    if (!why.empty()) return setup_failure(options, "--speed: " + why);

    Scenario scenario;
    if (options.scenario) {
        scenario = *options.scenario;
    } else if (options.scenario_file.empty()) {
        scenario = default_scenario();
    } else {
        std::string error;
        if (!load_scenario_file(options.scenario_file, scenario, error))
            return setup_failure(options, "scenario " + error);
    }

    // Before the host and its threads: they inherit the blocked signals.
    SignalWatch signals(options.handle_signals);
    std::string error;
    WatchedHost host(signals);
    if (!host.create(scenario, error)) return setup_failure(options, "cannot build the host: " + error);
    if (!install_legacy_drivers(*host, error))
        return setup_failure(options, "cannot install the legacy drivers: " + error);
    ManagementProcessor mp(*host);
    mp.set_schedule(options.schedule);
    mp.start();

    // Both in range (checked above): the products stay far inside int64.
    host->set_time_limit(std::llround(options.seconds * static_cast<double>(kNsPerSecond)));
    host->set_speed(options.speed);
    if (options.echo_log) host->set_log_echo(options.err);

    RunResult result;
    result.scenario = scenario.name;
    size_t columns = 0;
    FILE *progress_to = progress_stream(options, columns);
    ProgressLine progress(progress_to, columns);
    // A binding that ends the process through the exit hook: the process
    // ends with its status, after the same dumps and table as a normal run
    // and without the host's root.
    host->set_exit_handler([&options, &host, &mp, &result, &progress](int status) {
        progress.close();
        result.status = status;
        result.view = mp.view();
        result.view.invariants = host->check_invariants(false);
        result.stats = host->stats();
        take_interleaving(*host, mp, result);
        finish(options, *host, result, true);
        fflush(nullptr);
        std::lock_guard<std::recursive_mutex> lock(host->state_mutex());
        host->remove_root();
        _exit(status);
    });

    // Declared after the host, so the library is released before the host goes.
    cmpi_loader loader;
    if (!loader.load(options.library.c_str()))
        return setup_failure(options, std::string("cannot load the provider library: ") + loader.error());
    if (loader.bind_host(host->attach()) != 0)
        return setup_failure(options, "the provider library has no usable orvek_host_bind");
    loader.create();

    // Without a speed, host time passes only when the agent sleeps: the
    // limit comes as soon as the agent gets there. While waiting, the broker's
    // idle check runs now and then (an idle clean-up never blocks and joins
    // only an agent that has ended): it tells an agent that ended by itself.
    // The wall timeout only guards against an agent that stops sleeping.
    // At most 120 s + 10 years / 0.001 in milliseconds: far inside int64.
    double wall_s = 120 + (options.speed > 0 ? options.seconds / options.speed : 0);
    const int64_t wall_limit_ms = std::llround(wall_s * 1000);
    constexpr int64_t kIdleCheckMs = 100;
    bool agent_ended = false;
    auto draw_progress = [&] {
        if (!progress_to) return;
        const ManagementProcessor::Totals totals = mp.totals();
        progress.update(wall_ms(), progress_text(host->now_ns(), options.seconds, totals.releases,
                                                 totals.sensor_updates));
    };
    for (int64_t waited = 0;; waited += kIdleCheckMs) {
        draw_progress();
        if (host->wait_until_settled(kIdleCheckMs)) break;
        if (host->exit_requested()) break;
        loader.cleanup(false);
        if (agent_was_joined(*host)) {
            agent_ended = true;
            break;
        }
        if (waited >= wall_limit_ms) {
            progress.close();
            say(options.err, "orvek-hostsim: the agent did not reach host time %g s within %lld s of "
                             "wall time; shutting it down\n",
                options.seconds, static_cast<long long>(wall_limit_ms / 1000));
            break;
        }
    }
    if (host->exit_requested()) {
        // The exit hook writes everything and ends the process.
        for (;;) pause();
    }
    progress.close();

    // The broker's shutdown: clean-up with terminating true, on a thread of
    // the loader's own; the provider stops and joins its agent.
    cmpi_cleanup_result cleanup = loader.cleanup(true);
    if (cleanup.returned) host->cleanup_returned();
    if (cleanup.returned && cleanup.status.rc != CMPI_RC_OK)
        say(options.err, "orvek-hostsim: the provider's clean-up answered %d\n",
            static_cast<int>(cleanup.status.rc));
    loader.bind_host(nullptr);

    result.status = agent_ended ? kRunAgentEnded : 0;
    result.agent_ended = agent_ended;
    result.view = mp.view();
    result.view.invariants = host->check_invariants(cleanup.returned);
    result.mp_events = mp.events();
    result.log = host->log_lines();
    result.stats = host->stats();
    take_interleaving(*host, mp, result);
    finish(options, *host, result, false);
    host->detach();
    return result;
}

namespace {

std::string seconds_text(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(ns / kNsPerSecond),
                  static_cast<long long>(ns % kNsPerSecond / 1000));
    return text;
}

std::string point_text(const AccessPoint &p) {
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%llx+%llu", access_kind_name(p.kind),
                  static_cast<unsigned long long>(p.address), static_cast<unsigned long long>(p.length));
    return text;
}

std::string act_text(const MpAct &a) {
    std::string text = mp_action_name(a.action);
    if (a.slot >= 0) text += " slot " + std::to_string(a.slot);
    if (a.address != 0) {
        char at[32];
        std::snprintf(at, sizeof at, " at 0x%llx", static_cast<unsigned long long>(a.address));
        text += at;
    }
    if (!a.changed) text += " (nothing to do)";
    return text;
}

std::string overwrite_text(const OwnedOverwrite &o) {
    char text[160];
    std::snprintf(text, sizeof text, "0x%llx at %s s: 0x%02x, the agent wrote 0x%02x%s",
                  static_cast<unsigned long long>(o.address), seconds_text(o.time_ns).c_str(), o.expected,
                  o.found, o.after_act ? " (a value the processor had just set)" : "");
    return text;
}

SystematicOutcome outcome_of(const RunResult &r) {
    SystematicOutcome o;
    o.status = r.status;
    for (const auto &card : r.view.ocbb.cards) {
        o.outside_writes += card.semaphore.writes_outside_window;
        o.releases += card.semaphore.releases;
    }
    for (const MpEvent &e : r.mp_events)
        if (e.kind == MpEvent::Kind::BadAccessWord) o.bad_access_words++;
    o.owned_overwrites = r.owned_overwrites;
    if (r.view.invariants) o.invariants = *r.view.invariants;
    for (const LogLine &line : r.log) o.log.push_back(line.text);
    if (!r.mp_acts.empty()) o.act = r.mp_acts.front();
    return o;
}

}  // namespace

std::string interleave_summary(const RunResult &result) {
    std::string out = "Between the agent's accesses: " + std::to_string(result.access_point_count) +
                      " access points, " + std::to_string(result.mp_acts.size()) + " acts of the processor";
    std::map<std::string, std::pair<uint64_t, uint64_t>> by_action;  // acts, of which changed something
    for (const MpAct &a : result.mp_acts) {
        auto &n = by_action[mp_action_name(a.action)];
        n.first++;
        if (a.changed) n.second++;
    }
    std::string list;
    for (const auto &[name, n] : by_action)
        list += (list.empty() ? "" : ", ") + name + " " + std::to_string(n.first) + " (" + std::to_string(n.second) +
                " changed something)";
    out += list.empty() ? "\n" : ": " + list + "\n";
    out += "Bytes of the processor's own the agent overwrote: " + std::to_string(result.owned_overwrites.size()) + "\n";
    for (size_t i = 0; i < result.owned_overwrites.size() && i < 20; ++i)
        out += "    " + overwrite_text(result.owned_overwrites[i]) + "\n";
    if (result.owned_overwrites.size() > 20)
        out += "    ... and " + std::to_string(result.owned_overwrites.size() - 20) + " more\n";
    return out;
}

SystematicReport run_systematic(const RunOptions &base, const std::vector<MpAction> &actions,
                                const std::function<void(const SystematicOutcome &)> &each) {
    SystematicReport report;
    RunOptions options = base;
    options.out = nullptr;
    options.progress = false;
    options.stats = false;
    options.dump_dir.clear();
    options.echo_log = false;
    options.schedule = MpSchedule{};
    options.schedule.mode = MpSchedule::Mode::Count;
    RunResult first = run_host(options);
    if (first.status == kRunSetupError) {
        report.status = kRunSetupError;
        report.error = first.error;
        return report;
    }
    report.points = first.access_points;
    report.baseline = outcome_of(first);
    for (const AccessPoint &point : report.points) {
        for (MpAction action : actions) {
            options.schedule = MpSchedule{};
            options.schedule.mode = MpSchedule::Mode::At;
            options.schedule.point = point.index;
            options.schedule.action = action;
            RunResult r = run_host(options);
            if (r.status == kRunSetupError) {
                report.status = kRunSetupError;
                report.error = r.error;
                return report;
            }
            SystematicOutcome o = outcome_of(r);
            o.point = point;
            if (r.mp_acts.empty()) {
                // The run went another way before it came to this point.
                o.act.point = point;
                o.act.action = action;
            }
            if (each) each(o);
            report.runs.push_back(std::move(o));
        }
    }
    return report;
}

std::string systematic_table(const std::string &scenario, double seconds, const SystematicReport &report) {
    char line[512];
    std::string out;
    std::snprintf(line, sizeof line,
                  "Scenario \"%s\", %g s of host time: %zu access points, %zu runs with the processor acting "
                  "at one of them\n",
                  scenario.c_str(), seconds, report.points.size(), report.runs.size());
    out += line;
    std::snprintf(line, sizeof line, "Without acts: %llu writes outside a window, %zu of the processor's bytes overwritten\n\n",
                  static_cast<unsigned long long>(report.baseline.outside_writes),
                  report.baseline.owned_overwrites.size());
    out += line;
    std::snprintf(line, sizeof line, "%-6s %-14s %-36s %-34s %7s %8s %7s %10s %6s\n", "point", "host time s",
                  "access", "act", "outside", "overwrit", "badword", "invariants", "status");
    out += line;
    size_t clean = 0;
    for (const SystematicOutcome &o : report.runs) {
        if (o.clean()) clean++;
        std::snprintf(line, sizeof line, "%-6llu %-14s %-36s %-34s %7llu %8zu %7llu %10s %6d\n",
                      static_cast<unsigned long long>(o.point.index), seconds_text(o.point.time_ns).c_str(),
                      point_text(o.point).c_str(), act_text(o.act).c_str(),
                      static_cast<unsigned long long>(o.outside_writes), o.owned_overwrites.size(),
                      static_cast<unsigned long long>(o.bad_access_words), o.invariants.ok() ? "ok" : "BROKEN",
                      o.status);
        out += line;
        for (const OwnedOverwrite &w : o.owned_overwrites) out += "       overwritten: " + overwrite_text(w) + "\n";
        if (!o.invariants.ok()) {
            std::string text = o.invariants.text();
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                out += "       " + text.substr(at, end - at) + "\n";
                at = end + 1;
            }
        }
    }
    std::snprintf(line, sizeof line,
                  "\n%zu of %zu runs clean (every invariant held, no write outside a window, no bad access word)\n",
                  clean, report.runs.size());
    out += line;
    return out;
}

}  // namespace hostsim
