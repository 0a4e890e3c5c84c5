// orvek-hostsim: runs the real provider library on the simulated host.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostsim/run.h"

namespace {

// The text as a whole number, or NaN when it is not one (refused then).
double number_of(const std::string &text) {
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() || *end != '\0' ? std::nan("") : value;
}

// The run's own limits, so the command line and run_host refuse alike.
CLI::Validator run_limit(std::string (*why)(double, const std::string &), const std::string &range) {
    return CLI::Validator([why](std::string &text) { return why(number_of(text), text); }, range);
}

}  // namespace

#ifndef ORVEK_PROVIDER_LIBRARY
#define ORVEK_PROVIDER_LIBRARY "liborvekcimprovider.so.1"
#endif

int main(int argc, char **argv) {
    CLI::App app{"Simulated ESXi host for the Orvek CIM provider: loads the provider library as "
                 "a CIM broker does and runs its agent against simulated drivers, firmware "
                 "regions and a management processor."};
    app.footer("Exit status: 0 for a run that reached its time limit, 2 for a usage or setup "
               "error, 3 when the agent ended by itself before the limit (\"No devices to "
               "poll\"; the provider went on answering). SIGINT, SIGTERM or SIGHUP during a run "
               "remove the host's temporary root, then end the program by that signal.\n");
    app.require_subcommand(1);

    hostsim::RunOptions options;
    options.library = ORVEK_PROVIDER_LIBRARY;
    options.handle_signals = true;
    CLI::App *run = app.add_subcommand(
        "run", "Build the host, run the agent for some host time, shut the provider down and "
               "print what the management processor sees, card by card.");
    run->add_option("--scenario", options.scenario_file,
                    "Scenario file (JSON, see docs/scenario.md; a regular file of at most 16 MiB); "
                    "default: the built-in scenario");
    run->add_option("--seconds", options.seconds,
                    "Host time to run, in seconds: 0.001 to 315360000 (10 years)")
        ->check(run_limit(hostsim::run_seconds_error, "0.001..315360000"))
        ->capture_default_str();
    run->add_option("--speed", options.speed,
                    "Run host time this many times faster than wall time, 0.001 to 1000000; "
                    "default: host time passes as fast as the agent sleeps")
        ->check(run_limit(hostsim::run_speed_error, "0.001..1000000"));
    run->add_option("--dump-dir", options.dump_dir,
                    "Write physmem.bin, smbios.bin, log.jsonl and mp-view.json into this directory");
    run->add_option("--library", options.library, "Provider library to load")
        ->capture_default_str();
    run->add_flag("--echo-log", options.echo_log,
                  "Print each message the provider logs to standard error as it is logged");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : hostsim::kRunSetupError;
    }
    return hostsim::run_host(options).status;
}
