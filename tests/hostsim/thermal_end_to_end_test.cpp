// The thermal side from end to end: the real provider library, loaded as the
// broker loads it and bound to the simulated host, claims one card of each
// sensor source and writes their temperatures into the OCSD at the period the
// region asks for; the simulated management processor reads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"
#include "library_run.h"
#include "scenario_builders.h"

namespace {

using namespace hostsim;

constexpr uint32_t kPeriodS = 5;
constexpr int kPeriods = 6;
// The agent's first poll comes at start-up; the host stops two seconds after
// the last period point, so start-up may take that long without changing the
// number of polls.
constexpr int64_t kRunNs = (kPeriodS * kPeriods + 2) * kNsPerSecond;
constexpr int kPolls = kPeriods + 1;

using hostsim_test::function;

// One of our cards with the generic subsystem.
Card card(const char *name, uint8_t bus, uint16_t device_id, const char *driver, std::vector<Function> functions) {
    return hostsim_test::card(name, bus, device_id, ORVEK_SUBSYS_GENERIC, driver, std::move(functions));
}

EventSpec event(double at_s, const char *action, const char *card_name, int sensor, int value) {
    EventSpec e;
    e.at_s = at_s;
    e.action = action;
    e.card = card_name;
    e.sensor = sensor;
    e.value = value;
    return e;
}

// Slot 0: native driver, temperature words of its port information.
// Slot 1: legacy driver, sensor files (locations 1 to 3).
// Slot 2: legacy driver, PHY sensor through MII.
// Slot 3: another maker's card: not one the library lists.
// Slot 4: a supported copper board of another server maker, without sensor
//         files or a PHY sensor: no driver claims it.
Scenario thermal_scenario() {
    Scenario s;
    s.name = "thermal-end-to-end";
    Card native = card("native", 0x03, ORVEK_DEVICE_ID_QUENDRA, "olkn",
                       {function(0, "vmnic0"), function(1, "vmnic1")});
    native.sensors = {Sensor{0, true, 1, 45, 80, 75}};

    Card files = card("files", 0x04, ORVEK_DEVICE_ID_BROMSEL_D, "olk",
                      {function(0, "vmnic2"), function(1, "vmnic3")});
    files.subsystem_id = ORVEK_SUBSYS_BROMSEL_D_2P_A;
    files.sensors = {Sensor{0, true, 1, 48, 85, 95}, Sensor{1, true, 2, 41, 85, 95},
                     Sensor{2, true, 3, 37, 70, 80}};

    Card phy = card("phy", 0x05, ORVEK_DEVICE_ID_PHY_10G_COPPER, "varne",
                    {function(0, "vmnic4"), function(1, "vmnic5")});
    phy.phy.present = true;
    phy.phy.temp = 52;
    phy.phy.thresh = 95;
    phy.phy.warn = 105;

    Card other = card("other-maker", 0x06, 0x1A2B, "xnic", {function(0, "vmnic6")});
    other.vendor_id = 0xE4C2;

    Card unclaimed = card("unclaimed", 0x07, ORVEK_DEVICE_ID_PHY_10G_COPPER, "varne",
                          {function(0, "vmnic7"), function(1, "vmnic8")});
    unclaimed.subsystem_vendor_id = 0xD9C2;  // another server maker's board

    s.cards = {native, files, phy, other, unclaimed};
    for (const Card &c : s.cards) {
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    s.regions.ocsd.request_interval = kPeriodS;
    // Readings change while the agent runs; the last poll must show them.
    s.events = {event(12, "set_sensor", "native", 0, 58), event(17, "set_sensor", "files", 1, 55),
                event(22, "set_phy", "phy", -1, -3)};
    return s;
}

struct AgentRun {
    MpView view;
    std::vector<LogLine> log;
    bool exited = false;
};

AgentRun run_agent(const Scenario &scenario) {
    AgentRun run;
    std::string error;
    std::unique_ptr<Host> host = Host::create(scenario, error);
    EXPECT_TRUE(host) << error;
    if (!host) return run;
    EXPECT_TRUE(install_legacy_drivers(*host, error)) << error;
    ManagementProcessor mp(*host);
    mp.start();
    host->set_time_limit(kRunNs);
    host->set_speed(0);

    run.exited = hostsim_test::run_library_to_limit(*host);
    run.view = mp.view();
    run.log = host->log_lines();
    host->detach();
    return run;
}

struct Expected {
    uint32_t location, reading, caution, max_continuous;
};

class ThermalEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { run_ = new AgentRun(run_agent(thermal_scenario())); }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }

    static const OcsdCardView &slot(unsigned i) { return run_->view.ocsd.cards.at(i); }

    static void expect_sensor(unsigned card_slot, unsigned index, const Expected &e) {
        SCOPED_TRACE("slot " + std::to_string(card_slot) + " sensor " + std::to_string(index));
        const SensorView &s = slot(card_slot).sensors.at(index);
        EXPECT_EQ(s.type, 1u);
        EXPECT_EQ(s.location, e.location);
        EXPECT_EQ(s.reading, e.reading);
        EXPECT_EQ(s.caution_threshold, e.caution);
        EXPECT_EQ(s.max_continuous_threshold, e.max_continuous);
        EXPECT_EQ(s.config, 2u);
        EXPECT_EQ(s.status, 11u);
        EXPECT_EQ(s.update_count, static_cast<uint32_t>(kPolls));
        EXPECT_TRUE(s.checksum_ok);
        const SensorTrack &t = run_->view.sensor_tracks.at(card_slot).at(index);
        EXPECT_EQ(t.checksum_failures, 0u);
        EXPECT_EQ(t.counter_regressions, 0u);
    }

    static void expect_untouched(unsigned card_slot, unsigned index) {
        SCOPED_TRACE("slot " + std::to_string(card_slot) + " sensor " + std::to_string(index));
        const SensorView &s = slot(card_slot).sensors.at(index);
        EXPECT_EQ(s.type, 0u);
        EXPECT_EQ(s.location, 0u);
        EXPECT_EQ(s.reading, 0u);
        EXPECT_EQ(s.status, 0u);
        EXPECT_EQ(s.update_count, 0u);
    }

    static std::vector<const LogLine *> lines(const std::string &text) {
        std::vector<const LogLine *> found;
        for (const LogLine &l : run_->log)
            if (l.text == text) found.push_back(&l);
        return found;
    }

    static AgentRun *run_;
};

AgentRun *ThermalEndToEnd::run_ = nullptr;

TEST_F(ThermalEndToEnd, AgentKeepsRunning) {
    EXPECT_FALSE(run_->exited);
    ASSERT_EQ(run_->view.ocsd.cards.size(), 5u);
}

TEST_F(ThermalEndToEnd, NativeTemperatureWordReachesSlotZero) {
    // Location 1: the library reports both thresholds 5 degrees lower.
    expect_sensor(0, 0, {1, 58, 75, 70});
    expect_untouched(0, 1);
    expect_untouched(0, 2);
}

TEST_F(ThermalEndToEnd, SensorFilesReachSlotOneWithTheirLocations) {
    expect_sensor(1, 0, {1, 48, 80, 90});
    expect_sensor(1, 1, {2, 55, 85, 95});
    expect_sensor(1, 2, {3, 37, 70, 80});
}

TEST_F(ThermalEndToEnd, PhySensorThroughMiiReachesSlotTwo) {
    // -3 degrees travels as the byte 253.
    expect_sensor(2, 0, {1, 253, 90, 100});
    expect_untouched(2, 1);
    expect_untouched(2, 2);
}

TEST_F(ThermalEndToEnd, CardsWithoutASourceAreNeverWritten) {
    for (unsigned s : {3u, 4u})
        for (unsigned i = 0; i < 3; ++i) expect_untouched(s, i);
    // Once for the OCSD card, once for the same card in the OCBB.
    EXPECT_EQ(lines("Unclaimed device 0000:07:00\n").size(), 2u);
}

TEST_F(ThermalEndToEnd, PollsKeepThePeriodAndLogTheUnclaimedCardEachTime) {
    // The unclaimed card is the fourth card the library lists.
    std::vector<const LogLine *> polls = lines("No driver for OCS device 3");
    ASSERT_EQ(polls.size(), static_cast<size_t>(kPolls));
    for (size_t i = 2; i < polls.size(); ++i)
        EXPECT_EQ(polls[i]->time_ns - polls[i - 1]->time_ns, kPeriodS * kNsPerSecond) << i;
    EXPECT_EQ(polls.back()->time_ns % kNsPerSecond, polls[1]->time_ns % kNsPerSecond) << "the phase is kept";
}

}  // namespace
