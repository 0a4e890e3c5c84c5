// Bringing an OCBB card up on a simulated host, and its poll: the boot data
// from native and legacy drivers, the port map of port-swapped cards, the
// semaphore at start-up and at each poll, the link speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ocb_card.h"
#include "agent/poll_scheduler.h"
#include "hostsim/host_model.h"
#include "ocb_host.h"

namespace {

using namespace ocbtest;

// Compares a fixed-size char field as raw bytes, embedded zeros included.
std::string field(const char *bytes, size_t n) { return std::string(bytes, n); }
// Text padded with spaces to n bytes, the way the VPD fields are expected.
std::string padded(const std::string &text, size_t n) { return text + std::string(n - text.size(), ' '); }
std::string zero_padded(const std::string &text, size_t n) { return text + std::string(n - text.size(), '\0'); }

// Packed record fields are compared as values (+field): a reference to one
// may be misaligned.

// A native NVM whose byte 94 holds the word pointer to a VPD image at byte
// 0x200, with the firmware block bytes at 90 and 132 as given.
std::vector<uint8_t> native_nvm(const hostsim::VpdFields &vpd, std::vector<uint8_t> at90,
                                std::vector<uint8_t> at132) {
    // Starts from an all-0xFF NVM, so every byte not written below reads as erased.
    std::vector<uint8_t> nvm(hostsim::kNvmSize, 0xFF);
    std::vector<uint8_t> image = hostsim::build_vpd_image(vpd);
    std::copy(image.begin(), image.end(), nvm.begin() + 0x200);
    nvm[94] = 0x00;  // word 0x100: byte 0x200
    nvm[95] = 0x01;
    std::copy(at90.begin(), at90.end(), nvm.begin() + 90);
    std::copy(at132.begin(), at132.end(), nvm.begin() + 132);
    return nvm;
}

class OcbCard : public OcbHost {
protected:
    size_t nvm_reads_at(uint32_t offset) const {
        size_t n = 0;
        // Counts the recorded native calls with callback 19 and command 0 at this address, used
        // here to count reads of the two firmware blocks.
        for (const auto &c : host->native_calls()) n += c.callback == 19 && c.cmd == 0 && c.address == offset;
        return n;
    }
};

TEST_F(OcbCard, NativeFirmwareRevisionTakesTheMarkedBlockOrTheOneAt90) {
    struct Case {
        const char *what;
        std::vector<uint8_t> at90, at132;
        const char *revision;
        size_t reads_at_90;
    } cases[] = {
        {"marked at 132", {0x56, 0x78, 0x9A, 0xBC}, {0x12, 0x34, 0x80, 0x00}, "0x80001234", 0},
        {"not marked at 132", {0x56, 0x78, 0x9A, 0xBC}, {0x12, 0x34, 0x81, 0x00}, "0x9abc5678", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::Card card = two_port_card("native", 0x03, "olkn");
        card.nvm = native_nvm(card.vpd, c.at90, c.at132);
        // Start rebuilds the host for each case, so call and log records do not carry over.
        Start(scenario_of({card}));
        ASSERT_EQ(count, 1u);
        ASSERT_TRUE(BringUp(0));
        const HP_OCB_BOOT_DATA &bd = ocb_devs[0].boot_data;
        EXPECT_EQ(field(bd.FirmwareRevision, sizeof bd.FirmwareRevision), zero_padded(c.revision, 80));
        // Byte 132 is read once either way. Byte 90 is read only when 132 is not marked.
        EXPECT_EQ(nvm_reads_at(132), 1u);
        EXPECT_EQ(nvm_reads_at(90), c.reads_at_90);
        // The pointer at 94 leads to the image.
        EXPECT_EQ(field(bd.ProductName, sizeof bd.ProductName), padded(card.vpd.product_name, 40));
        EXPECT_EQ(field(bd.SerialNumber, sizeof bd.SerialNumber), padded(card.vpd.serial_number, 10));
        EXPECT_EQ(+bd.VendorId, ORVEK_PCI_VENDOR_ID);
        EXPECT_EQ(+bd.DeviceId, ORVEK_DEVICE_ID_QUENDRA);
        EXPECT_EQ(+bd.SubVendorId, 0x103C);
        EXPECT_EQ(+bd.SubDeviceId, ORVEK_SUBSYS_GENERIC);
    }
}

TEST_F(OcbCard, NativeVpdIsTheImageAt94OrTheImageItsPointerNames) {
    struct Case {
        const char *what;
        int layout;  // 0: image at 94 (the host's own layout), 1: pointer, 2: no pointer
    } cases[] = {{"image at 94", 0}, {"pointer at 94", 1}, {"erased pointer", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::Card card = two_port_card("native", 0x03, "varnen");
        // Layouts 1 and 2 replace the host's own NVM with a pointer layout and a marked block at
        // 132.
        if (c.layout != 0) card.nvm = native_nvm(card.vpd, {}, {0x01, 0x02, 0x80, 0x00});
        // An erased 0xFFFF pointer leads to no image, so the product name keeps its zeros.
        if (c.layout == 2) card.nvm[94] = card.nvm[95] = 0xFF;
        Start(scenario_of({card}));
        ASSERT_TRUE(BringUp(0));
        const HP_OCB_BOOT_DATA &bd = ocb_devs[0].boot_data;
        if (c.layout == 2) {
            EXPECT_EQ(field(bd.ProductName, sizeof bd.ProductName), std::string(40, '\0')) << "not set";
            bool rejected = false;
            // rfind at position 0 tests only for the prefix, whatever the returned code is.
            for (const auto &line : log()) rejected |= line.rfind("LoadVPDFromBuffer returned ", 0) == 0;
            EXPECT_TRUE(rejected);
        } else {
            EXPECT_EQ(field(bd.ProductName, sizeof bd.ProductName), padded(card.vpd.product_name, 40));
            EXPECT_EQ(field(bd.SerialNumber, sizeof bd.SerialNumber), padded(card.vpd.serial_number, 10));
        }
    }
}

TEST_F(OcbCard, LegacyBootDataFromTheConfigFileAndTheBootList) {
    struct Case {
        const char *what;
        std::string driver_text;
        bool eeprom_fault;
        const char *revision;
        bool vpd;
    } cases[] = {
        {"driver text without its newline", "1.2.3\n", false, "1.2.3", true},
        {"no driver text: the EEPROM words", "", false, "1.515.4", true},
        {"EEPROM header unreadable", "4.5.6", true, "4.5.6", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::Card card = two_port_card("legacy", 0x04, "olk");
        card.firmware.text = c.driver_text;
        card.firmware.major = 1;
        // Major 1, minor 515 (0x0203) and build 4 pack as the bytes 01 02 03 04, which the
        // fallback reads back as 1.515.4.
        card.firmware.minor = 515;  // the words 0x0102 and 0x0304
        card.firmware.build = 4;
        hostsim::Scenario s = scenario_of({card});
        // An EEPROM fault removes both the EEPROM fallback and the VPD, while driver text still
        // gives the revision.
        if (c.eeprom_fault) {
            hostsim::Fault f;
            f.op = hostsim::legacy_op::kEeprom;
            s.faults.push_back(f);
        }
        Start(s);
        ASSERT_TRUE(BringUp(0));
        const ocb_dev_info &di = ocb_devs[0];
        const HP_OCB_BOOT_DATA &bd = di.boot_data;
        EXPECT_EQ(+bd.VendorId, ORVEK_PCI_VENDOR_ID);
        EXPECT_EQ(+bd.DeviceId, ORVEK_DEVICE_ID_QUENDRA);
        EXPECT_EQ(+bd.SubDeviceId, ORVEK_SUBSYS_GENERIC);
        EXPECT_EQ(field(bd.FirmwareRevision, sizeof bd.FirmwareRevision), zero_padded(c.revision, 80));
        // first_complete is 1 only when the EEPROM read succeeded.
        EXPECT_EQ(di.port_info[0].first_complete, c.eeprom_fault ? 0 : 1);
        if (c.vpd) {
            EXPECT_EQ(field(bd.ProductName, sizeof bd.ProductName), padded(card.vpd.product_name, 40));
            EXPECT_EQ(field(bd.SerialNumber, sizeof bd.SerialNumber), padded(card.vpd.serial_number, 10));
        } else {
            EXPECT_EQ(field(bd.ProductName, sizeof bd.ProductName), std::string(40, '\0'));
            // Each failure is logged exactly once: by the ethtool request, by the list row, and by
            // the caller naming the interface.
            EXPECT_EQ(logged("ETHTOOL_GEEPROM ioctl failed\n"), 1u);
            EXPECT_EQ(logged("/dev/char/vmkdriver/vmnic8 failed: get_eeprom_hdr (-1)\n"), 1u);
            EXPECT_EQ(logged("get_drv_ioctl_data failed with -1 for vmnic8\n"), 1u);
        }
    }
}

// Function 0 serves port 1 and function 1 serves port 0; each function has
// counters and an address of its own.
hostsim::Card swapped_card(const std::string &driver) {
    // In two_port_card, function 0's interface is vmnic10 and function 1's is vmnic11, as the
    // names checked below show.
    hostsim::Card card = two_port_card("swapped", 0x05, driver);
    card.functions[0].port = 1;
    card.functions[1].port = 0;
    card.functions[0].port_data.counters.rxframes = 1000;
    card.functions[1].port_data.counters.rxframes = 2000;
    return card;
}

TEST_F(OcbCard, PortSwappedCardMapsEachPortToTheFunctionServingIt) {
    for (const char *driver : {"olkn", "olk"}) {
        SCOPED_TRACE(driver);
        Start(scenario_of({swapped_card(driver)}));
        ASSERT_TRUE(BringUp(0));
        const ocb_dev_info &di = ocb_devs[0];
        EXPECT_EQ(di.num_ports, 2);
        EXPECT_EQ(di.num_funcs, 1);
        EXPECT_EQ(di.func2port[0], 1);
        EXPECT_EQ(di.func2port[1], 0);
        EXPECT_EQ(di.port_info[0].func, 1);
        EXPECT_EQ(di.port_info[1].func, 0);
        // Port 0 is served by function 1, so it carries vmnic11.
        EXPECT_STREQ(di.port_info[0].netdev_name, "vmnic11");
        EXPECT_STREQ(di.port_info[1].netdev_name, "vmnic10");
        // Each port's first snapshot is its own function's counters.
        EXPECT_EQ(+di.port_info[0].prev.RxFramesReceived, 2000u);
        EXPECT_EQ(+di.port_info[1].prev.RxFramesReceived, 1000u);
        EXPECT_EQ(+di.port_info[0].prev.PortId, 0);

        // Function records: each through its own function.
        for (int f = 0; f < 2; ++f) {
            HP_OCB_LOW_PRIORITY_FUNC_DATA rec;
            // get_func_data is indexed by function, not port, so function 0 reads its own 1000
            // frames.
            get_func_data(&rec, f, &ocb_devs[0]);
            EXPECT_EQ(+rec.PcieFuncNumber, f);
            EXPECT_EQ(rec.MacAddress[7], f) << "function " << f;
            EXPECT_EQ(+rec.RxFramesReceived, f == 0 ? 1000u : 2000u) << "function " << f;
        }
    }
}

TEST_F(OcbCard, LegacyMapGivesPortZerosNameToTheCard) {
    Start(scenario_of({swapped_card("olk")}));
    ASSERT_TRUE(BringUp(0));
    // The card's name is port 0's interface, which belongs to function 1.
    EXPECT_STREQ(ocb_devs[0].dev.netdev_name, "vmnic11");
}

TEST_F(OcbCard, AnUnclaimedCardIsLeftOutWithoutTouchingTheRegion) {
    hostsim::Card card = two_port_card("no-sensors", 0x06, "olk");
    card.sensors.clear();  // nothing for the legacy driver to claim it by
    Start(scenario_of({card}));
    ASSERT_FALSE(BringUp(0));
    EXPECT_EQ(logged("Unclaimed device 0000:06:00\n"), 1u);
    EXPECT_EQ(data_access(0), 0u) << "no semaphore traffic";
}

TEST_F(OcbCard, StartUpWaitsForTheSemaphoreAndSaysSoAboutEvery31Seconds) {
    hostsim::Scenario s = scenario_of({two_port_card("native", 0x03, "olkn")});
    // With zero costs the clock moves only through sleeps, so the messages fall on whole seconds.
    s.costs = hostsim::HostCosts::zero();  // the messages fall on whole seconds
    Start(s);
    // 1 in the data-access word means the semaphore is held. Taking and handing it back leaves
    // 0xFFFFFFFF.
    set_data_access(0, 1);
    // Released at 65 s, so the wait logs near 31 s and 62 s, twice in all.
    host->schedule(65 * hostsim::kNsPerSecond, [this] { set_data_access(0, 0); });
    ASSERT_TRUE(BringUp(0));
    EXPECT_EQ(logged("Waiting for semaphore, dev 0000:03:00.0\n"), 2u);
    EXPECT_EQ(data_access(0), 0xFFFFFFFFu) << "handed back";
    EXPECT_GE(host->now_ns(), 65 * hostsim::kNsPerSecond);
    EXPECT_EQ(ocb_devs[0].sem_tries, 0);
}

TEST_F(OcbCard, AStopRequestEndsTheStartUpWaitAndLeavesTheCardOut) {
    Start(scenario_of({two_port_card("native", 0x03, "olkn")}));
    set_data_access(0, 1);  // never granted
    // A stop at 5 s must end the wait well before the release that never comes.
    host->schedule(5 * hostsim::kNsPerSecond, [] { host_request_stop(); });
    ASSERT_FALSE(BringUp(0));
    EXPECT_LT(host->now_ns(), 6 * hostsim::kNsPerSecond);
    EXPECT_EQ(data_access(0), 1u) << "nothing written";
    // The interrupted sleep is not reported as a failure.
    for (const auto &line : log()) EXPECT_EQ(line.find("nanosleep"), std::string::npos) << line;
}

TEST_F(OcbCard, PollsWithoutTheSemaphoreAreCountedAndEveryNinthIsLogged) {
    Start(scenario_of({two_port_card("native", 0x03, "olkn")}));
    ASSERT_TRUE(BringUp(0));
    ocb_dev_info &di = ocb_devs[0];
    struct timespec start = di.last_time;
    // A poll entry built by hand in place of the scheduler's, starting at the card's last
    // collection time.
    poll_entry pe{};
    pe.interval = {60, 0};
    pe.next_time = start;
    pe.arg = &di;

    set_data_access(0, 1);
    // Polls 1 to 8 count up. Poll 9 logs once and resets to 0, so polls 10 and 11 count 1 and 2.
    for (int i = 1; i <= 11; ++i) {
        ocb_poll(&pe, handle, &di);
        EXPECT_EQ(di.sem_tries, i <= 8 ? i : i - 9) << "poll " << i;
        EXPECT_EQ(logged("Failed to get semaphore, fail poll\n"), i < 9 ? 0u : 1u) << "poll " << i;
    }
    EXPECT_EQ(pe.next_time.tv_sec, start.tv_sec + 11 * 60) << "every poll moves on by a period";
    EXPECT_EQ(di.last_time.tv_sec, start.tv_sec) << "skipped polls collect nothing";
    EXPECT_EQ(data_access(0), 1u);

    // Once the semaphore is free, one poll collects, resets the count and hands the semaphore
    // back.
    set_data_access(0, 0);
    ocb_poll(&pe, handle, &di);
    EXPECT_EQ(di.sem_tries, 0);
    EXPECT_EQ(data_access(0), 0xFFFFFFFFu);
    struct timespec covered = time_diff(&di.last_time, &start);
    EXPECT_EQ(di.interval.tv_sec, covered.tv_sec) << "the interval covers the skipped polls";
    EXPECT_EQ(di.interval.tv_nsec, covered.tv_nsec);
}

TEST_F(OcbCard, LinkSpeedIsWidthTimesTheLaneRateOfTheSpeedCode) {
    struct Case {
        uint16_t link_status;
        int64_t bps;
    } cases[] = {
        {0x0011, 2500000000LL},        // x1 2.5 GT/s
        {0x0082, 40000000000LL},       // x8 5 GT/s
        {0x0043, 32000000000LL},       // x4 8 GT/s
        {0x0104, 256000000000LL},      // x16 16 GT/s
        {0x0085, 256000000000LL},      // x8 32 GT/s
        {0x0106, 1024000000000LL},     // x16 64 GT/s
        {0x0087, 0},                   // no such speed code
        {0x0002, 0},                   // link down: width 0
    };
    // Both native (varnen) and legacy (varne) drivers must give the same speeds.
    for (const char *driver : {"varnen", "varne"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(driver) + " link status " + std::to_string(c.link_status));
            hostsim::Card card = two_port_card("card", 0x07, driver);
            for (auto &f : card.functions) f.link_status = c.link_status;
            Start(scenario_of({card}));
            ASSERT_TRUE(BringUp(0));
            EXPECT_EQ(get_bus_speed(&ocb_devs[0].dev), c.bps);
        }
    }
}

TEST_F(OcbCard, UnreadableLinkStatusGivesNoSpeed) {
    struct Case {
        const char *driver;
        const char *op;
        hostsim::FaultEffect effect;
        const char *message;  // null: none
    } cases[] = {
        {"varnen", "link_info", hostsim::FaultEffect::Fail, "Cannot get PCI link status for 0000:07:00.0"},
        {"varne", hostsim::legacy_op::kLinkStatus, hostsim::FaultEffect::Fail, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        Start(scenario_of({two_port_card("card", 0x07, c.driver)}));
        ASSERT_TRUE(BringUp(0));
        hostsim::Fault f;
        f.op = c.op;
        f.effect = c.effect;
        // The fault is added after bring-up, so only this speed read meets it.
        host->add_fault(f);
        size_t before = log().size();
        // Native failures log a line naming the device. The legacy failure is silent.
        EXPECT_EQ(get_bus_speed(&ocb_devs[0].dev), -14);
        std::vector<std::string> lines = log();
        if (c.message != nullptr) {
            // After the channel's own line about the failed request.
            ASSERT_GE(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.message);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
        HP_OCB_LOW_PRIORITY_DEVICE_DATA dev;
        // A 60 s interval with 1000000000 bytes would give a utilisation if the speed were known.
        // With no speed it stays 0.
        ocb_devs[0].interval = {60, 0};
        ocb_devs[0].bytes_received = 1000000000;
        get_dev_data(&dev, &ocb_devs[0]);
        EXPECT_EQ(+dev.PcieBusRxUtilization, 0);
        EXPECT_EQ(+dev.DevicePowerResetState, 2);
        EXPECT_EQ(+dev.OcbRegionHdr.Subcode, 3);
    }
}

}  // namespace

namespace {

TEST_F(OcbCard, AFunctionGivenUpKeepsItsInterfaceNameForTheNextProbe) {
    // A copper board without a PHY sensor whose second function has no
    // interface of its own: the second probe still has the first one's name
    // to try, and says that the sensor is not there.
    hostsim::Card card = two_port_card("copper", 0x08, "varne");
    // The copper controller's device id makes each function probe for a PHY sensor, which is
    // absent here.
    card.device_id = ORVEK_DEVICE_ID_PHY_10G_COPPER;
    card.sensors.clear();
    card.phy.present = false;
    // An empty interface leaves function 1 to reuse the name function 0's probe found.
    card.functions[1].interface = "";
    Start(scenario_of({card}));
    EXPECT_FALSE(BringUp(0));
    // At least one probe message per function, with no line saying a name is missing.
    EXPECT_GE(logged("probe_phy_sensor: phy sensor not found\n"), 2u);
    for (const auto &line : log()) EXPECT_EQ(line.find("no netdev name"), std::string::npos) << line;
}

}  // namespace
