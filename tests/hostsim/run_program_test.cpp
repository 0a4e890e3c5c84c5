// The orvek-hostsim run from end to end, through the same function the
// program calls: the real provider library on the built-in scenario.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hostsim/mp_view_format.h"
#include "hostsim/run.h"

using namespace hostsim;

namespace {

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HostRun : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/orvek-run-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }
    RunOptions options(const std::string &dump = "") const {
        RunOptions o;
        o.library = ORVEK_PROVIDER_LIBRARY;
        o.out = nullptr;
        o.err = nullptr;
        if (!dump.empty()) o.dump_dir = (tmp / dump).string();
        return o;
    }
    std::filesystem::path tmp;
};

TEST_F(HostRun, BuiltInScenarioRunsTenSecondsAndShutsDown) {
    RunOptions o = options("dump");
    // The polls fall on the region's periods: requests take no host time.
    o.scenario = default_scenario();
    o.scenario->costs = HostCosts::zero();
    RunResult r = run_host(o);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.scenario, "built-in");
    EXPECT_EQ(r.view.host_time_ms, 10000);
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.front().text,
              "orvekcim:Orvekcim_DeviceSensorProviderInit:  initialize the  Provider.\n\n");
    EXPECT_EQ(r.log.front().time_ns, 0);
    // The broker's shutdown joined the agent.
    bool joined = false;
    for (const auto &line : r.log)
        joined = joined || line.text.rfind("orvekcim:Orvekcim_DeviceSensorProviderCleanup: "
                                           "completed join with thread ", 0) == 0;
    EXPECT_TRUE(joined);

    // Every supported card reports its sensors: present, checksums right,
    // updated at every period of the region (5 s: at 0, 5 and 10 s).
    ASSERT_TRUE(r.view.ocsd.present);
    unsigned reported = 0;
    for (size_t i = 0; i < r.view.ocsd.cards.size(); ++i) {
        for (const auto &s : r.view.ocsd.cards[i].sensors) {
            if (s.state == SensorView::State::Empty) continue;
            SCOPED_TRACE(testing::Message() << "card " << i << " sensor " << s.index);
            ++reported;
            EXPECT_EQ(s.state, SensorView::State::Present);
            EXPECT_TRUE(s.checksum_ok);
            EXPECT_EQ(s.update_count, 3u);
            const SensorTrack &t = r.view.sensor_tracks[i][s.index];
            EXPECT_EQ(t.updates_seen, 3u);
            EXPECT_EQ(t.checksum_failures, 0u);
            EXPECT_EQ(t.counter_regressions, 0u);
        }
    }
    EXPECT_GE(reported, 3u);
    // The other maker's card is never written.
    ASSERT_TRUE(r.view.ocbb.present);
    for (const auto &card : r.view.ocbb.cards)
        EXPECT_EQ(card.semaphore.writes_outside_window, 0u) << "slot " << card.slot;
}

TEST_F(HostRun, DumpFilesHoldTheRun) {
    RunResult r = run_host(options("dump"));
    ASSERT_EQ(r.status, 0) << r.error;
    const auto dir = tmp / "dump";

    // Physical memory from 0 to the end of the highest region.
    Scenario s = default_scenario();
    std::string error;
    auto host = Host::create(s, error);
    ASSERT_TRUE(host) << error;
    std::string mem = read_file(dir / "physmem.bin");
    ASSERT_EQ(mem.size(), host->layout().end);
    // The agent's sensor writes are in it: decoding the image gives the view.
    PhysRead from_image = [&mem](uint64_t address, uint8_t *out, size_t length) {
        if (address > mem.size() || length > mem.size() - address) return false;
        std::memcpy(out, mem.data() + address, length);
        return true;
    };
    OcsdView again = decode_ocsd(from_image, host->layout().ocsd_header);
    ASSERT_EQ(again.cards.size(), r.view.ocsd.cards.size());
    for (size_t i = 0; i < again.cards.size(); ++i)
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_EQ(again.cards[i].sensors[k].update_count,
                      r.view.ocsd.cards[i].sensors[k].update_count);

    std::string smbios = read_file(dir / "smbios.bin");
    EXPECT_EQ(smbios, std::string(host->layout().smbios.begin(), host->layout().smbios.end()));
    EXPECT_NE(smbios.find("$OCS"), std::string::npos);
    EXPECT_NE(smbios.find("$OCB"), std::string::npos);

    // One JSON object per logged message, with its exact text and time.
    std::istringstream log(read_file(dir / "log.jsonl"));
    std::string line;
    size_t n = 0;
    while (std::getline(log, line)) {
        auto j = nlohmann::json::parse(line);
        ASSERT_LT(n, r.log.size());
        EXPECT_EQ(j["text"], r.log[n].text);
        EXPECT_EQ(j["time_ns"], r.log[n].time_ns);
        ++n;
    }
    EXPECT_EQ(n, r.log.size());

    auto view = nlohmann::ordered_json::parse(read_file(dir / "mp-view.json"));
    EXPECT_EQ(view, mp_view_to_json(r.view));
    // The run is judged by the host's invariants, shown in the dump.
    ASSERT_TRUE(r.view.invariants.has_value());
    EXPECT_TRUE(r.view.invariants->ok()) << r.view.invariants->text();
    EXPECT_EQ(view["invariants"]["ok"], true);
}

TEST_F(HostRun, SameScenarioSameBytes) {
    RunResult a = run_host(options("a"));
    RunResult b = run_host(options("b"));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    for (const char *file : {"physmem.bin", "smbios.bin", "mp-view.json"})
        EXPECT_EQ(read_file(tmp / "a" / file), read_file(tmp / "b" / file)) << file;
    // The log too, but for the agent thread's identifier, which the provider
    // logs when it joins the thread.
    auto without_thread_id = [](std::string log) {
        const std::string join = "completed join with thread ";
        for (size_t at = log.find(join); at != std::string::npos; at = log.find(join, at + 1)) {
            size_t digits = at + join.size();
            size_t end = log.find_first_not_of("0123456789", digits);
            log.erase(digits, end - digits);
        }
        return log;
    };
    EXPECT_EQ(without_thread_id(read_file(tmp / "a" / "log.jsonl")),
              without_thread_id(read_file(tmp / "b" / "log.jsonl")));
}

// A management processor that never grants: the agent keeps retrying, the
// run still ends at its time and the provider shuts down; nothing is
// published and nothing is written outside a window.
TEST_F(HostRun, SemaphoreKeptBusyForEver) {
    RunOptions o = options();
    Scenario s = default_scenario();
    s.mp.busy = {MpBusy{-1, 0, -1}};
    s.costs = HostCosts::zero();  // the wait's messages fall on whole seconds
    o.scenario = s;
    o.seconds = 65;
    RunResult r = run_host(o);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.view.host_time_ms, 65000);
    ASSERT_FALSE(r.view.ocbb.cards.empty());
    for (const auto &card : r.view.ocbb.cards) {
        SCOPED_TRACE(testing::Message() << "slot " << card.slot);
        EXPECT_TRUE(card.semaphore.busy);
        EXPECT_EQ(card.data_access, kAccessHeldByProcessor);
        EXPECT_EQ(card.semaphore.releases, 0u);
        EXPECT_EQ(card.semaphore.writes_outside_window, 0u);
        EXPECT_FALSE(card.rbaf.written);
    }
    // The first card's start-up waits for the semaphore without limit, and
    // says so about every 31 s; nothing else of the agent runs meanwhile,
    // and the shutdown still ends the wait.
    size_t waiting = 0;
    for (const LogLine &line : r.log) waiting += line.text == "Waiting for semaphore, dev 0000:03:00.0\n";
    EXPECT_EQ(waiting, 2u);
    EXPECT_NE(r.view.ocsd.cards[0].sensors[0].state, SensorView::State::Present);
}

TEST_F(HostRun, SpeedPacesHostTimeAgainstWallTime) {
    RunOptions o = options();
    o.seconds = 2;
    o.speed = 20;  // 2 s of host time take 0.1 s
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_host(o);
    auto wall = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.view.host_time_ms, 2000);
    EXPECT_GE(wall, std::chrono::milliseconds(90));
}

TEST_F(HostRun, SetupErrors) {
    std::ofstream(tmp / "bad.json") << "{\"cards\": 3}";
    std::ofstream(tmp / "broken.json") << "{\"cards\": [";
    struct Case {
        const char *name;
        std::function<void(RunOptions &)> change;
        const char *error;
    };
    const Case cases[] = {
        {"no host time", [](RunOptions &o) { o.seconds = 0; }, "--seconds: must be a number from 0.001"},
        {"scenario file missing",
         [this](RunOptions &o) { o.scenario_file = (tmp / "none.json").string(); }, "none.json"},
        {"scenario of the wrong shape",
         [this](RunOptions &o) { o.scenario_file = (tmp / "bad.json").string(); }, "cards"},
        {"scenario that is not JSON",
         [this](RunOptions &o) { o.scenario_file = (tmp / "broken.json").string(); }, "broken.json"},
        {"library that does not load",
         [this](RunOptions &o) { o.library = (tmp / "nothing.so").string(); },
         "cannot load the provider library"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = options("dump");
        c.change(o);
        RunResult r = run_host(o);
        EXPECT_EQ(r.status, kRunSetupError);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_FALSE(std::filesystem::exists(tmp / "dump"));
    }
}

// With nothing to poll the agent ends by itself, never the process: the run
// notices through the broker's idle clean-up, shuts the provider down, writes
// its dumps and exits with its own status for it.
TEST_F(HostRun, AnAgentThatEndsByItselfGivesStatusThreeAndStillDumps) {
    RunOptions o = options("dump");
    Scenario s = default_scenario();
    s.regions.ocsd.present = false;
    s.regions.ocbb.present = false;
    o.scenario = s;
    o.seconds = 100;
    RunResult r = run_host(o);
    EXPECT_EQ(r.status, kRunAgentEnded);
    EXPECT_TRUE(r.agent_ended);
    EXPECT_LT(r.view.host_time_ms, 100000) << "it did not wait for the time limit";
    size_t joins = 0, ended = 0;
    for (const LogLine &line : r.log) {
        joins += line.text.rfind("orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join with thread ", 0) == 0;
        ended += line.text == "No devices to poll";
    }
    EXPECT_EQ(ended, 1u);
    EXPECT_EQ(joins, 1u) << "joined by the idle clean-up, not again at shutdown";
    std::string log = read_file(tmp / "dump" / "log.jsonl");
    EXPECT_NE(log.find("\"text\":\"No devices to poll\""), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(tmp / "dump" / "physmem.bin"));
    auto view = nlohmann::json::parse(read_file(tmp / "dump" / "mp-view.json"));
    EXPECT_EQ(view["ocsd"]["present"], false);
}

}  // namespace
