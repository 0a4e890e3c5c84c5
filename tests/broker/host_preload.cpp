// Preloaded (LD_PRELOAD) into a real CIM broker by the broker test, so the
// provider library it loads runs on the simulated host and never touches the
// machine the test runs on.
//
// It interposes dlopen. Right after the real dlopen first loads a library
// whose path names "orvekcimprovider" (before the broker calls the factory),
// it builds a simulated host, installs the legacy drivers, starts the
// management processor, lets host time run at wall speed and binds the host
// through the library's own orvek_host_bind. The host is built once per
// process and lives as long as the process: the agent may run until exit.
//
// Environment (set by the test for the broker only):
//   ORVEK_BROKER_SCENARIO    scenario file (JSON); unset or empty: built-in
//   ORVEK_BROKER_HOST_LOG    file that gets every host log line, and a line of
//                            ours for each binding (prefix "preload:")
//   ORVEK_BROKER_HOST_SPEED  host seconds per wall second (default 1)
//   ORVEK_BROKER_HOST_ROOT   folder standing for the host's "/"; the test
//                            removes it (the host is never destroyed, so a
//                            temporary one of its own would stay behind)
//
// When the host cannot be built the library is closed again and the dlopen
// fails: a provider without its simulated host must not run at all.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"

namespace {

using dlopen_fn = void *(*)(const char *, int);
using bind_fn = int (*)(const orvek_host_ops *);

std::mutex g_mutex;
FILE *g_log = nullptr;                             // the host log echo
const orvek_host_ops *g_ops = nullptr;             // the host's table, once built
hostsim::Host *g_host = nullptr;                   // never destroyed
hostsim::ManagementProcessor *g_processor = nullptr;

dlopen_fn real_dlopen() {
    static dlopen_fn fn = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
    return fn;
}

void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...) {
    FILE *out = g_log != nullptr ? g_log : stderr;
    fprintf(out, "preload: pid %ld: ", static_cast<long>(getpid()));
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
    fflush(out);
}

bool build_host(std::string &error) {
    const char *log_path = getenv("ORVEK_BROKER_HOST_LOG");
    if (log_path != nullptr && *log_path != '\0' && g_log == nullptr) {
        g_log = fopen(log_path, "a");
        if (g_log == nullptr) {
            error = std::string("cannot open the host log ") + log_path;
            return false;
        }
        setvbuf(g_log, nullptr, _IOLBF, 0);
    }

    hostsim::Scenario scenario = hostsim::default_scenario();
    const char *scenario_path = getenv("ORVEK_BROKER_SCENARIO");
    if (scenario_path != nullptr && *scenario_path != '\0' &&
        !hostsim::load_scenario_file(scenario_path, scenario, error))
        return false;

    double speed = 1.0;
    if (const char *text = getenv("ORVEK_BROKER_HOST_SPEED"); text != nullptr && *text != '\0') {
        char *end = nullptr;
        speed = strtod(text, &end);
        // 0 would let sleeps pass at once: with no time limit the agent
        // would spin through host time.
        if (end == text || *end != '\0' || !(speed > 0)) {
            error = std::string("ORVEK_BROKER_HOST_SPEED must be a number above 0, not ") + text;
            return false;
        }
    }

    const char *root = getenv("ORVEK_BROKER_HOST_ROOT");
    std::unique_ptr<hostsim::Host> host =
        hostsim::Host::create(scenario, error, root != nullptr ? root : "");
    if (!host) return false;
    if (!hostsim::install_legacy_drivers(*host, error)) return false;
    auto processor = std::make_unique<hostsim::ManagementProcessor>(*host);
    processor->start();
    host->set_speed(speed);
    if (g_log != nullptr) host->set_log_echo(g_log);
    // On a real host the agent's exit ends the broker's provider process;
    // do the same, and leave a line the test can look for.
    host->set_exit_handler([](int status) {
        note("the provider ended the process with status %d", status);
        exit(status);
    });

    g_ops = host->attach();
    g_host = host.release();
    g_processor = processor.release();
    return true;
}

// Binds a library the broker has just loaded. False: it must not run.
bool bind_library(void *library, const char *path) {
    auto bind = reinterpret_cast<bind_fn>(dlsym(library, "orvek_host_bind"));
    if (bind == nullptr) {
        note("%s has no orvek_host_bind", path);
        return false;
    }
    bool first = g_ops == nullptr;
    std::string error;
    if (first && !build_host(error)) {
        note("cannot build the simulated host: %s", error.c_str());
        return false;
    }
    if (bind(g_ops) != 0) {
        note("orvek_host_bind refused the host table of %s", path);
        return false;
    }
    // A second binding means the library was unloaded and loaded again in
    // this process: the test counts these lines.
    if (first)
        note("bound the simulated host to %s", path);
    else
        note("bound the simulated host again to %s", path);
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *dlopen(const char *file, int mode) {
    dlopen_fn real = real_dlopen();
    if (real == nullptr) return nullptr;
    if (file == nullptr || strstr(file, "orvekcimprovider") == nullptr) return real(file, mode);

    std::lock_guard<std::mutex> lock(g_mutex);
    // Already loaded: bound when it was first loaded.
    if (void *loaded = real(file, RTLD_LAZY | RTLD_NOLOAD); loaded != nullptr) {
        dlclose(loaded);
        return real(file, mode);
    }
    void *library = real(file, mode);
    if (library == nullptr) return nullptr;
    if (!bind_library(library, file)) {
        dlclose(library);
        return nullptr;
    }
    return library;
}
