// A simulated host bound into the product for one test: built from a
// scenario, its native drivers registered, the host boundary bound; all undone
// at teardown (its root directory goes with it).
#ifndef ORVEK_TESTS_HOSTSIM_CORE_FIXTURE_H
#define ORVEK_TESTS_HOSTSIM_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hostsim/host_model.h"
#include "hostsim/invariants.h"
#include "platform/host.h"

namespace coretest {

class BoundHost : public ::testing::Test {
protected:
    // Builds and binds a host; a test may call it again with another scenario.
    void Bind(const hostsim::Scenario &scenario) {
        Unbind();
        std::string error;
        host = hostsim::Host::create(scenario, error);
        ASSERT_TRUE(host) << error;
        ASSERT_EQ(orvek_host_bind(host->attach()), 0);
    }
    void Unbind() {
        orvek_host_bind(nullptr);
        host_clear_stop();
        host.reset();
    }
    // Whatever a test asked of the native drivers, the product's channel
    // destroys every handle it opened, once, and sends requests as the
    // records define them.
    void TearDown() override {
        if (host && check_channel_) {
            const hostsim::InvariantReport r = host->check_invariants(true);
            for (hostsim::Invariant rule : {hostsim::Invariant::HandlesOnce, hostsim::Invariant::WellFormedRequests})
                EXPECT_EQ(r.results[static_cast<size_t>(rule)].violations, 0u) << r.text();
        }
        Unbind();
    }

    // Native requests of one command that reached the drivers.
    size_t CountCalls(uint64_t callback, uint32_t cmd) const {
        size_t n = 0;
        for (const auto &c : host->native_calls()) n += c.callback == callback && c.cmd == cmd;
        return n;
    }

    std::unique_ptr<hostsim::Host> host;
    bool check_channel_ = true;  // off for tests that misuse the channel on purpose
};

// A one-function card of ours with the given driver.
inline hostsim::Card MakeCard(const std::string &name, uint8_t bus, const std::string &driver,
                              uint16_t device_id, int functions = 1) {
    hostsim::Card c;
    c.name = name;
    c.bus = bus;
    c.vendor_id = 0xF3E1;
    c.device_id = device_id;
    c.subsystem_vendor_id = 0x103C;
    c.subsystem_id = 0x5F00;
    c.driver = driver;
    c.driver_version = "1.0-" + driver;
    for (int f = 0; f < functions; ++f) {
        hostsim::Function fn;
        fn.number = static_cast<uint8_t>(f);
        fn.port = static_cast<uint8_t>(f);
        fn.interface = "vmnic" + std::to_string(bus * 4 + f);
        c.functions.push_back(fn);
    }
    return c;
}

// A scenario of the given cards, each in both regions. Requests take no host time: these tests pin host times exactly.
inline hostsim::Scenario MakeScenario(std::vector<hostsim::Card> cards) {
    hostsim::Scenario s;
    s.costs = hostsim::HostCosts::zero();
    s.cards = std::move(cards);
    for (const auto &c : s.cards) {
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    return s;
}

}  // namespace coretest

#endif
