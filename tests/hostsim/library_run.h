// Runs the real provider library on a simulated host as a broker would: load
// it, bind it to the host, create the provider, let the agent run to the
// host's time limit, shut it down. The library is released before returning,
// so before the host goes. Every run is held to the host's invariants: a
// broken one fails the test that ran it.
#ifndef ORVEK_TESTS_HOSTSIM_LIBRARY_RUN_H
#define ORVEK_TESTS_HOSTSIM_LIBRARY_RUN_H

#include <gtest/gtest.h>

#include <chrono>

#include "hostsim/host_model.h"
#include "hostsim/invariants.h"
#include "standin/loader/cmpi_loader.h"

namespace hostsim_test {

// True when the agent ended the process (the exit hook) instead of running
// to the limit. *shutdown_wall, when given, receives the wall time of the
// shutdown's clean-up; *invariants_out, the host's invariants at the end.
inline bool run_library_to_limit(hostsim::Host &host,
                                 std::chrono::steady_clock::duration *shutdown_wall = nullptr,
                                 hostsim::InvariantReport *invariants_out = nullptr) {
    cmpi_loader loader;
    EXPECT_TRUE(loader.load(ORVEK_PROVIDER_LIBRARY)) << loader.error();
    EXPECT_EQ(loader.bind_host(host.attach()), 0);
    EXPECT_NE(loader.create(), nullptr);
    EXPECT_TRUE(host.wait_until_settled(120000)) << "the agent never reached the time limit";
    bool exited = host.exit_requested();
    auto start = std::chrono::steady_clock::now();
    if (!exited) {
        loader.cleanup(true);
        host.cleanup_returned();
    }
    if (shutdown_wall != nullptr) *shutdown_wall = std::chrono::steady_clock::now() - start;
    // An agent that ended the process left no clean-up to judge the end by.
    const hostsim::InvariantReport invariants = host.check_invariants(!exited);
    EXPECT_TRUE(invariants.ok()) << "broken invariants on \"" << host.scenario().name << "\":\n"
                                 << invariants.text();
    if (invariants_out != nullptr) *invariants_out = invariants;
    loader.bind_host(nullptr);
    return exited;
}

}  // namespace hostsim_test

#endif
