// orvek-hostsim: runs the real provider library on the simulated host.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/memory_decode.h"
#include "hostsim/run.h"

namespace {

// The text as a whole number, or NaN when it is not one (refused then).
double number_of(const std::string &text) {
    // strtod must consume the whole text. For example, "5s" stops at 's' and gives NaN, and text
    // with no number at all leaves end at the start and also gives NaN.
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() || *end != '\0' ? std::nan("") : value;
}

// The run's own limits, so the command line and run_host refuse alike.
CLI::Validator run_limit(std::string (*why)(double, const std::string &), const std::string &range) {
    // The lambda passes the parsed value and the raw text to `why`. An empty reply accepts the
    // value, and any other reply becomes CLI11's error message; `range` is the description shown
    // in help.
    return CLI::Validator([why](std::string &text) { return why(number_of(text), text); }, range);
}

// A header or base address: decimal, or hex after "0x".
CLI::Validator address_check() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // An empty string is CLI11's sign that the value is accepted.
            if (hostsim::parse_address(text)) return "";
            return "\"" + text + "\" is not an address (decimal, or hex after 0x, at most 64 bits)";
        },
        "");
}

// Gives 0 for any text parse_address refuses. This is the result whenever --base was not given,
// which is the image's documented default base.
uint64_t address_of(const std::string &text) { return hostsim::parse_address(text).value_or(0); }

}  // namespace

#ifndef ORVEK_PROVIDER_LIBRARY
// Can be overridden at build time by defining the macro.
#define ORVEK_PROVIDER_LIBRARY "liborvekcimprovider.so.1"
#endif

// Exactly one of three subcommands runs. decode is checked first, then systematic, and otherwise
// the run subcommand's options drive run_host.
int main(int argc, char **argv) {
    CLI::App app{"Simulated ESXi host for the Orvek CIM provider: loads the provider library as "
                 "a CIM broker does and runs its agent against simulated drivers, firmware "
                 "regions and a management processor."};
    app.footer("Exit status: 0 for a run that reached its time limit or a decode done, 2 for a "
               "usage, setup or decode error, 3 when the agent ended by itself before the limit "
               "(\"No devices to poll\"; the provider went on answering). SIGINT, SIGTERM or "
               "SIGHUP during a run remove the host's temporary root, then end the program by "
               "that signal.\n");
    app.require_subcommand(1);

    hostsim::RunOptions options;
    // Set before the option is added so capture_default_str shows this value in the help.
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
    run->add_flag("--stats", options.stats,
                  "After the table, the agent's host activity per job kind (start-up, OCS poll, "
                  "OCB poll per card): totals and averages per job run; with --dump-dir also "
                  "stats.json there");
    run->add_option("--library", options.library, "Provider library to load")
        ->capture_default_str();
    run->add_flag("--echo-log", options.echo_log,
                  "Print each message the provider logs to standard error as it is logged "
                  "(no progress line then)");
    // Read as a separate flag and inverted into options.progress after parsing.
    bool quiet = false;
    run->add_flag("--quiet", quiet,
                  "No progress line (otherwise shown on standard error when it is a terminal)");
    uint64_t interleave_seed = 0;
    // The option pointer is kept so a given seed can be told from an absent one; seed 0 is a valid
    // seed.
    CLI::Option *interleave =
        run->add_option("--interleave", interleave_seed,
                        "The management processor also acts between the agent's accesses to physical "
                        "memory and the semaphore (grant, revoke, pause, change its own fields or the "
                        "request interval), at points and with acts drawn from this seed: the same seed "
                        "gives the same run");

    // systematic keeps its own options, so run's settings do not leak into it. Its default of 70
    // seconds is set before the option is added so the help shows it.
    hostsim::RunOptions sys_options;
    sys_options.library = ORVEK_PROVIDER_LIBRARY;
    sys_options.handle_signals = true;
    sys_options.seconds = 70;
    std::vector<std::string> action_names;
    CLI::App *systematic = app.add_subcommand(
        "systematic", "Run a short scenario once to count the agent's accesses to physical memory, then "
                      "once per access point and action with the management processor's action placed "
                      "exactly there; print what each run found.");
    systematic->add_option("--scenario", sys_options.scenario_file, "Scenario file; default: the built-in scenario");
    systematic->add_option("--seconds", sys_options.seconds, "Host time of each run")
        ->check(run_limit(hostsim::run_seconds_error, "0.001..315360000"))
        ->capture_default_str();
    systematic->add_option("--action", action_names,
                           "Action to place (grant, revoke, pause, field, interval; repeatable); default: all")
        ->check(CLI::IsMember({"grant", "revoke", "pause", "field", "interval"}));
    systematic->add_option("--library", sys_options.library, "Provider library to load")->capture_default_str();

    hostsim::DecodeOptions decode_options;
    // Addresses are taken as text so the validator can reject bad input with its own message, and
    // an empty text can mark an option as not given.
    std::string ocsd_text, ocbb_text, base_text;
    CLI::App *decode = app.add_subcommand(
        "decode", "Print both regions as the management processor reads them, from a run's dump "
                  "folder (physmem.bin, with the header addresses from smbios.bin) or from a raw "
                  "memory image with the addresses given: the run's table, or its JSON.");
    decode->add_option("DIR", decode_options.dump_dir, "Dump folder written by run --dump-dir")
        ->type_name("");
    decode->add_option("--image", decode_options.image,
                       "Raw memory image (byte 0 is physical address 0 unless --base is given)")
        ->type_name("FILE");
    decode->add_option("--ocsd", ocsd_text,
                       "OCSD header address; with a dump folder, instead of the one in smbios.bin")
        ->type_name("ADDR")
        ->check(address_check());
    decode->add_option("--ocbb", ocbb_text,
                       "OCBB header address; with a dump folder, instead of the one in smbios.bin")
        ->type_name("ADDR")
        ->check(address_check());
    decode->add_option("--base", base_text, "Physical address of the image's first byte (default 0)")
        ->type_name("ADDR")
        ->check(address_check());
    decode->add_flag("--json", decode_options.json, "JSON, as the run's mp-view.json, instead of the table");

    try {
        // On success the parsed subcommand decides the path below.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the message and returns 0 for help requests, so help exits 0 and every
        // other parse error exits with kRunSetupError.
        int code = app.exit(e);
        return code == 0 ? 0 : hostsim::kRunSetupError;
    }
    if (decode->parsed()) {
        // Left unset when not given, so decode falls back to the addresses in smbios.bin.
        if (!ocsd_text.empty()) decode_options.ocsd = address_of(ocsd_text);
        if (!ocbb_text.empty()) decode_options.ocbb = address_of(ocbb_text);
        decode_options.base = address_of(base_text);
        return hostsim::decode_memory(decode_options).status;
    }
    if (systematic->parsed()) {
        std::vector<hostsim::MpAction> actions;
        for (const std::string &name : action_names)
            if (auto a = hostsim::mp_action_of(name)) actions.push_back(*a);
        // Without --action, every action in kMpActions is placed.
        if (actions.empty()) actions.assign(std::begin(hostsim::kMpActions), std::end(hostsim::kMpActions));
        hostsim::SystematicReport report = hostsim::run_systematic(sys_options, actions);
        // A failed systematic run prints no table.
        if (report.status != 0) return report.status;
        std::string name = sys_options.scenario_file.empty() ? "built-in" : sys_options.scenario_file;
        std::fputs(hostsim::systematic_table(name, sys_options.seconds, report).c_str(), stdout);
        return 0;
    }
    options.progress = !quiet;
    // A Random schedule is set only when --interleave appears on the command line; otherwise the
    // schedule keeps its default.
    if (*interleave) {
        options.schedule.mode = hostsim::MpSchedule::Mode::Random;
        options.schedule.seed = interleave_seed;
    }
    return hostsim::run_host(options).status;
}
