// Runs of the library that print nothing and count what the agent costs the
// host (run --stats), and reading those counts.
#ifndef ORVEK_TESTS_HOSTSIM_STATS_RUN_H
#define ORVEK_TESTS_HOSTSIM_STATS_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hostsim/host_stats.h"
#include "hostsim/run.h"

// A quiet counted run of `seconds` of host time on the built-in scenario, or
// on the one parsed from `scenario_json` when given.
inline hostsim::RunOptions quiet_stats_options(double seconds, const char *scenario_json = nullptr) {
    hostsim::RunOptions o;
    o.library = ORVEK_PROVIDER_LIBRARY;
    o.out = nullptr;
    o.err = nullptr;
    o.seconds = seconds;
    o.stats = true;
    if (scenario_json != nullptr) {
        hostsim::Scenario s;
        std::string error;
        EXPECT_TRUE(hostsim::parse_scenario(scenario_json, s, error)) << error;
        o.scenario = s;
    }
    return o;
}

// A counter of one job kind; a counter the host never noted is 0.
inline uint64_t count_of(const hostsim::JobStats &job, const std::string &name) {
    auto it = job.counts.find(name);
    return it == job.counts.end() ? 0 : it->second;
}

#endif
