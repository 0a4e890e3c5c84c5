/*
 * Tests the OCS thermal code against a FakeHost: reading legacy sensor files into per-diode bytes,
 * probing which sensor directories exist, PHY temperatures from MII registers or from a native
 * driver's temperature words, choosing a sensor driver across a card's PCI functions, and the poll
 * job's schedule and reads. Each test builds a fresh FakeHost first, and the code under test
 * reaches files, interfaces, PCI config, the clock and log lines through it. Records are made
 * after the host files they should see. Tests that set the global tables drivers, ndrivers,
 * ocs_devs and ocs_dev_count clear them again afterwards.
 */
#include "agent/ocs_sensor.h"

#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "common_api/orvek_ids.h"
#include "thermal_fake_host.h"

namespace {

using thermal_test::FakeHost;
using thermal_test::FakeInterface;
using thermal_test::FakeNativeDriver;

// The varne proc directory of 0000:05:00.0, under which each sensor has its own sensor_N
// directory.
const std::string kVarneDev = "/proc/driver/varne/0000:05:00.0/info";

// A record of the legacy file row for 0000:05:00.0, with its paths.
struct FileRecord {
    dev_info di{};
    // Uses the legacy file row driver_info[1], and get_dev_info fills the record's paths for bus
    // 5, device 0, so the destructor must clean them before freeing devaddr.
    FileRecord() {
        di.drv = &driver_info[1];
        di.devaddr = get_devaddr_str(5, 0, 0);
        get_dev_info(&di, 5, 0);
    }
    ~FileRecord() {
        clean_dev_info(&di);
        free(di.devaddr);
    }
};

// A null argument leaves that file out, so tests can check that a missing file keeps the entry's
// old value.
void write_sensor(FakeHost &host, int n, const char *temp, const char *location, const char *caution,
                  const char *maxop) {
    std::string dir = kVarneDev + "/sensor_" + std::to_string(n);
    host.make_dir(dir);
    if (temp) host.write_file(dir + "/temp", temp);
    if (location) host.write_file(dir + "/location", location);
    if (caution) host.write_file(dir + "/cautionthresh", caution);
    if (maxop) host.write_file(dir + "/maxopthresh", maxop);
}

// The text of a "/temp" file and the byte it becomes.
struct ParseCase {
    const char *text;
    int expected;
};

class SensorFileText : public ::testing::TestWithParam<ParseCase> {};

// Entry 0's temp is set to 77 first, so a case that reads nothing shows up as 77. Mask 1 selects
// sensor_0 alone, and the other three files must still come through.
TEST_P(SensorFileText, IsReadAsAtoiAndKeepsItsLowEightBits) {
    FakeHost host;
    write_sensor(host, 0, GetParam().text, "2", "95", "105");
    FileRecord r;
    THERMAL_SENSOR_DATA sd{};
    sd.diode[0].temp = 77;
    EXPECT_EQ(get_varne_sensors(&r.di, &sd, 1), 0);
    EXPECT_EQ(sd.diode[0].temp, GetParam().expected);
    EXPECT_EQ(sd.diode[0].location, 2);
    EXPECT_EQ(sd.diode[0].caution_thresh, 95);
    EXPECT_EQ(sd.diode[0].max_op_thresh, 105);
}

// The cases follow atoi and keep the low byte: -5 gives 251 and 300 gives 44. Leading blanks and a
// plus sign are skipped. Only 16 bytes of the long text are read, so 1234567890123456 gives its
// low byte, 0xc0.
INSTANTIATE_TEST_SUITE_P(Cases, SensorFileText,
                         ::testing::Values(ParseCase{"45\n", 45}, ParseCase{"-5", 251}, ParseCase{"300", 44},
                                           ParseCase{" \t+38 degrees", 38}, ParseCase{"abc", 0},
                                           ParseCase{"12345678901234567890", 0xc0},  // 1234567890123456: 16 bytes are read
                                           ParseCase{"", 77}));                       // nothing read: kept

// Mask 5 has bits 0 and 2, so sensor_1 is skipped even though its files exist. sd starts zeroed,
// which is why the missing location reads 0.
TEST(SensorFiles, MissingFilesKeepTheirValuesAndMaskPicksTheEntries) {
    FakeHost host;
    write_sensor(host, 0, "41", nullptr, "90", "100");  // no location file
    write_sensor(host, 1, "99", "9", "99", "99");       // present but not in the mask
    write_sensor(host, 2, "52", "3", "91", "101");
    FileRecord r;
    THERMAL_SENSOR_DATA sd{};
    EXPECT_EQ(get_varne_sensors(&r.di, &sd, 5), 0);
    EXPECT_EQ(sd.diode[0].location, 0) << "missing location at the first poll";
    EXPECT_EQ(sd.diode[0].temp, 41);
    EXPECT_EQ(sd.diode[1].location, 0);
    EXPECT_EQ(sd.diode[1].temp, 0);
    EXPECT_EQ(sd.diode[2].location, 3);
    EXPECT_EQ(sd.diode[2].temp, 52);
    EXPECT_EQ(sd.diode[2].max_op_thresh, 101);

    // Later polls keep what a vanished file last gave.
    sd.diode[0].location = 7;
    // Entry 0's location was changed by hand and its temp file removed. Both values must survive
    // the next poll untouched.
    std::filesystem::remove(host.local(kVarneDev + "/sensor_0/temp"));
    EXPECT_EQ(get_varne_sensors(&r.di, &sd, 5), 0);
    EXPECT_EQ(sd.diode[0].location, 7);
    EXPECT_EQ(sd.diode[0].temp, 41);
    EXPECT_TRUE(host.lines.empty());
}

// Mask 3 asks for sensor_1, which has no directory. The read logs it once, still returns 0 and
// still fills sensor_0.
TEST(SensorFiles, ASensorDirectoryThatWentAwayIsLogged) {
    FakeHost host;
    write_sensor(host, 0, "41", "2", "90", "100");
    FileRecord r;
    THERMAL_SENSOR_DATA sd{};
    EXPECT_EQ(get_varne_sensors(&r.di, &sd, 3), 0);
    EXPECT_EQ(host.lines, std::vector<std::string>{"sensor at " + kVarneDev + "/sensor_1 not found\n"});
    EXPECT_EQ(sd.diode[0].temp, 41);
}

// The probe returns -2 when the device directory is missing and 0 when it holds no sensors.
// Otherwise it returns a bit per sensor_N directory: sensor_0 and sensor_2 give 1 | 4 = 5. Each
// scoped record is rebuilt so it sees the directories made just before it.
TEST(SensorFiles, ProbeMasksThePresentSensorDirectories) {
    FakeHost host;
    {
        FileRecord r;
        EXPECT_EQ(probe_varne_sensors(&r.di), -2) << "no device directory";
    }
    host.make_dir(kVarneDev);
    {
        FileRecord r;
        EXPECT_EQ(probe_varne_sensors(&r.di), 0) << "a directory without sensors does not claim";
    }
    host.make_dir(kVarneDev + "/sensor_0");
    host.make_dir(kVarneDev + "/sensor_2");
    FileRecord r;
    EXPECT_EQ(probe_varne_sensors(&r.di), 5);
    EXPECT_STREQ(r.di.devpath, kVarneDev.c_str()) << "the device path reads as before";
    EXPECT_EQ(r.di.path_length, kVarneDev.size());
    EXPECT_EQ(r.di.path_remain, 32u);
}

// Bits 8 to 15 are taken as a signed byte and the low byte is ignored: 0xf600 gives 0xf6, which is
// -10, and 0x7fff gives 127.
TEST(PhySensor, RegisterBitsEightToFifteenAreASignedTemperature) {
    const std::pair<int, int> cases[] = {{0x2d00, 45}, {0xf600, -10}, {0x7fff, 127}, {0x8000, -128}, {0x00ff, 0}};
    for (auto [reg, temp] : cases) EXPECT_EQ(convert_phy_sensor(reg), temp) << std::hex << reg;
}

// A claimed PHY card of the legacy PHY row, on 0000:05:00.0 behind vmnic2.
struct PhyRecord {
    dev_info di{};
    // Uses the PHY row driver_info[0] with mask 1 set by hand, as a claim would leave it. Only
    // devaddr is allocated, so it is the only thing freed.
    PhyRecord() {
        di.drv = &driver_info[0];
        di.devaddr = get_devaddr_str(5, 0, 0);
        di.mask = 1;
    }
    ~PhyRecord() { free(di.devaddr); }
};

// The interface sits on the record's bus address. In the MII map, 0xc820 gives the temperature,
// 0xc421 the threshold that lands in caution_thresh, and 0xc423 the one that lands in
// max_op_thresh.
FakeInterface phy_interface(int temp, int thresh, int warn) {
    FakeInterface f;
    f.bus_info = "0000:05:00.0";
    f.dump = {0, 0x4};
    f.mii = {{0xc820, temp}, {0xc421, thresh}, {0xc423, warn}};
    return f;
}

// The probe finds the interface added at index 2, so the name is vmnic2, and it returns 1. The
// signed -10 from 0xf600 is stored as the byte 246. Only entry 0 is filled, so entry 1's location
// stays 0.
TEST(PhySensor, MiiRegistersFillEntryZeroWithLocationOne) {
    struct Case {
        int temp_reg;
        UINT8 temp;
    } cases[] = {{0x2d00, 45}, {0xf600, 246}};
    for (const Case &c : cases) {
        FakeHost host;
        host.add_interface(2, phy_interface(c.temp_reg, 0x6400, 0x6e00));
        PhyRecord r;
        EXPECT_EQ(probe_phy_sensor(&r.di), 1);
        EXPECT_STREQ(r.di.netdev_name, "vmnic2");
        EXPECT_EQ(r.di.port_num, 1u);
        THERMAL_SENSOR_DATA sd{};
        EXPECT_EQ(get_phy_sensors(&r.di, &sd, 0), 0);
        EXPECT_EQ(sd.diode[0].location, 1);
        EXPECT_EQ(sd.diode[0].temp, c.temp);
        EXPECT_EQ(sd.diode[0].caution_thresh, 100);
        EXPECT_EQ(sd.diode[0].max_op_thresh, 110);
        EXPECT_EQ(sd.diode[1].location, 0);
    }
}

// After a good read of 45, the threshold register disappears and the temperature register changes
// to 0x3000. The failed read returns -1 and leaves the old 45 rather than a partial update,
// logging both the register error and the missing sensor.
TEST(PhySensor, FailedMiiReadKeepsTheLastValues) {
    FakeHost host;
    FakeInterface &f = host.add_interface(2, phy_interface(0x2d00, 0x6400, 0x6e00));
    PhyRecord r;
    ASSERT_EQ(probe_phy_sensor(&r.di), 1);
    THERMAL_SENSOR_DATA sd{};
    ASSERT_EQ(get_phy_sensors(&r.di, &sd, 1), 0);

    f.mii.erase(0xc421);  // the threshold register stops answering
    f.mii[0xc820] = 0x3000;
    host.lines.clear();
    EXPECT_EQ(get_phy_sensors(&r.di, &sd, 1), -1);
    EXPECT_EQ(sd.diode[0].temp, 45);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"get_phy_value: failed with Input/output error (5)\n",
                                                     "get_phy_sensors: phy sensor not found\n"}));
}

// With no interface the probe logs and returns -19. With an interface that answers no MII register
// it returns -1.
TEST(PhySensor, ProbeWithoutAnInterfaceOrSensor) {
    FakeHost host;
    {
        PhyRecord r;
        EXPECT_EQ(probe_phy_sensor(&r.di), -19);
        EXPECT_TRUE(host.logged("probe_phy_sensor: no netdev name for 0000:05:00.0\n"));
    }
    FakeInterface f = phy_interface(0, 0, 0);
    f.mii.clear();
    host.add_interface(0, f);
    PhyRecord r;
    EXPECT_EQ(probe_phy_sensor(&r.di), -1);
    EXPECT_TRUE(host.logged("probe_phy_sensor: phy sensor not found\n"));

    // A read with no name found looks it up once more, then gives up.
    PhyRecord unnamed;
    // Changing index 5 turns the address into 0000:95:00.0, which no interface carries.
    unnamed.di.devaddr[5] = '9';  // 0000:95:00.0: no interface
    host.lines.clear();
    THERMAL_SENSOR_DATA sd{};
    EXPECT_EQ(get_phy_sensors(&unnamed.di, &sd, 1), -1);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"get_phy_sensors: no net dev name for 0000:95:00.0, getting it\n",
                                                     "get_phy_sensors: Failed to get netdev name for 0000:95:00.0\n"}));
}

// The native record uses native_driver_info[0], whose probe claims the device because the fake
// olkn driver lists it. In temp_stats[0] = 0x504b2d, the low byte 0x2d gives the temp 45, the next
// byte 0x4b gives max_op 75 and the next 0x50 gives caution 80. The read also leaves the globals
// deviceHandle and baseDriverId pointing at that device.
TEST(PhySensor, NativeTemperatureWordsPerMaskedSensor) {
    FakeHost host;
    FakeNativeDriver olkn("olkn_DrvMgmtToKernel");
    auto &d = olkn.add(5, 0, 0);
    d.temp_stats[0] = 0x504b2d;
    d.temp_stats[2] = 0x5a5028;

    dev_info di{};
    di.drv = &native_driver_info[0];
    di.devaddr = get_devaddr_str(5, 0, 0);
    EXPECT_EQ(probe_phy_sensor(&di), 1) << "a native driver that knows the device claims it";
    di.mask = 1;

    THERMAL_SENSOR_DATA sd{};
    EXPECT_EQ(get_phy_sensors(&di, &sd, 1), 0);
    EXPECT_EQ(sd.diode[0].location, 1);
    EXPECT_EQ(sd.diode[0].temp, 45);
    EXPECT_EQ(sd.diode[0].max_op_thresh, 75);
    EXPECT_EQ(sd.diode[0].caution_thresh, 80);
    EXPECT_EQ(deviceHandle, 0x1000u) << "the find selects the current native device";
    EXPECT_EQ(baseDriverId, 1);

    // With several sensors in the mask the last one read is reported.
    int temp = 0, thresh = 0, warn = 0;
    // Mask 5 reads words 0 and 2. The outputs come from word 2, 0x5a5028: temp 0x28 = 40, warn
    // 0x50 = 80, thresh 0x5a = 90.
    di.mask = 5;
    EXPECT_EQ(get_phy_sensor_native(&di, &temp, &thresh, &warn), 0);
    EXPECT_EQ(temp, 40);
    EXPECT_EQ(warn, 80);
    EXPECT_EQ(thresh, 90);
    free(di.devaddr);
}

TEST(PhySensor, MiiThroughTheNativeDriverNeedsASelectedDevice) {
    FakeHost host;
    ifreq ifr{};
    int value = 99;
    // With no native device selected yet, the read fails with -1, leaves value at 99 and logs
    // without a newline.
    EXPECT_EQ(get_phy_value(0, &ifr, 0x801e, 0xc820, &value), -1);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(host.lines, std::vector<std::string>{"Get Mii Data fail"});

    FakeNativeDriver varnen("varnen_DrvMgmtToKernel");
    auto &d = varnen.add(5, 0, 1);
    d.mii[0xc820] = 0x2d00;
    vmk_uint64 handle;
    // Once find_native_device selects 0000:05:00.1, the same call reads register 0xc820 through
    // the native driver and converts 0x2d00 to 45.
    ASSERT_TRUE(find_native_device(5, 0, 1, &handle));
    EXPECT_EQ(get_phy_value(0, &ifr, 0x801e, 0xc820, &value), 0);
    EXPECT_EQ(value, 45);
}

// The agent's driver list for find_sensor_driver: rows whose probe records
// which function it was asked about.
std::vector<std::string> g_probed;
// The function number whose probe claims. At -1 no function claims.
int g_claim_function = -1;  // function whose probe claims with mask 6

// Index 11 of an address like 0000:05:00.1 is the function digit. Each probed address is recorded
// so tests can check the order of the search.
int recording_probe(dev_info *di) {
    g_probed.emplace_back(di->devaddr);
    return di->devaddr[11] - '0' == g_claim_function ? 6 : -1;
}
int no_read(dev_info *, THERMAL_SENSOR_DATA *, int) { return 0; }

// A row named rec whose path prefix builds devpath, with recording_probe as probe and a read that
// does nothing.
const struct driver_info recording_row = {"rec", "/proc/driver/rec", recording_probe, no_read, sysfs,
                                          &varne_reg_access, nullptr, nullptr};

class SensorDriverChoice : public ::testing::Test {
protected:
    // Makes recording_row the only driver. TearDown clears both slots, because one test installs
    // two rows.
    void SetUp() override {
        g_probed.clear();
        g_claim_function = -1;
        ndrivers = 1;
        drivers[0] = &recording_row;
    }
    void TearDown() override {
        ndrivers = 0;
        drivers[0] = nullptr;
        drivers[1] = nullptr;
    }
    FakeHost host;
    FakeNativeDriver olkn{"olkn_DrvMgmtToKernel"};
    // Card id 0x1002 on bus 5, device 0. The claimed record later carries this id as ocid.
    OPTION_CARD oc{0x1002, 5, 0};
};

// The native driver lists functions 0 and 1, yet functions 0 to 3 are all probed in order. With no
// claim, the record keeps null pointers and one line is logged for 0000:05:00.
TEST_F(SensorDriverChoice, FunctionsAreTriedInOrderAndAnUnclaimedCardOwnsNothing) {
    olkn.add(5, 0, 0);
    olkn.add(5, 0, 1);
    dev_info di{};
    find_sensor_driver(&di, &oc);
    EXPECT_EQ(g_probed, (std::vector<std::string>{"0000:05:00.0", "0000:05:00.1", "0000:05:00.2", "0000:05:00.3"}));
    EXPECT_EQ(di.drv, nullptr);
    EXPECT_EQ(di.devaddr, nullptr);
    EXPECT_EQ(di.devpath, nullptr);
    EXPECT_EQ(di.pci_path, nullptr);
    EXPECT_EQ(host.lines, std::vector<std::string>{"Unclaimed device 0000:05:00\n"});
}

// When the functions have bit 30 of swap_register set, the search starts at the highest listed
// function, 1, and goes up to 3. When function 1 claims, the search stops there, and the record
// takes the row, that address, mask 6, the card id and a devpath built from the row's path.
TEST_F(SensorDriverChoice, PortSwappedCardStartsAtItsHighestFunction) {
    olkn.add(5, 0, 0).swap_register = 1u << 30;
    olkn.add(5, 0, 1).swap_register = 1u << 30;
    dev_info di{};
    find_sensor_driver(&di, &oc);
    EXPECT_EQ(g_probed, (std::vector<std::string>{"0000:05:00.1", "0000:05:00.2", "0000:05:00.3"}));
    EXPECT_EQ(di.drv, nullptr);

    g_probed.clear();
    g_claim_function = 1;
    dev_info claimed{};
    find_sensor_driver(&claimed, &oc);
    EXPECT_EQ(g_probed, std::vector<std::string>{"0000:05:00.1"});
    EXPECT_EQ(claimed.drv, &recording_row);
    EXPECT_STREQ(claimed.devaddr, "0000:05:00.1");
    EXPECT_EQ(claimed.mask, 6);
    EXPECT_EQ(claimed.ocid, 0x1002);
    EXPECT_STREQ(claimed.devpath, "/proc/driver/rec/0000:05:00.1/info");
    clean_dev_info(&claimed);
    free(claimed.devaddr);
}

TEST_F(SensorDriverChoice, SwappedFunctionWithAGapDoesNotSendTheSearchBack) {
    // Functions 0, 1 and 3 listed, 2 missing: the highest function reads 1.
    // Function 3 is swapped too; the search must still end.
    olkn.add(5, 0, 0).swap_register = 1u << 30;
    olkn.add(5, 0, 1);
    olkn.add(5, 0, 3).swap_register = 1u << 30;
    dev_info di{};
    find_sensor_driver(&di, &oc);
    // Function 3 being swapped as well must not restart the search, so each of 1, 2 and 3 is
    // probed exactly once.
    EXPECT_EQ(g_probed, (std::vector<std::string>{"0000:05:00.1", "0000:05:00.2", "0000:05:00.3"}));
}

TEST_F(SensorDriverChoice, FirstDriverWhoseProbeIsPositiveWinsAndPciFilterGuardsThePhyRow) {
    // The PHY row comes first but the device is not an HP copper board, so
    // its probe never runs; the file row claims with the sensor mask.
    host.write_pci_config(5, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, 0x103c, 0x0001);
    host.make_dir(kVarneDev + "/sensor_1");
    host.add_interface(0, phy_interface(0x2d00, 0x6400, 0x6e00));
    ndrivers = 2;
    drivers[0] = &driver_info[0];
    drivers[1] = &driver_info[1];
    dev_info di{};
    find_sensor_driver(&di, &oc);
    // The varne sensor_1 directory gives mask 2, and the PHY probe never ran, so netdev_name stays
    // empty.
    EXPECT_EQ(di.drv, &driver_info[1]);
    EXPECT_EQ(di.mask, 2);
    EXPECT_STREQ(di.netdev_name, "") << "the PHY probe did not run";
    clean_dev_info(&di);
    free(di.devaddr);

    // On an HP copper board the PHY row claims first, with mask 1.
    host.write_pci_config(5, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_PHY_10G_COPPER, 0x103c, 0x0001);
    dev_info phy{};
    find_sensor_driver(&phy, &oc);
    EXPECT_EQ(phy.drv, &driver_info[0]);
    EXPECT_EQ(phy.mask, 1);
    EXPECT_STREQ(phy.netdev_name, "vmnic0");
    clean_dev_info(&phy);
    free(phy.devaddr);
}

// The OCS job: reads claimed cards, writes them, and keeps its phase.
int g_reads;
// Entry 0's temp is 40 plus the number of reads so far. Entry 1 carries the mask and the low byte
// of ocid, so the test can see which record and mask were passed.
int counting_read(dev_info *di, THERMAL_SENSOR_DATA *sdp, int mask) {
    ++g_reads;
    sdp->diode[0].location = 2;
    sdp->diode[0].temp = static_cast<UINT8>(40 + g_reads);
    sdp->diode[1].location = static_cast<UINT8>(mask);
    sdp->diode[1].temp = static_cast<UINT8>(di->ocid);
    return 0;
}
const struct driver_info counting_row = {"cnt", nullptr, recording_probe, counting_read, sysfs,
                                         &varne_reg_access, nullptr, nullptr};

struct ScheduleCase {
    const char *name;
    timespec due, interval, end, next;
};

class OcsSchedule : public ::testing::TestWithParam<ScheduleCase> {};

// ocs_poll sets time_now to the clock and moves next_time to the first point of due + k × interval
// that is not before it. From 1000 with period 5, an end at 1012 gives 1015, and an end at exactly
// 1010 stays 1010. A zero period gives the current time.
TEST_P(OcsSchedule, NextRunIsTheFirstPointOfThePeriodGridNotBeforeTheEnd) {
    const ScheduleCase &c = GetParam();
    FakeHost host;
    host.now = c.end;
    poll_entry pe{};
    pe.next_time = c.due;
    pe.interval = c.interval;
    ocs_poll(&pe, nullptr, nullptr);
    EXPECT_EQ(pe.time_now.tv_sec, c.end.tv_sec);
    EXPECT_EQ(pe.time_now.tv_nsec, c.end.tv_nsec);
    EXPECT_EQ(pe.next_time.tv_sec, c.next.tv_sec);
    EXPECT_EQ(pe.next_time.tv_nsec, c.next.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OcsSchedule,
    ::testing::Values(ScheduleCase{"on_time", {1000, 0}, {5, 0}, {1000, 200}, {1005, 0}},
                      ScheduleCase{"ends_12_s_late", {1000, 0}, {5, 0}, {1012, 0}, {1015, 0}},
                      ScheduleCase{"ends_exactly_on_a_point", {1000, 0}, {5, 0}, {1010, 0}, {1010, 0}},
                      ScheduleCase{"just_past_a_point", {1000, 500}, {5, 0}, {1010, 501}, {1015, 500}},
                      ScheduleCase{"zero_period_stays_now", {1000, 0}, {0, 0}, {1012, 0}, {1012, 0}}),
    [](const auto &p) { return std::string(p.param.name); });

// Records 0 and 2 have a driver and record 1 has none. Two polls give four reads and two log lines
// for device 1. The second poll reads although its next_time is 30 s ahead, since the clock did
// not move. devs[2]'s temp is 40 + 4 because it is the fourth read, and 0x02 is the low byte of
// its ocid 0x1002.
TEST(OcsPoll, ReadsClaimedCardsAndLogsUnclaimedOnes) {
    FakeHost host;
    ocs_dev_info devs[3] = {};
    devs[0].dev.drv = &counting_row;
    devs[0].dev.mask = 5;
    devs[0].dev.ocid = 0x1000;
    devs[2].dev.drv = &counting_row;
    devs[2].dev.mask = 1;
    devs[2].dev.ocid = 0x1002;
    ocs_devs = devs;
    ocs_dev_count = 3;
    g_reads = 0;
    poll_entry pe{};
    pe.next_time = host.now;
    pe.interval = {30, 0};

    ocs_poll(&pe, nullptr, nullptr);
    ocs_poll(&pe, nullptr, nullptr);
    EXPECT_EQ(g_reads, 4);
    EXPECT_EQ(devs[0].values.diode[1].location, 5) << "the record's mask";
    EXPECT_EQ(devs[2].values.diode[1].temp, 0x02) << "the record's own device";
    EXPECT_EQ(devs[2].values.diode[0].temp, 44);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"No driver for OCS device 1", "No driver for OCS device 1"}));
    // The globals are reset so no later test reaches this stack array.
    ocs_devs = nullptr;
    ocs_dev_count = 0;
}

}  // namespace
