// The whole agent on its own thread against a simulated host already bound
// through the host boundary, as the broker's provider would run it.
#ifndef ORVEK_TESTS_FUZZ_AGENT_RUN_H
#define ORVEK_TESTS_FUZZ_AGENT_RUN_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "agent/agent_main.h"
#include "hostsim/host_model.h"
#include "platform/host.h"

namespace fuzz {

enum class AgentRun {
    Finished,      // reached the time limit or ended by itself; stopped and joined
    Hung,          // neither, within the wall-time limit
    EndedProcess,  // asked to end the process
};

// Runs the agent until the host reaches its time limit or the agent ends by
// itself, then stops and joins it. A hung agent, or one parked in the
// process's exit, cannot be joined: its thread is left behind, as the caller
// aborts.
inline AgentRun run_agent_to_limit(hostsim::Host &host, int64_t wall_limit_ms) {
    constexpr int64_t kWaitStepMs = 20;
    std::atomic<bool> ended{false};
    std::thread agent([&ended] {
        main_func();
        ended = true;
    });
    bool settled = false;
    for (int64_t waited = 0; !settled && !ended && waited < wall_limit_ms; waited += kWaitStepMs)
        settled = host.wait_until_settled(kWaitStepMs);
    const AgentRun result = !settled && !ended    ? AgentRun::Hung
                            : host.exit_requested() ? AgentRun::EndedProcess
                                                    : AgentRun::Finished;
    if (result != AgentRun::Finished) {
        agent.detach();
        return result;
    }
    host_request_stop();
    agent.join();
    return result;
}

}  // namespace fuzz

#endif
