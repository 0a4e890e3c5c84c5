// The agent thread inside the loaded library: one agent per process, the
// broker's idle clean-up that must never block, and the shutdown clean-up
// that stops and joins the agent.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "provider_fixture.h"
#include "standin/loader/cmpi_loader.h"

namespace {

using provider_test::join_message;
using provider_test::kJoinFailedMessage;
using provider_test::ProviderTest;

// For wait_for predicates, which run under the host's lock.
bool agent_ended(const provider_test::ProviderHost &host) {
    return std::find(host.lines.begin(), host.lines.end(), "No devices to poll") != host.lines.end();
}

const std::string kFirstDiscoveryMessage =
    "find_loaded_drivers: Unable to stat driver path for driver_info[0]\n";

TEST_F(ProviderTest, IdleCleanUpLeavesARunningAgentAloneAndShutdownStopsAndJoinsIt) {
    host.hold_agent = true;
    ASSERT_NE(loader.create(), nullptr);
    ASSERT_TRUE(host.wait_for([&] { return host.agent_held; }));
    const pthread_t agent = agent_thread_id();

    // The broker's idle unload: answered at once, the agent keeps running and
    // the library stays loaded.
    cmpi_cleanup_result idle = loader.cleanup(false);
    ASSERT_TRUE(idle.called);
    ASSERT_TRUE(idle.returned);
    EXPECT_EQ(idle.status.rc, CMPI_RC_NEVER_UNLOAD);
    EXPECT_EQ(idle.status.msg, nullptr);
    EXPECT_FALSE(idle.unloaded);
    EXPECT_EQ(host.count(join_message(agent)), 0u);

    // Shutdown: the stop request wakes the agent, which finds nothing to
    // poll, takes its orderly end and is joined; the broker's thread gets its
    // answer back, to end the process itself.
    cmpi_cleanup_result shutdown = loader.cleanup(true);
    ASSERT_TRUE(shutdown.called);
    ASSERT_TRUE(shutdown.returned) << "the terminating clean-up must return to the broker";
    EXPECT_EQ(shutdown.status.rc, CMPI_RC_OK);
    EXPECT_TRUE(shutdown.unloaded);
    EXPECT_EQ(host.count(join_message(agent)), 1u);
    EXPECT_EQ(host.count("No devices to poll"), 0u) << "a stopped agent does not end the process";
    std::lock_guard<std::mutex> g(host.lock);
    EXPECT_EQ(host.exit_status, -1);
}

TEST_F(ProviderTest, ASecondFactoryCallStartsNoSecondAgent) {
    host.hold_agent = true;
    CMPIInstanceMI *mi = loader.create();
    ASSERT_NE(mi, nullptr);
    ASSERT_TRUE(host.wait_for([&] { return host.agent_held; }));
    const pthread_t agent = agent_thread_id();

    EXPECT_EQ(loader.create(), mi);
    EXPECT_TRUE(pthread_equal(agent_thread_id(), agent));

    cmpi_cleanup_result shutdown = loader.cleanup(true);
    EXPECT_TRUE(shutdown.returned);
    EXPECT_EQ(host.count(kFirstDiscoveryMessage), 1u) << "one agent ran its start-up";
    EXPECT_EQ(host.count(join_message(agent)), 1u);
}

TEST_F(ProviderTest, AnAgentWithNothingToPollEndsItselfAndIdleCleanUpThenJoinsIt) {
    ASSERT_NE(loader.create(), nullptr);
    ASSERT_TRUE(host.wait_for([&] { return agent_ended(host); }));
    const pthread_t agent = agent_thread_id();
    {
        std::lock_guard<std::mutex> g(host.lock);
        EXPECT_EQ(host.exit_status, -1) << "the broker's process must go on";
        ASSERT_GE(host.lines.size(), 5u);
        const std::vector<std::string> ending(host.lines.end() - 5, host.lines.end());
        EXPECT_EQ(ending, (std::vector<std::string>{
                              "No Orvek OCS devices found. Aborting.",
                              "ocs_init failed, no OCS polling",
                              "No Orvek OCB devices found. Aborting.\n",
                              "ocb_init failed, no ocb polling\n",
                              "No devices to poll",
                          }));
    }

    // The agent thread is ending; an idle clean-up joins it once it has,
    // without ever blocking.
    const std::string joined = join_message(agent);
    for (int tries = 0; tries < 20000 && host.count(joined) == 0; ++tries) {
        cmpi_cleanup_result idle = loader.cleanup(false);
        ASSERT_TRUE(idle.returned);
        EXPECT_EQ(idle.status.rc, CMPI_RC_NEVER_UNLOAD);
        EXPECT_FALSE(idle.unloaded);
        if (host.count(joined) == 0) usleep(1000);
    }
    ASSERT_EQ(host.count(joined), 1u);

    // Joined once: later clean-ups join nothing more. An idle one still keeps
    // the library; a shutdown answers OK.
    cmpi_cleanup_result again = loader.cleanup(false);
    EXPECT_EQ(again.status.rc, CMPI_RC_NEVER_UNLOAD);
    cmpi_cleanup_result shutdown = loader.cleanup(true);
    ASSERT_TRUE(shutdown.returned);
    EXPECT_EQ(shutdown.status.rc, CMPI_RC_OK);
    EXPECT_TRUE(shutdown.unloaded);
    EXPECT_EQ(host.count(joined), 1u);
    EXPECT_EQ(host.count(kJoinFailedMessage), 0u);
}

// The broker calls clean-ups from several threads: its idle check, and a
// stop thread for each repeated shutdown signal.
TEST_F(ProviderTest, CleanUpsOnOtherThreadsDuringAShutdownsJoin) {
    host.hold_agent = true;
    host.hold_after_wake = true;
    CMPIInstanceMI *mi = loader.create();
    ASSERT_NE(mi, nullptr);
    ASSERT_TRUE(host.wait_for([&] { return host.agent_held; }));
    const pthread_t agent = agent_thread_id();

    struct Call {
        CMPIInstanceMI *mi;
        CMPIBoolean terminating;
        CMPIStatus status{};
        bool returned = false;
    };
    auto call = [](void *arg) -> void * {
        auto *c = static_cast<Call *>(arg);
        c->status = c->mi->ft->cleanup(c->mi, nullptr, c->terminating);
        c->returned = true;
        return nullptr;
    };
    Call first{mi, 1};
    pthread_t first_thread;
    ASSERT_EQ(pthread_create(&first_thread, nullptr, call, &first), 0);
    ASSERT_TRUE(host.wait_for([&] { return host.woken; })) << "the shutdown asked the agent to stop";

    // The agent is still held: the first shutdown is joining it now.
    CMPIStatus idle = mi->ft->cleanup(mi, nullptr, 0);
    EXPECT_EQ(idle.rc, CMPI_RC_NEVER_UNLOAD) << "answered at once";

    Call second{mi, 1};
    pthread_t second_thread;
    ASSERT_EQ(pthread_create(&second_thread, nullptr, call, &second), 0);
    usleep(20000);
    EXPECT_EQ(host.count(join_message(agent)), 0u);

    {
        std::lock_guard<std::mutex> g(host.lock);
        host.release_agent = true;
        host.changed.notify_all();
    }
    pthread_join(first_thread, nullptr);
    pthread_join(second_thread, nullptr);
    ASSERT_TRUE(first.returned);
    ASSERT_TRUE(second.returned);
    EXPECT_EQ(first.status.rc, CMPI_RC_OK);
    EXPECT_EQ(second.status.rc, CMPI_RC_OK);
    EXPECT_EQ(host.count(join_message(agent)), 1u) << "one join, naming the agent";
    EXPECT_EQ(host.count(kJoinFailedMessage), 0u);
}

TEST_F(ProviderTest, OnceItsAgentWasJoinedTheFactoryStartsAFreshOne) {
    ASSERT_NE(loader.create(), nullptr);
    ASSERT_TRUE(host.wait_for([&] { return agent_ended(host); }));
    const std::string first_joined = join_message(agent_thread_id());
    for (int tries = 0; tries < 20000 && host.count(first_joined) == 0; ++tries) {
        ASSERT_TRUE(loader.cleanup(false).returned);
        if (host.count(first_joined) == 0) usleep(1000);
    }
    ASSERT_EQ(host.count(first_joined), 1u);

    host.hold_agent = true;
    ASSERT_NE(loader.create(), nullptr);
    ASSERT_TRUE(host.wait_for([&] { return host.agent_held; })) << "no second agent started";
    EXPECT_EQ(host.count(kFirstDiscoveryMessage), 2u);

    cmpi_cleanup_result shutdown = loader.cleanup(true);
    EXPECT_TRUE(shutdown.returned);
    // Thread identifiers may be reused: count the join messages by their text.
    size_t joins = 0;
    for (const auto &line : host.log())
        if (line.rfind("orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join", 0) == 0) ++joins;
    EXPECT_EQ(joins, 2u);
    EXPECT_EQ(host.count("No devices to poll"), 1u) << "the second agent was stopped, not ended";
}

}  // namespace
