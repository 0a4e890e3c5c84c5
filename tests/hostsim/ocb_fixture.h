// The OCB side of the agent from end to end: a scenario built in code, the
// real provider library loaded as the broker loads it, the simulated
// management processor reading the OCBB instances back. What one run leaves
// behind is kept for the tests to look at.
#ifndef ORVEK_TESTS_HOSTSIM_OCB_FIXTURE_H
#define ORVEK_TESTS_HOSTSIM_OCB_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"
#include "library_run.h"
#include "scenario_builders.h"

namespace ocbtest {

using namespace hostsim;

using hostsim_test::card;
using hostsim_test::function;

// Every card in both regions, in card order.
inline Scenario scenario_of(const char *name, std::vector<Card> cards) {
    Scenario s;
    s.name = name;
    s.cards = std::move(cards);
    for (const Card &c : s.cards) {
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    return s;
}

// A port's counters at a whole second of host time: the base plus the rate.
inline PortCounters counters_at(const PortData &p, int64_t seconds) {
    PortCounters k = p.counters;
    const uint64_t t = static_cast<uint64_t>(seconds);
    k.rxframes += p.rate.rx_frames * t;
    k.rxupacks += p.rate.rx_frames * t;
    k.rxbytes += p.rate.rx_bytes * t;
    k.txframes += p.rate.tx_frames * t;
    k.txupacks += p.rate.tx_frames * t;
    k.txbytes += p.rate.tx_bytes * t;
    return k;
}

// A MAC field as the management processor reads it: two zero bytes, then the
// address from its first octet on.
inline std::array<uint8_t, 8> mac_field(uint64_t mac) {
    std::array<uint8_t, 8> b{};
    for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
    return b;
}

// A fixed-width text field: the text, then `fill` up to `width` bytes.
inline std::string padded(const std::string &text, size_t width, char fill) {
    std::string s = text.substr(0, width);
    s.resize(width, fill);
    return s;
}

struct AgentRun {
    MpView view;
    std::vector<LogLine> log;
    std::vector<MpEvent> events;
    std::vector<NativeCall> calls;
    // The processor's decode at its latest release of each slot, taken at
    // each of the requested host times and at the end.
    std::vector<std::vector<std::optional<OcbCardView>>> snapshots;
    std::vector<std::optional<OcbCardView>> last_release;
    int64_t end_ns = 0;
    bool exited = false;
    std::chrono::steady_clock::duration shutdown_wall{};
    InvariantReport invariants;  // asserted by the run; kept for the lost write-backs

    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const LogLine &l : log) n += l.text == text;
        return n;
    }
    std::vector<int64_t> times(const std::string &text) const {
        std::vector<int64_t> t;
        for (const LogLine &l : log)
            if (l.text == text) t.push_back(l.time_ns);
        return t;
    }
    // Host times at which the processor saw the agent release a slot.
    std::vector<int64_t> releases(unsigned slot) const {
        std::vector<int64_t> t;
        for (const MpEvent &e : events)
            if (e.slot == slot && e.kind == MpEvent::Kind::Release) t.push_back(e.time_ns);
        return t;
    }
};

// Runs the agent on `scenario` until host time `run_ns`, then shuts the
// provider down as the broker does.
inline AgentRun run_agent(const Scenario &scenario, int64_t run_ns, const std::vector<int64_t> &snapshot_ns = {}) {
    AgentRun run;
    std::string error;
    std::unique_ptr<Host> host = Host::create(scenario, error);
    EXPECT_TRUE(host) << error;
    if (!host) return run;
    EXPECT_TRUE(install_legacy_drivers(*host, error)) << error;
    ManagementProcessor mp(*host);
    mp.start();
    const unsigned slots = static_cast<unsigned>(host->layout().ocbb_count);
    auto releases = [&mp, slots] {
        std::vector<std::optional<OcbCardView>> v;
        for (unsigned i = 0; i < slots; ++i) v.push_back(mp.last_release_view(i));
        return v;
    };
    run.snapshots.resize(snapshot_ns.size());
    for (size_t i = 0; i < snapshot_ns.size(); ++i)
        host->schedule(snapshot_ns[i], [&run, &releases, i] { run.snapshots[i] = releases(); });
    host->set_time_limit(run_ns);
    host->set_speed(0);

    run.exited = hostsim_test::run_library_to_limit(*host, &run.shutdown_wall, &run.invariants);
    run.view = mp.view();
    run.log = host->log_lines();
    run.events = mp.events();
    run.calls = host->native_calls();
    run.last_release = releases();
    run.end_ns = host->now_ns();
    host->detach();
    return run;
}

}  // namespace ocbtest

#endif
