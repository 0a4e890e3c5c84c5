// The agent over 100,000 OCS polls of host time, and the OCB polls that fall
// in that time (8,334), on a host of one native dual-port card: every job
// keeps running and writing, and the process's heap after the first minute
// of host time never grows. Under the sanitizers the leak checker also sees
// everything the library left at its shutdown.
//
// A native host, as a legacy one makes the host itself do far more work per
// poll (its procfs tree is rewritten at every step of host time) and its own
// records grow with the counters' digits; the benchmarks count the agent's
// heap alone on a mixed host (make bench, heap/mixed).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "long_run.h"
#include "many_cards.h"

using namespace hostsim_test;

TEST(LongRun, HeapIsFlatOverOneHundredThousandPolls) {
    constexpr uint64_t kPolls = 100000;
    // Every minute of host time, at the middle of an OCS period.
    hostsim::Scenario scenario = many_cards_scenario(CardMix::Native, 1);
    // The polls are counted on the 5 s grid from host time 0: requests take no host time.
    scenario.costs = hostsim::HostCosts::zero();
    const LongRun run = run_long(scenario, ORVEK_PROVIDER_LIBRARY, kPolls, 60);
    ASSERT_EQ(run.error, "");
    ASSERT_FALSE(run.agent_exited);
    EXPECT_EQ(run.ocs_polls, kPolls);
    // 60 s apart from 0 s over (kPolls - 1) * 5 s; each wrote and released.
    EXPECT_EQ(run.ocb_polls, (kPolls - 1) * 5 / 60 + 1);
    EXPECT_EQ(run.ocb_releases, run.ocb_polls);
    // The provider's start and the clean-up's join, nothing between.
    EXPECT_EQ(run.log_lines, 2u);

    ASSERT_GT(run.samples.size(), 2u);
    const HeapSample *minute = nullptr;
    for (const HeapSample &s : run.samples)
        if (s.host_ns >= 60 * hostsim::kNsPerSecond) {
            minute = &s;
            break;
        }
    ASSERT_NE(minute, nullptr);
    std::printf("heap: %" PRIu64 " bytes after start-up, %" PRIu64 " at %" PRId64 " s, %" PRIu64
                " after %" PRIu64 " polls\n",
                run.samples.front().bytes, minute->bytes, minute->host_ns / hostsim::kNsPerSecond,
                run.samples.back().bytes, kPolls);
    for (const HeapSample &s : run.samples)
        if (s.host_ns > minute->host_ns && s.bytes != minute->bytes) {
            ADD_FAILURE() << "the heap went from " << minute->bytes << " bytes at "
                          << minute->host_ns / hostsim::kNsPerSecond << " s to " << s.bytes << " at "
                          << s.host_ns / hostsim::kNsPerSecond << " s";
            break;
        }
}
