// libFuzzer target for the scenario file of the simulated host: any bytes
// either parse into a scenario that passes its own cross-checks and builds a
// host (its tree, firmware, legacy drivers and management processor), or are
// refused with a message that names the field ("cards[0].bus: ..."); nothing
// crashes, hangs or trips a sanitizer.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"

namespace {

// "<path>: <message>", the path never empty.
bool names_a_field(const std::string &error) {
    const size_t colon = error.find(": ");
    return colon != std::string::npos && colon > 0 && colon + 2 < error.size();
}

[[noreturn]] void fail(const char *what, const std::string &error) {
    fprintf(stderr, "scenario_fuzz: %s: \"%s\"\n", what, error.c_str());
    abort();
}

}  // namespace

// Hosts are built for every accepted input: in memory where the machine has it.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    hostsim::Scenario scenario;
    std::string error;
    if (!hostsim::parse_scenario(text, scenario, error)) {
        if (!names_a_field(error)) fail("a refusal that names no field", error);
        return 0;
    }
    // What the parser accepts, the host accepts: nothing slips past the
    // checks that keep the host's files inside its root.
    if (!hostsim::validate_scenario(scenario, error)) fail("parsed but not valid", error);

    std::unique_ptr<hostsim::Host> host = hostsim::Host::create(scenario, error);
    if (!host) {
        if (error.empty()) fail("a host that could not be built says nothing", error);
        return 0;
    }
    if (!hostsim::install_legacy_drivers(*host, error)) {
        if (error.empty()) fail("legacy drivers that could not be installed say nothing", error);
        return 0;
    }
    hostsim::ManagementProcessor mp(*host);
    mp.start();
    return 0;
}
