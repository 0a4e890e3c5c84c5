// Host time per operation: the cost table, how a request's cost moves the
// clock and runs what falls due, and what realistic costs do to a run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hostsim/host_model.h"
#include "hostsim/run.h"
#include "stats_run.h"

using namespace hostsim;

namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;

TEST(HostCosts, AKindTakesItsOwnCostElseItsFamilys) {
    const HostCosts costs = HostCosts::defaults();
    const struct {
        const char *kind;
        int64_t ns;
    } cases[] = {
        {"shell.run", 1000 * kMs},
        {"mgmt.invoke.mem_read", 300 * kUs},
        {"mgmt.invoke.port_info", 30 * kUs},  // the family's
        {"mgmt.invoke", 30 * kUs},
        {"node.ioctl.private_mem_write", 20 * kUs},
        {"node.ioctl.mii", 50 * kUs},
        {"mgmt.open_failed.olkn", 0},  // counted, but no request of its own
        {"region.ocbb_bytes", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(costs.of(c.kind), c.ns) << c.kind;
    EXPECT_EQ(HostCosts::zero().of("shell.run"), 0);
}

TEST(HostCosts, ScenarioSetsCostsInSeconds) {
    const std::string card = R"("cards": [{"name": "a", "bus": 3, "device": 0, "device_id": 1, "driver": "olkn"}])";
    struct Case {
        const char *costs;
        const char *kind;
        int64_t ns;
    };
    const Case good[] = {
        {R"({"*": 0, "shell.run": 2})", "shell.run", 2000 * kMs},
        {R"({"*": 0, "shell.run": 2})", "mgmt.invoke.mem_read", 0},
        {R"({"mgmt.invoke.mem_read": 0.0005})", "mgmt.invoke.mem_read", 500 * kUs},
        {R"({"mgmt.invoke.mem_read": 0.0005})", "shell.run", 1000 * kMs},  // the rest keep their defaults
        {R"({"mgmt.invoke": 0.001})", "mgmt.invoke.port_info", 1 * kMs},
        {R"({"*": 0.000002})", "log.line", 2 * kUs},
    };
    for (const Case &c : good) {
        Scenario s;
        std::string error;
        ASSERT_TRUE(parse_scenario("{" + card + R"(, "costs": )" + c.costs + "}", s, error)) << error;
        EXPECT_EQ(s.costs.of(c.kind), c.ns) << c.costs << " " << c.kind;
    }
    const struct {
        const char *costs;
        const char *error;
    } bad[] = {
        {R"({"shell.runs": 1})", "costs.shell.runs: unknown operation kind"},
        {R"({"mgmt.invoke.teleport": 1})", "costs.mgmt.invoke.teleport: unknown operation kind"},
        {R"({"shell.run": -1})", "costs.shell.run: out of range 0..3600"},
        {R"({"*": "fast"})", "costs.*: expected a number"},
        {R"(5)", "costs: expected an object of kind: seconds"},
    };
    for (const auto &c : bad) {
        Scenario s;
        std::string error;
        EXPECT_FALSE(parse_scenario("{" + card + R"(, "costs": )" + c.costs + "}", s, error)) << c.costs;
        EXPECT_EQ(error, c.error);
    }
}

// A request's cost passes before it takes effect: what falls due meanwhile
// happens at its own time, inside the request; the time limit is never passed.
TEST(HostCosts, ChargeRunsWhatFallsDueAndStopsAtTheLimit) {
    Scenario s;
    s.costs = HostCosts::zero();
    s.costs.ns["shell.run"] = 1000 * kMs;
    std::string error;
    std::unique_ptr<Host> host = Host::create(s, error);
    ASSERT_TRUE(host) << error;
    int64_t ran_at = -1;
    host->schedule(400 * kMs, [&] { ran_at = host->now_ns(); });
    host->charge("shell.run");
    EXPECT_EQ(ran_at, 400 * kMs);
    EXPECT_EQ(host->now_ns(), 1000 * kMs);

    host->charge("mgmt.invoke.mem_read");  // free in this table
    EXPECT_EQ(host->now_ns(), 1000 * kMs);
    host->charge("shell.run", 3);
    EXPECT_EQ(host->now_ns(), 4000 * kMs);

    host->set_time_limit(4500 * kMs);
    host->charge("shell.run");
    EXPECT_EQ(host->now_ns(), 4500 * kMs);
    host->charge("shell.run");
    EXPECT_EQ(host->now_ns(), 4500 * kMs) << "at the limit requests take no time";
}

RunOptions quiet_run(Scenario s, double seconds) {
    RunOptions o = quiet_stats_options(seconds);
    o.scenario = std::move(s);
    return o;
}

// With the estimates, start-up, polls and windows take host time: the
// start-up at least its pipelines, a window at least the page requests
// inside it, and a poll at least its window.
TEST(HostCosts, BuiltInScenarioTakesHostTime) {
    RunResult r = run_host(quiet_run(default_scenario(), 130));
    ASSERT_EQ(r.status, 0) << r.error;
    const JobStats *startup = r.stats.find("start-up");
    ASSERT_NE(startup, nullptr);
    EXPECT_GE(count_of(*startup, "time.host_ns"), count_of(*startup, "shell.run") * 1000 * kMs);
    EXPECT_GT(count_of(*startup, "shell.run"), 0u);
    size_t ocb_kinds = 0;
    for (const JobStats &job : r.stats.jobs) {
        if (job.kind.rfind("OCB ", 0) != 0) continue;
        SCOPED_TRACE(job.kind);
        ++ocb_kinds;
        const uint64_t hold = count_of(job, "semaphore.hold_ns");
        EXPECT_GT(hold, 0u);
        EXPECT_LE(hold, count_of(job, "time.host_ns"));
        // The release and the records between the grant and it: at least one
        // write per record besides the release.
        EXPECT_GE(hold, count_of(job, "semaphore.releases") * 20 * kUs);
    }
    EXPECT_GE(ocb_kinds, 2u);
    // Still every 5 s: the OCS polls take a few milliseconds each.
    const JobStats *ocs = r.stats.find("OCS");
    ASSERT_NE(ocs, nullptr);
    EXPECT_GE(ocs->runs, 24u);
    EXPECT_LT(count_of(*ocs, "time.host_ns") / ocs->runs, 100 * kMs);
    for (const auto &card : r.view.ocbb.cards) EXPECT_EQ(card.semaphore.writes_outside_window, 0u);
}

// Polls that take longer than their period (every driver request two
// seconds, a sensor poll a dozen requests): the agent runs them back to back,
// each writing its sensor, logs no scheduler trouble, and the shutdown still
// ends the run at its limit.
TEST(HostCosts, PollsLongerThanTheirPeriod) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse_scenario(R"({"name": "slow driver", "cards": [
      {"name": "nic0", "bus": 3, "device": 0, "vendor_id": "0xF3E1", "device_id": "0x7A01",
       "subsystem_vendor_id": "0x103C", "driver": "olkn", "functions": 1,
       "sensors": [{"index": 0, "temp": 45}]}],
      "costs": {"*": 0, "mgmt.invoke": 2}})",
                               s, error))
        << error;
    RunResult r = run_host(quiet_run(s, 400));
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.view.host_time_ms, 400000);
    ASSERT_FALSE(r.view.ocsd.cards.empty());
    const SensorView &sensor = r.view.ocsd.cards[0].sensors[0];
    EXPECT_EQ(sensor.state, SensorView::State::Present);
    EXPECT_TRUE(sensor.checksum_ok);
    EXPECT_GE(sensor.update_count, 3u);
    EXPECT_LT(sensor.update_count, 400u / 5) << "the polls overran their period";
    EXPECT_EQ(r.view.sensor_tracks[0][0].checksum_failures, 0u);
    EXPECT_EQ(r.view.sensor_tracks[0][0].counter_regressions, 0u);
    for (const LogLine &line : r.log) {
        EXPECT_EQ(line.text.find("add_poll_entry"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("nanosleep"), std::string::npos) << line.text;
    }
}

}  // namespace
