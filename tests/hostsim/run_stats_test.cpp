// The host's counts of the agent's activity per job kind (run --stats): the
// same for the same scenario, exact for small hosts whose costs follow from
// what the agent reads per record, and printed as stats.json says.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hostsim/host_stats.h"
#include "hostsim/run.h"
#include "stats_run.h"

using namespace hostsim;

namespace {

// One legacy card (two functions, each its own port) with a copper PHY, and
// one native card of two functions.
constexpr const char *kLegacyCard = R"({"name": "one legacy card", "cards": [
  {"name": "leg0", "bus": 5, "device": 0, "vendor_id": "0xF3E1", "device_id": "0x7A21",
   "subsystem_vendor_id": "0x103C", "subsystem_id": "0x5F00", "driver": "varne",
   "driver_version": "4.0.2-varne", "functions": 2, "phy": {"temp": 52, "thresh": 95, "warn": 105}}]})";
constexpr const char *kNativeCard = R"({"name": "one native card", "cards": [
  {"name": "nic0", "bus": 3, "device": 0, "vendor_id": "0xF3E1", "device_id": "0x7A01",
   "subsystem_vendor_id": "0x103C", "driver": "olkn", "driver_version": "2.4.1.0-olkn", "functions": 2}]})";

// What is deterministic of a run's stats: everything but the CPU time.
std::map<std::string, std::pair<uint64_t, Counts>> comparable(const RunStats &stats) {
    std::map<std::string, std::pair<uint64_t, Counts>> out;
    for (const JobStats &j : stats.jobs) out[j.kind] = {j.runs, j.counts};
    return out;
}

}  // namespace

TEST(RunStats, TheSameScenarioGivesTheSameCounts) {
    RunResult a = run_host(quiet_stats_options(130));
    RunResult b = run_host(quiet_stats_options(130));
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    EXPECT_FALSE(a.stats.file_events_lost);
    ASSERT_NE(a.stats.find("start-up"), nullptr);
    ASSERT_NE(a.stats.find("OCS"), nullptr);
    EXPECT_EQ(comparable(a.stats), comparable(b.stats));
}

// Per OCB poll of a card, what its records cost: the port record reads 18
// procfs files of its function, the function record 17 and sends one private
// request (PCI Express errors), the device record one (link status); each
// request opens the interface's node, as does each 16-byte memory transfer
// (one DataAccess read, then the records and the release). Natively, the
// DataAccess page is read once and every page written is read first.
//
// The card's first OCB job, at 0 s, comes before the processor grants again
// after the start-up's release (200 ms): it collects the records, reads
// DataAccess, pauses, collects them again (as fresh as the attempt that may
// get the window), reads DataAccess again and gives up. The refreshes at 60 s
// and 120 s collect once and write.
TEST(RunStats, KnownCostsOfOneCard) {
    struct Case {
        const char *scenario;
        const char *kind;
        std::map<std::string, uint64_t> startup;  // exact, 0: never seen
        std::map<std::string, uint64_t> refresh;  // per writing poll
        std::map<std::string, uint64_t> failed;   // the poll at 0 s
    };
    const Case cases[] = {
        {kLegacyCard,
         "OCB leg0",
         // Legacy interface names come from the nodes, not from esxcli.
         {{"shell.run", 0}, {"semaphore.attempts", 1}, {"semaphore.grants", 1}, {"semaphore.releases", 1}},
         {{"file.open", 2 * 18 + 2 * 17},
          {"file.read", 2 * 18 + 2 * 17},
          {"node.ioctl.private_pcie_error", 2},
          {"node.ioctl.private_link_status", 1},
          {"node.ioctl.private_mem_read", 1},
          {"node.ioctl.private_mem_write", 7},
          {"node.open", 2 + 1 + 1 + 7},
          {"mem.native_pages_read", 0},
          {"semaphore.attempts", 1},
          {"semaphore.grants", 1},
          {"semaphore.releases", 1},
          {"semaphore.pauses", 0}},
         {{"file.open", 2 * (2 * 18 + 2 * 17)},
          {"file.read", 2 * (2 * 18 + 2 * 17)},
          {"node.ioctl.private_pcie_error", 2 * 2},
          {"node.ioctl.private_link_status", 2 * 1},
          {"node.ioctl.private_mem_read", 2},
          {"node.open", 2 + 2 * (2 + 1)},
          {"semaphore.attempts", 2},
          {"semaphore.pauses", 1}}},
        {kNativeCard,
         "OCB nic0",
         {{"semaphore.attempts", 1}, {"semaphore.grants", 1}, {"semaphore.releases", 1}},
         {{"mem.native_pages_read", 1 + 7},
          {"mem.native_pages_written", 7},
          {"mgmt.invoke.mem_read", 8},
          {"mgmt.invoke.mem_write", 7},
          {"region.ocbb_bytes", 7 * 4096},
          {"file.open", 0},
          {"node.open", 0},
          {"mem.legacy_reads", 0},
          {"semaphore.attempts", 1},
          {"semaphore.grants", 1},
          {"semaphore.releases", 1},
          {"semaphore.pauses", 0}},
         {{"mem.native_pages_read", 2}, {"mgmt.invoke.mem_read", 2}, {"semaphore.attempts", 2},
          {"semaphore.pauses", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        RunOptions o = quiet_stats_options(130, c.scenario);
        // The first poll comes at 0 s, inside the processor's pause after the
        // start-up's window: requests take no host time.
        o.scenario->costs = HostCosts::zero();
        RunResult r = run_host(o);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.status, 0);
        const JobStats *startup = r.stats.find("start-up");
        ASSERT_NE(startup, nullptr);
        EXPECT_EQ(startup->runs, 1u);
        for (const auto &[name, n] : c.startup) EXPECT_EQ(count_of(*startup, name), n) << name;
        const JobStats *poll = r.stats.find(c.kind);
        ASSERT_NE(poll, nullptr);
        ASSERT_EQ(poll->runs, 3u);
        for (const auto &[name, n] : c.refresh) {
            auto failed = c.failed.find(name);
            EXPECT_EQ(count_of(*poll, name), 2 * n + (failed == c.failed.end() ? 0 : failed->second)) << name;
        }
        // A sensor write every 5 s, each its own job; none waits for a window.
        const JobStats *ocs = r.stats.find("OCS");
        ASSERT_NE(ocs, nullptr);
        EXPECT_EQ(ocs->runs, 27u);
        EXPECT_EQ(count_of(*ocs, "semaphore.attempts"), 0u);
        EXPECT_EQ(r.stats.jobs.size(), 3u);
    }
}

// At start-up the agent waits for its window without limit: every refused
// attempt is followed by a pause inside the one start-up run. One refused
// read more is the start-up's read of the instance header, which covers the
// word: the host sees memory, not which field the agent wanted.
TEST(RunStats, StartUpWaitForTheWindowIsOneRun) {
    std::string scenario = kLegacyCard;
    scenario.insert(scenario.rfind('}'), R"(, "regions": {"ocbb": {"initial_data_access": "0xFFFFFFFF"}},
                                                 "management_processor": {"first_grant_s": 2})");
    RunResult r = run_host(quiet_stats_options(10, scenario.c_str()));
    ASSERT_EQ(r.error, "");
    const JobStats *startup = r.stats.find("start-up");
    ASSERT_NE(startup, nullptr);
    EXPECT_EQ(startup->runs, 1u);
    EXPECT_EQ(count_of(*startup, "semaphore.grants"), 1u);
    EXPECT_EQ(count_of(*startup, "semaphore.releases"), 1u);
    EXPECT_GE(count_of(*startup, "semaphore.pauses"), 19u);
    EXPECT_EQ(count_of(*startup, "semaphore.attempts"), 1 + count_of(*startup, "semaphore.pauses") + 1);
    EXPECT_EQ(r.stats.find("other"), nullptr);
}

// stats.json holds the numbers of the printed table, per job kind.
TEST(RunStats, StatsJsonMatchesTheTable) {
    char dir[] = "/tmp/orvek-stats-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path tmp = dir;
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    RunOptions o = quiet_stats_options(70);
    o.out = out;
    o.dump_dir = (tmp / "dump").string();
    RunResult r = run_host(o);
    ASSERT_EQ(r.error, "");
    rewind(out);
    std::string printed;
    for (int ch; (ch = fgetc(out)) != EOF;) printed += static_cast<char>(ch);
    fclose(out);

    std::ifstream in(tmp / "dump" / "stats.json");
    ASSERT_TRUE(in.good());
    nlohmann::json j = nlohmann::json::parse(in);
    std::filesystem::remove_all(tmp);

    const size_t at = printed.find("Host activity per job kind");
    ASSERT_NE(at, std::string::npos) << printed;
    // kind -> (runs, counter -> total) as printed.
    std::map<std::string, std::pair<uint64_t, std::map<std::string, uint64_t>>> table;
    std::istringstream lines(printed.substr(at));
    std::string line, kind;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) == 0) {
            std::istringstream fields(line);
            std::string name;
            uint64_t total = 0;
            fields >> name >> total;
            table[kind].second[name] = total;
        } else if (line.rfind("  ", 0) == 0) {
            const size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            kind = line.substr(2, colon - 2);
            table[kind].first = std::stoull(line.substr(colon + 2));
        }
    }
    ASSERT_EQ(j["jobs"].size(), table.size());
    ASSERT_EQ(j["jobs"].size(), r.stats.jobs.size());
    EXPECT_EQ(j["jobs"][0]["kind"], "start-up");
    for (const auto &job : j["jobs"]) {
        const std::string k = job["kind"];
        SCOPED_TRACE(k);
        ASSERT_EQ(table.count(k), 1u);
        const uint64_t runs = job["runs"];
        EXPECT_EQ(table[k].first, runs);
        EXPECT_EQ(table[k].second.size(), job["counts"].size());
        for (const auto &[name, n] : job["counts"].items()) {
            EXPECT_EQ(table[k].second[name], n.get<uint64_t>()) << name;
            EXPECT_DOUBLE_EQ(job["per_run"][name].get<double>(),
                             static_cast<double>(n.get<uint64_t>()) / static_cast<double>(runs));
        }
    }
}

// Without --stats, no stats.json: a dump keeps its four files.
TEST(RunStats, NoStatsFileWithoutTheOption) {
    char dir[] = "/tmp/orvek-stats-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path tmp = dir;
    RunOptions o = quiet_stats_options(1);
    o.stats = false;
    o.dump_dir = (tmp / "dump").string();
    RunResult r = run_host(o);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(std::filesystem::exists(tmp / "dump" / "mp-view.json"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "dump" / "stats.json"));
    std::filesystem::remove_all(tmp);
}
