// libFuzzer target for the scenario parser: any bytes either parse into a
// scenario that passes its own cross-checks, or are refused with a message
// naming where; nothing crashes, hangs or trips a sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostsim/host_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    hostsim::Scenario scenario;
    std::string error;
    if (hostsim::parse_scenario(text, scenario, error)) {
        // What the parser accepts, the host accepts: nothing slips past the
        // checks that keep the host's files inside its root.
        if (!hostsim::validate_scenario(scenario, error)) std::abort();
    } else if (error.empty()) {
        std::abort();  // a refusal always says why
    }
    return 0;
}
