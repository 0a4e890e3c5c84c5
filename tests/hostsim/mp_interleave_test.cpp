// The management processor acting between the agent's accesses: seeded
// interleavings give the same run for the same seed and keep every
// invariant; a systematic search places each action at each access point of
// a short run and finds no more than the native page transport's lost
// write-backs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hostsim/run.h"

using namespace hostsim;

namespace {

RunOptions quiet(double seconds) {
    RunOptions o;
    o.library = ORVEK_PROVIDER_LIBRARY;
    o.out = nullptr;
    o.err = nullptr;
    o.seconds = seconds;
    return o;
}

std::string file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a run shows but the joined thread's id.
std::vector<std::pair<int64_t, std::string>> log_of(const RunResult &r) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const LogLine &l : r.log)
        if (l.text.find("completed join with thread") == std::string::npos) out.emplace_back(l.time_ns, l.text);
    return out;
}

std::vector<std::tuple<uint64_t, int, int, bool>> acts_of(const RunResult &r) {
    std::vector<std::tuple<uint64_t, int, int, bool>> out;
    for (const MpAct &a : r.mp_acts) out.emplace_back(a.point.index, static_cast<int>(a.action), a.slot, a.changed);
    return out;
}

class Interleave : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("orvek-interleave-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// The built-in scenario (legacy and native cards) for three windows per card.
TEST_F(Interleave, TheSameSeedGivesTheSameRunAndEveryInvariantHolds) {
    std::set<MpAction> seen;
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunResult runs[2];
        for (int k = 0; k < 2; ++k) {
            RunOptions o = quiet(130);
            o.schedule.mode = MpSchedule::Mode::Random;
            o.schedule.seed = seed;
            o.dump_dir = (dir / std::to_string(k)).string();
            runs[k] = run_host(o);
            ASSERT_EQ(runs[k].status, 0) << runs[k].error;
        }
        const RunResult &r = runs[0];
        EXPECT_GT(r.access_point_count, 100u);
        EXPECT_GT(r.mp_acts.size(), r.access_point_count / 10);
        for (const MpAct &a : r.mp_acts) seen.insert(a.action);
        ASSERT_TRUE(r.view.invariants);
        EXPECT_TRUE(r.view.invariants->ok()) << r.view.invariants->text();
        // The legacy transport writes exactly the bytes it is given.
        EXPECT_TRUE(r.owned_overwrites.empty());
        for (const auto &card : r.view.ocsd.cards)
            for (const auto &track : r.view.sensor_tracks[card.slot]) EXPECT_EQ(track.checksum_failures, 0u);

        EXPECT_EQ(acts_of(runs[1]), acts_of(r));
        EXPECT_EQ(log_of(runs[1]), log_of(r));
        EXPECT_EQ(file_text(dir / "1" / "physmem.bin"), file_text(dir / "0" / "physmem.bin"));
        EXPECT_EQ(file_text(dir / "1" / "mp-view.json"), file_text(dir / "0" / "mp-view.json"));
    }
    EXPECT_EQ(seen.size(), std::size(kMpActions)) << "every action drawn";
}

// One native card (its memory through page requests) with a sensor: the
// start-up's window and a few sensor polls.
constexpr const char *kShortNative = R"({"name": "short native", "cards": [
  {"name": "nic0", "bus": 3, "device": 0, "vendor_id": "0xF3E1", "device_id": "0x7A01",
   "subsystem_vendor_id": "0x103C", "driver": "olkn", "functions": 1,
   "sensors": [{"index": 0, "temp": 45}]}]})";

TEST(Systematic, EachActionAtEachAccessPointOfAShortNativeRun) {
    RunOptions o = quiet(12);
    std::string error;
    Scenario s;
    ASSERT_TRUE(parse_scenario(kShortNative, s, error)) << error;
    o.scenario = s;
    const std::vector<MpAction> actions(std::begin(kMpActions), std::end(kMpActions));
    SystematicReport report = run_systematic(o, actions);
    ASSERT_EQ(report.status, 0) << report.error;
    ASSERT_GT(report.points.size(), 5u);
    EXPECT_TRUE(report.baseline.clean());
    EXPECT_TRUE(report.baseline.owned_overwrites.empty());
    ASSERT_EQ(report.runs.size(), report.points.size() * actions.size());

    bool page_writes = false;
    size_t lost = 0;
    for (const SystematicOutcome &run : report.runs) {
        SCOPED_TRACE(std::string(mp_action_name(run.act.action)) + " at point " + std::to_string(run.point.index) +
                     " (" + access_kind_name(run.point.kind) + ")");
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.invariants.ok()) << run.invariants.text();
        EXPECT_EQ(run.bad_access_words, 0u);
        // Only the processor taking its grant back can leave the agent
        // writing into a window it no longer has.
        if (run.act.action != MpAction::Revoke && run.act.action != MpAction::Pause) {
            EXPECT_EQ(run.outside_writes, 0u);
        }

        // A change of its own (a field, the request interval) between the
        // agent's read of a page and its write-back is put back by the
        // write, and only that.
        const bool own_word = run.act.action == MpAction::Field || run.act.action == MpAction::Interval;
        const bool between_read_and_write = own_word && run.act.changed &&
                                            run.point.kind == AccessPoint::Kind::NativePageWrite &&
                                            run.act.address >= run.point.address &&
                                            run.act.address < run.point.address + run.point.length;
        page_writes = page_writes || run.point.kind == AccessPoint::Kind::NativePageWrite;
        if (!between_read_and_write) {
            EXPECT_TRUE(run.owned_overwrites.empty());
            continue;
        }
        ++lost;
        ASSERT_FALSE(run.owned_overwrites.empty());
        for (const OwnedOverwrite &w : run.owned_overwrites) {
            EXPECT_TRUE(w.after_act);
            EXPECT_GE(w.address, run.act.address);
            EXPECT_LT(w.address, run.act.address + 4);
        }
        EXPECT_GT(run.invariants.lost_writebacks, 0u) << "the host's own count agrees";
    }
    EXPECT_TRUE(page_writes);
    EXPECT_GT(lost, 0u);
}

}  // namespace
