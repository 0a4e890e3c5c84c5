// libFuzzer target for the scenario file of the simulated host: any bytes
// either parse into a scenario that passes its own cross-checks, builds a
// host (its tree, firmware, legacy drivers and management processor) and runs
// the agent on it for two seconds of host time, or are refused with a message
// that names the field ("cards[0].bus: ..."); nothing crashes, hangs or trips
// a sanitizer.
#include <stdlib.h>


#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_main.h"
#include "agent_run.h"
#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"
#include "platform/host.h"
#include "platform/mgmt_signatures.h"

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

    // The agent runs to the time limit, or ends by itself with nothing to
    // poll; far more wall time than that takes is a hang.
    constexpr int64_t kRunNs = 2 * hostsim::kNsPerSecond;
    constexpr int64_t kWallLimitMs = 20000;
    host->set_time_limit(kRunNs);
    if (orvek_host_bind(host->attach()) != 0) abort();
    baseDriverId = -1;
    deviceHandle = INDRV_NO_DEVICE_HANDLE;
    const fuzz::AgentRun result = fuzz::run_agent_to_limit(*host, kWallLimitMs);
    if (result == fuzz::AgentRun::Hung) fail("the agent neither reached the time limit nor ended", scenario.name);
    if (result == fuzz::AgentRun::EndedProcess) fail("the agent ended the process", scenario.name);
    host->detach();
    orvek_host_bind(nullptr);
    host_clear_stop();
    return 0;
}
