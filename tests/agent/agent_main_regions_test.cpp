// The OCS side of the agent's start-up against a simulated host whose
// firmware publishes the regions: the period the OCSD asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "agent/agent_state.h"
#include "agent/driver_tables.h"
#include "agent/ocs_sensor.h"
#include "agent/poll_scheduler.h"
#include "common_api/common_api.h"
#include "hostsim/host_model.h"
#include "platform/host.h"

namespace {

// A host with one natively driven card of ours in both regions.
hostsim::Scenario one_native_card(uint32_t request_interval_s) {
    hostsim::Scenario s = hostsim::default_scenario();
    s.cards.erase(std::remove_if(s.cards.begin(), s.cards.end(),
                                 [](const hostsim::Card &c) { return c.driver != "olkn"; }),
                  s.cards.end());
    s.regions.ocsd.slots.clear();
    s.regions.ocbb.slots.clear();
    for (const auto &c : s.cards) {
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    s.regions.ocsd.request_interval = request_interval_s;
    s.events.clear();
    s.faults.clear();
    return s;
}

class AgentStartUpOnRegions : public ::testing::Test {
protected:
    void Start(const hostsim::Scenario &scenario) {
        std::string error;
        host = hostsim::Host::create(scenario, error);
        ASSERT_TRUE(host) << error;
        ASSERT_EQ(orvek_host_bind(host->attach()), 0);
        release_agent_state();
        find_loaded_drivers();
        find_loaded_native_drivers();
        ASSERT_EQ(CommonAgentInit(&handle), 1);
    }
    void TearDown() override {
        release_agent_state();
        if (handle != nullptr) CommonAgentExit(handle);
        handle = nullptr;  // the test body calls TearDown between its cases
        orvek_host_bind(nullptr);
        host_clear_stop();
        host.reset();
    }
    bool logged(const std::string &text) const {
        for (const auto &line : host->log_lines())
            if (line.text == text) return true;
        return false;
    }

    std::unique_ptr<hostsim::Host> host;
    COMMON_AGENT_HANDLE handle = nullptr;
};

TEST_F(AgentStartUpOnRegions, TheOcsdPeriodInWholeSecondsSchedulesTheJobOrDisablesIt) {
    struct Case {
        uint32_t request_interval_s;
        long period_s;  // 0: no job
    } cases[] = {
        {30, 30},
        {5, 5},
        {0, 0},
        // The library's milliseconds are 32 bits wide: these wrap to 704 ms
        // (below one second: off) and 1704 ms (rounded down to 1 s).
        {4294968, 0},
        {4294969, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("RequestInterval " + std::to_string(c.request_interval_s));
        TearDown();
        Start(one_native_card(c.request_interval_s));

        EXPECT_EQ(ocs_init(handle), 0);
        if (c.period_s == 0) {
            EXPECT_TRUE(logged("OCS poll disabled"));
            EXPECT_EQ(poll_count, 0);
            EXPECT_EQ(ocs_dev_count, 0);
            EXPECT_FALSE(logged("ocs_init failed, no OCS polling"));
            continue;
        }
        EXPECT_FALSE(logged("OCS poll disabled"));
        ASSERT_EQ(ocs_dev_count, 1);
        EXPECT_EQ(ocs_devs[0].dev.drv, &native_driver_info[0]);
        ASSERT_EQ(poll_count, 1);
        EXPECT_EQ(poll_entries[0].poll, &ocs_poll);
        EXPECT_EQ(poll_entries[0].interval.tv_sec, c.period_s);
        EXPECT_EQ(poll_entries[0].interval.tv_nsec, 0);
    }
}

}  // namespace
