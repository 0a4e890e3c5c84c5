#include "hostsim/run.h"

#include <unistd.h>

#include <cstdarg>
#include <memory>

#include "hostsim/legacy_drivers.h"
#include "hostsim/mp_view_format.h"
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
    }
    if (options.out)
        say(options.out, "%s",
            run_summary(result.scenario, result.view, agent_exited, result.status, result.agent_ended).c_str());
}

}  // namespace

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
    if (!(options.seconds > 0)) return setup_failure(options, "--seconds must be greater than 0");
    if (options.speed < 0) return setup_failure(options, "--speed must be greater than 0");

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

    std::string error;
    std::unique_ptr<Host> host = Host::create(scenario, error);
    if (!host) return setup_failure(options, "cannot build the host: " + error);
    if (!install_legacy_drivers(*host, error))
        return setup_failure(options, "cannot install the legacy drivers: " + error);
    ManagementProcessor mp(*host);
    mp.start();

    host->set_time_limit(static_cast<int64_t>(options.seconds * static_cast<double>(kNsPerSecond)));
    host->set_speed(options.speed);
    if (options.echo_log) host->set_log_echo(options.err);

    RunResult result;
    result.scenario = scenario.name;
    // The agent may end the process ("No devices to poll"): the process ends
    // with its status, after the same dumps and table as a normal run.
    host->set_exit_handler([&options, &host, &mp, &result](int status) {
        result.status = status;
        result.view = mp.view();
        finish(options, *host, result, true);
        fflush(nullptr);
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
    int64_t wall_ms = 120000;
    if (options.speed > 0) wall_ms += static_cast<int64_t>(options.seconds * 1000 / options.speed);
    constexpr int64_t kIdleCheckMs = 100;
    bool agent_ended = false;
    for (int64_t waited = 0;; waited += kIdleCheckMs) {
        if (host->wait_until_settled(kIdleCheckMs)) break;
        if (host->exit_requested()) break;
        loader.cleanup(false);
        if (agent_was_joined(*host)) {
            agent_ended = true;
            break;
        }
        if (waited >= wall_ms) {
            say(options.err, "orvek-hostsim: the agent did not reach host time %g s within %lld s of "
                             "wall time; shutting it down\n",
                options.seconds, static_cast<long long>(wall_ms / 1000));
            break;
        }
    }
    if (host->exit_requested()) {
        // The exit hook writes everything and ends the process.
        for (;;) pause();
    }

    // The broker's shutdown: clean-up with terminating true, on a thread of
    // the loader's own; the provider stops and joins its agent.
    cmpi_cleanup_result cleanup = loader.cleanup(true);
    if (cleanup.returned && cleanup.status.rc != CMPI_RC_OK)
        say(options.err, "orvek-hostsim: the provider's clean-up answered %d\n",
            static_cast<int>(cleanup.status.rc));
    loader.bind_host(nullptr);

    result.status = agent_ended ? kRunAgentEnded : 0;
    result.agent_ended = agent_ended;
    result.view = mp.view();
    result.mp_events = mp.events();
    result.log = host->log_lines();
    finish(options, *host, result, false);
    host->detach();
    return result;
}

}  // namespace hostsim
