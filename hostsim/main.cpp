// orvek-hostsim: runs the real provider library on the simulated host.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostsim/run.h"

namespace {

// A number greater than 0 (CLI11's own check names the whole double range).
const CLI::Validator kPositive(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(value > 0) || value == HUGE_VAL)
            return "must be a number greater than 0, not \"" + text + "\"";
        return "";
    },
    "POSITIVE");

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
               "poll\"; the provider went on answering).");
    app.require_subcommand(1);

    hostsim::RunOptions options;
    options.library = ORVEK_PROVIDER_LIBRARY;
    CLI::App *run = app.add_subcommand(
        "run", "Build the host, run the agent for some host time, shut the provider down and "
               "print what the management processor sees, card by card.");
    run->add_option("--scenario", options.scenario_file,
                    "Scenario file (JSON, see docs/scenario.md); default: the built-in scenario");
    run->add_option("--seconds", options.seconds, "Host time to run, in seconds")
        ->check(kPositive)
        ->capture_default_str();
    run->add_option("--speed", options.speed,
                    "Run host time this many times faster than wall time; default: host time "
                    "passes as fast as the agent sleeps")
        ->check(kPositive);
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
