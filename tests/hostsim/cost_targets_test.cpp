// What the agent may cost the host, checked on the host's counts (never on
// time): one NIC list per start-up, at most one legacy discovery per job run,
// nothing but the clock and the region writes inside a semaphore window, no
// page read twice for one write, and polls that cost the same per card
// however many cards the host has.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "hostsim/host_stats.h"
#include "hostsim/run.h"
#include "stats_run.h"

using namespace hostsim;

namespace {

RunStats run_stats(const std::string &scenario_json, double seconds) {
    RunResult r = run_host(quiet_stats_options(seconds, scenario_json.empty() ? nullptr : scenario_json.c_str()));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.stats.file_events_lost);
    return r.stats;
}

// Native two-function cards on buses 0x10 and up ("n0", "n1", ...), then
// `extra` cards as JSON text.
std::string native_cards(int n, const std::string &extra = "", const std::string &more = "") {
    std::string cards;
    for (int i = 0; i < n; ++i) {
        cards += (i ? ", " : "") + std::string(R"({"name": "n)") + std::to_string(i) + R"(", "bus": )" +
                 std::to_string(0x10 + i) + R"(, "device": 0, "device_id": "0x7A01", "driver": "olkn", "functions": 2})";
    }
    if (!extra.empty()) cards += ", " + extra;
    return R"({"name": "native cards", "cards": [)" + cards + "]" + more + "}";
}

// Another maker's card whose interface node answers the driver-information
// request: the one node a legacy discovery finds on a host without a legacy
// driver, so each discovery shows as one request on it.
const std::string kForeignCard =
    R"({"name": "foreign", "bus": 6, "device": 0, "vendor_id": "0xE4C2", "device_id": "0x1A2B",
        "subsystem_id": "0x0101", "driver": "xnic"})";

// A legacy card (its driver, once loaded, carries physical memory) and a
// native one.
const std::string kMixedCards = R"({"name": "mixed", "cards": [
  {"name": "nat", "bus": 3, "device": 0, "device_id": "0x7A01", "driver": "olkn", "functions": 2},
  {"name": "leg", "bus": 4, "device": 0, "device_id": "0x7B41", "subsystem_id": "0x5D21", "driver": "olk",
   "functions": 2, "sensors": [{"index": 0, "temp": 45}]}]})";

}  // namespace

TEST(CostTargets, OneNicListPerStartUp) {
    for (const std::string &scenario : {std::string(), native_cards(1), native_cards(8), kMixedCards}) {
        SCOPED_TRACE(scenario.empty() ? "built-in" : scenario.substr(0, 40));
        RunStats stats = run_stats(scenario, 65);
        const JobStats *startup = stats.find("start-up");
        ASSERT_NE(startup, nullptr);
        EXPECT_EQ(count_of(*startup, "shell.run"), 1u);
        for (const JobStats &j : stats.jobs)
            if (j.kind != "start-up") {
                EXPECT_EQ(count_of(j, "shell.run"), 0u) << j.kind;
            }
    }
}

// While the agent holds a window, the management processor waits: the agent
// may only read the clock and move region bytes (a native page request opens
// its handle; a legacy transfer opens the driver's node).
TEST(CostTargets, AWindowHoldsOnlyTheRegionWrites) {
    const std::set<std::string> allowed = {
        "window.mgmt.open",          "window.mgmt.invoke.mem_read",  "window.mgmt.invoke.mem_write",
        "window.mem.native_pages_read", "window.mem.native_pages_written", "window.mem.legacy_reads",
        "window.mem.legacy_writes",  "window.mem.legacy_bytes_read", "window.mem.legacy_bytes_written",
        "window.node.open",          "window.node.ioctl.private_mem_read", "window.node.ioctl.private_mem_write",
        "window.region.ocbb_bytes",
    };
    for (const std::string &scenario : {std::string(), native_cards(3, kForeignCard), kMixedCards}) {
        SCOPED_TRACE(scenario.empty() ? "built-in" : scenario.substr(0, 40));
        RunStats stats = run_stats(scenario, 130);
        uint64_t windows = 0;
        for (const JobStats &j : stats.jobs) {
            windows += count_of(j, "semaphore.releases");
            for (const auto &[name, n] : j.counts)
                if (name.rfind("window.", 0) == 0) {
                    EXPECT_TRUE(allowed.count(name)) << j.kind << ": " << name << " " << n;
                }
        }
        EXPECT_GE(windows, 6u);
    }
}

// A host without a legacy driver: each job discovers that once, not before
// every memory access; a legacy driver that loads later is found by the
// first job after it, and carries the memory from then on.
TEST(CostTargets, LegacyDiscoveryAtMostOncePerJobRun) {
    RunStats stats = run_stats(native_cards(2, kForeignCard), 130);
    uint64_t native_pages = 0;
    for (const JobStats &j : stats.jobs) {
        if (j.kind == "start-up") continue;  // names its interfaces through the same node
        // Jobs run back to back after a semaphore pause share one run: "OCB n0 + OCB n1".
        uint64_t jobs_per_run = 1;
        for (size_t at = j.kind.find(" + "); at != std::string::npos; at = j.kind.find(" + ", at + 1)) ++jobs_per_run;
        EXPECT_LE(count_of(j, "node.ioctl.ETHTOOL_GDRVINFO"), j.runs * jobs_per_run) << j.kind;
        native_pages += count_of(j, "mem.native_pages_written");
    }
    EXPECT_GT(native_pages, 0u);

    std::string later = kMixedCards;
    later.insert(later.rfind('}'), R"(, "drivers": {"olk": {"loaded": false}},
        "events": [{"at": 31, "action": "load_driver", "driver": "olk"}])");
    RunStats before = run_stats(later, 30);
    const JobStats *ocs = before.find("OCS");
    ASSERT_NE(ocs, nullptr);
    EXPECT_EQ(count_of(*ocs, "mem.legacy_writes"), 0u);
    // The sensor job at 35 s is the first after the load.
    RunStats after = run_stats(later, 37);
    ocs = after.find("OCS");
    ASSERT_NE(ocs, nullptr);
    EXPECT_GE(count_of(*ocs, "mem.legacy_writes"), 1u);
}

// Natively every page a write touches is read once and written once; the only
// other page reads are the semaphore attempts (the DataAccess word lies in
// one page). So an OCB poll asks for at most twice the pages its writes touch.
TEST(CostTargets, NoPageReadTwiceForOneWrite) {
    RunStats stats = run_stats(native_cards(3), 130);
    int polls = 0;
    for (const JobStats &j : stats.jobs) {
        if (j.kind.rfind("OCB ", 0) != 0) continue;
        ++polls;
        const uint64_t read = count_of(j, "mem.native_pages_read");
        const uint64_t written = count_of(j, "mem.native_pages_written");
        EXPECT_EQ(read, written + count_of(j, "semaphore.attempts")) << j.kind;
        EXPECT_LE(read + written - count_of(j, "semaphore.attempts"), 2 * written) << j.kind;
    }
    EXPECT_GT(polls, 0);
}

// The host's counts for 1, 2, 4 and 8 cards: every counter of the polls
// (all jobs after the start-up, summed) and of the start-up is a + b x cards.
TEST(CostTargets, CountsGrowLinearlyWithTheCards) {
    const std::string prompt = R"(, "management_processor": {"poll_ms": 1, "grant_pause_ms": 0})";
    const int sizes[] = {1, 2, 4, 8};
    std::vector<Counts> polls, startups;
    for (int n : sizes) {
        RunStats stats = run_stats(native_cards(n, "", prompt), 125);
        Counts p, s;
        for (const JobStats &j : stats.jobs)
            for (const auto &[name, v] : j.counts) (j.kind == "start-up" ? s : p)[name] += v;
        // Not requests: a native page write counts the bytes of the page that
        // fall in a region, and with more cards a sensor array's page holds
        // more of the OCSD array.
        for (Counts *c : {&s, &p})
            for (auto it = c->begin(); it != c->end();)
                it = it->first.find("region.") != std::string::npos || it->first == "semaphore.hold_ns"
                         ? c->erase(it)
                         : std::next(it);
        polls.push_back(p);
        startups.push_back(s);
    }
    for (const auto *series : {&polls, &startups}) {
        std::set<std::string> names;
        for (const Counts &c : *series)
            for (const auto &[name, v] : c) names.insert(name);
        for (const std::string &name : names) {
            auto at = [&](size_t i) -> int64_t {
                auto it = (*series)[i].find(name);
                return it == (*series)[i].end() ? 0 : static_cast<int64_t>(it->second);
            };
            const int64_t per_card = at(1) - at(0);
            EXPECT_EQ(at(2) - at(1), 2 * per_card) << (series == &polls ? "polls " : "start-up ") << name;
            EXPECT_EQ(at(3) - at(2), 4 * per_card) << (series == &polls ? "polls " : "start-up ") << name;
        }
    }
}
