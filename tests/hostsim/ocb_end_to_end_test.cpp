// The OCB side from end to end: the real provider library, bound to the
// simulated host, brings every supported OCBB card up (boot data under the
// device-access semaphore) and refreshes its port, function and device
// records every 60 s; the simulated management processor reads them back.
// Expected values come from the scenarios below, worked out by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "ocb_fixture.h"

namespace {

using namespace ocbtest;

constexpr int64_t kSecond = kNsPerSecond;
constexpr int64_t kMs = kNsPerSecond / 1000;
constexpr uint64_t kNoMac = 0xFFFFFFFFFFFFull;  // 48 one bits: no additional address

// ---------------------------------------------------------------------------
// Expectations
// ---------------------------------------------------------------------------

struct BootExpect {
    std::string product;  // 40 bytes, blank-padded
    std::string serial;   // 10 bytes, blank-padded
    uint16_t device_id, sub_device_id;
    std::string firmware;  // zero-padded to 80
    uint16_t ports;
    uint16_t max_vf;  // the count in both bytes
    uint16_t vmq;
    uint16_t bus;
};

void expect_boot(const std::optional<OcbCardView> &card, const BootExpect &e) {
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->problems.empty()) << card->problems.front();
    ASSERT_TRUE(card->boot_data);
    const BootDataView &b = *card->boot_data;
    EXPECT_EQ(b.header.signature, "BTCD");
    EXPECT_EQ(b.header.subcode, 1);
    EXPECT_EQ(b.header.instance, 0);
    EXPECT_EQ(b.product_name, padded(e.product, 40, ' '));
    EXPECT_EQ(b.serial_number, padded(e.serial, 10, ' '));
    EXPECT_EQ(b.vendor_id, ORVEK_PCI_VENDOR_ID);
    EXPECT_EQ(b.device_id, e.device_id);
    EXPECT_EQ(b.sub_vendor_id, 0x103C);
    EXPECT_EQ(b.sub_device_id, e.sub_device_id);
    EXPECT_EQ(b.firmware_revision, padded(e.firmware, 80, '\0'));
    EXPECT_EQ(b.number_of_ports, e.ports);
    EXPECT_EQ(b.function_per_port, 1);
    EXPECT_EQ(b.sriov_capable, 1);
    EXPECT_EQ(b.max_number_vf, e.max_vf);
    EXPECT_EQ(b.max_number_vmq_per_port, e.vmq);
    EXPECT_EQ(b.max_number_vmq_per_pf, e.vmq);
    EXPECT_EQ(b.pcie_bus_number, e.bus);
}

void expect_header(const SubcodeHeaderView &h, uint8_t subcode, unsigned instance) {
    EXPECT_EQ(h.signature, "LOPD");
    EXPECT_EQ(h.subcode, subcode);
    EXPECT_EQ(h.instance, instance);
    EXPECT_EQ(h.reserved0, 0);
    EXPECT_EQ(h.reserved1, 0);
}

// Port record p as the port's data at host second t give it.
void expect_port(const OcbCardView &card, unsigned p, const PortData &d, int64_t t) {
    SCOPED_TRACE("port " + std::to_string(p) + " at " + std::to_string(t) + " s");
    ASSERT_LT(p, card.port_records.size());
    ASSERT_TRUE(card.port_records[p]);
    const PortRecordView &r = *card.port_records[p];
    const PortCounters k = counters_at(d, t);
    expect_header(r.header, 4, p);
    EXPECT_EQ(r.port_type, 1);
    EXPECT_EQ(r.port_id, p);
    EXPECT_EQ(r.port_speed, d.portspeed);
    EXPECT_EQ(r.port_wol, d.wqlflag);
    EXPECT_EQ(r.flow_control, d.xflowctl);
    EXPECT_EQ(r.flex10_mode_enabled, 0);
    EXPECT_EQ(r.rx_discards, k.rxdrops);
    EXPECT_EQ(r.rx_errors, k.rxerrors);
    EXPECT_EQ(r.rx_unicast_packets, k.rxupacks);
    EXPECT_EQ(r.rx_multicast_packets, k.rxmpacks);
    EXPECT_EQ(r.rx_broadcast_packets, k.rxbpacks);
    EXPECT_EQ(r.tx_unicast_packets, k.txupacks);
    EXPECT_EQ(r.tx_multicast_packets, k.txmpacks);
    EXPECT_EQ(r.tx_broadcast_packets, k.txbpacks);
    EXPECT_EQ(r.tx_errors, k.txerrors);
    EXPECT_EQ(r.tx_discards, k.txdrops);
    EXPECT_EQ(r.rx_frames, k.rxframes);
    EXPECT_EQ(r.rx_bytes, k.rxbytes);
    EXPECT_EQ(r.tx_frames, k.txframes);
    EXPECT_EQ(r.tx_bytes, k.txbytes);
    EXPECT_EQ(r.link_status, d.linkstat);
}

// What a function record shows besides the function's own port data.
struct FuncExpect {
    std::string version;  // the 12 raw bytes
    uint64_t mac, admin, extra1, extra2;
};

void expect_func(const OcbCardView &card, unsigned f, const Function &fn, const FuncExpect &e, int64_t t) {
    SCOPED_TRACE("function " + std::to_string(f) + " at " + std::to_string(t) + " s");
    ASSERT_LT(f, card.func_records.size());
    ASSERT_TRUE(card.func_records[f]);
    const FuncRecordView &r = *card.func_records[f];
    const PortData &d = fn.port_data;
    const PortCounters k = counters_at(d, t);
    expect_header(r.header, 5, f);
    EXPECT_EQ(r.func_type, 1);
    EXPECT_EQ(r.pcie_func_number, f);
    ASSERT_EQ(e.version.size(), 12u);
    EXPECT_EQ(r.driver_version, e.version);
    EXPECT_EQ(r.mac_address, mac_field(e.mac));
    EXPECT_EQ(r.local_admin_address, mac_field(e.admin));
    EXPECT_EQ(r.additional_mac_address1, mac_field(e.extra1));
    EXPECT_EQ(r.additional_mac_address2, mac_field(e.extra2));
    EXPECT_EQ(r.mtu_size, d.mtusize);
    EXPECT_EQ(r.feature_flags, d.featflag);
    EXPECT_EQ(r.lso_max_offload_size, 0x40000u);
    EXPECT_EQ(r.lso_min_segment_count, d.lsominct);
    EXPECT_EQ(r.promiscuous_mode, d.prommode);
    EXPECT_EQ(r.tx_descriptors_queue_size, d.txdscqsz);
    EXPECT_EQ(r.rx_descriptors_queue_size, d.rxdscqsz);
    EXPECT_EQ(r.rx_frames, k.rxframes);
    EXPECT_EQ(r.rx_bytes, k.rxbytes);
    EXPECT_EQ(r.tx_frames, k.txframes);
    EXPECT_EQ(r.tx_bytes, k.txbytes);
    EXPECT_EQ(r.iov_offload, d.iovotype);
    EXPECT_EQ(r.number_of_netq_vmq, 0);
    EXPECT_EQ(r.number_of_vf_assigned, d.funcnbr);
    // AER registers 0, 1, 2, 4, 5, 6: the uncorrectable severity is left out.
    EXPECT_EQ(r.pci_errors_cap_id, fn.pcie_errors[0]);
    EXPECT_EQ(r.pci_errors_uncorrectable_status, fn.pcie_errors[1]);
    EXPECT_EQ(r.pci_errors_uncorrectable_mask, fn.pcie_errors[2]);
    EXPECT_EQ(r.pci_errors_correctable_status, fn.pcie_errors[4]);
    EXPECT_EQ(r.pci_errors_correctable_mask, fn.pcie_errors[5]);
    EXPECT_EQ(r.pci_errors_advanced_cap_control, fn.pcie_errors[6]);
}

void expect_device(const OcbCardView &card, uint8_t rx, uint8_t tx) {
    ASSERT_TRUE(card.device_record);
    const DeviceRecordView &d = *card.device_record;
    expect_header(d.header, 3, 0);
    EXPECT_EQ(d.power_reset_state, 2);
    EXPECT_EQ(d.pcie_bus_rx_utilization, rx);
    EXPECT_EQ(d.pcie_bus_tx_utilization, tx);
}

// An instance the agent never touched: nothing published, no handshake.
void expect_untouched(const OcbCardView &card) {
    SCOPED_TRACE("slot " + std::to_string(card.slot));
    EXPECT_FALSE(card.rbaf.written);
    EXPECT_FALSE(card.boot_data);
    EXPECT_FALSE(card.device_record);
    EXPECT_TRUE(card.port_records.empty());
    EXPECT_TRUE(card.func_records.empty());
    EXPECT_EQ(card.semaphore.releases, 0u);
    EXPECT_EQ(card.semaphore.writes_outside_window, 0u);
}

// What the OCB side logs when something goes wrong or takes long: the texts
// of its failure messages, and the list runner's failed rows.
std::vector<std::string> complaints(const AgentRun &run) {
    static const char *const kMessages[] = {
        "Can't read", "LoadVPDFromBuffer returned", "FillOcbVpdData returned", "vmnic config space",
        "get_drv_ioctl_data failed", "ETHTOOL_GEEPROM", "get_port_bin", "open of ", "Cannot get PCI link status",
        "get_bus_speed", "WriteOcbLowPriority", "WriteInitialOCB", "GetNumPorts", "GetNumFuncs",
        "get_regs_ioctl_data failed", "Waiting for semaphore", "Failed to get semaphore", "clock_gettime",
        "nanosleep", " failed: "};
    std::vector<std::string> out;
    for (const LogLine &l : run.log)
        for (const char *text : kMessages)
            if (l.text.find(text) != std::string::npos) {
                out.push_back(l.text);
                break;
            }
    return out;
}

// The burnt-in address the host gives a function (of device 0) when the
// scenario names none: made from the PCI address.
constexpr uint64_t pci_mac(uint8_t bus, uint8_t function) {
    return 0x02A5E1000000ull | uint64_t{bus} << 16 | function;
}

// The boot window, then one window per 60 s period from the first poll on.
void expect_release_grid(const AgentRun &run, unsigned slot, int64_t boot_ns, int64_t first_poll_ns,
                         size_t polls) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    std::vector<int64_t> r = run.releases(slot);
    ASSERT_EQ(r.size(), polls + 1);
    // The processor looks at the semaphore every 50 ms.
    EXPECT_GE(r[0], boot_ns);
    EXPECT_LE(r[0], boot_ns + 50 * kMs);
    EXPECT_GE(r[1], first_poll_ns);
    EXPECT_LE(r[1], first_poll_ns + 50 * kMs);
    for (size_t i = 2; i < r.size(); ++i) EXPECT_EQ(r[i] - r[i - 1], 60 * kSecond) << i;
}

// ---------------------------------------------------------------------------
// A native host: a dual-port "olkn" card and a dual-port "varnen" card. Every
// function has counters, rates and settings of its own, so each record shows
// which function it was read through.
// ---------------------------------------------------------------------------

Card native_olkn() {
    Card c = card("olkn-dual", 0x03, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn",
                  {function(0, "vmnic0", 0), function(1, "vmnic1", 1)});
    c.driver_version = "3.14.159-olkn-r2";
    c.vpd.product_name = "Orvek Q2 25G";
    c.vpd.serial_number = "QD2409170042";
    c.firmware.nvm_word = 0x80004711;  // at 90: the bytes at 132 are not marked

    Function &f0 = c.functions[0];
    f0.link_status = 0x0043;  // x4 at 8 GT/s: 32 Gbit/s
    f0.pcie_errors = {0x14820001, 0x00001000, 0x00400000, 0x00062030, 0x00000041, 0x00002000, 0x000000A0};
    PortData &p0 = f0.port_data;
    p0.macburn = 0x0CA5E1000010;
    p0.macadmn = 0x0CA5E1000010;
    p0.maclla1 = kNoMac;
    p0.maclla2 = 0x0CA5E10000F2;
    p0.portspeed = 25000;
    p0.wqlflag = 1;
    p0.xflowctl = 3;
    p0.prommode = 1;
    p0.linkstat = 1;
    p0.iovotype = 2;
    p0.funcnbr = 4;
    p0.mtusize = 9000;
    p0.featflag = 0x1234;
    p0.lsominct = 3;
    p0.txdscqsz = 2048;
    p0.rxdscqsz = 4096;
    p0.counters = {1000, 1500000, 800, 900000, 900, 70, 30, 750, 40, 10, 5, 6, 7, 8};
    p0.rate = {1000000, 700000000, 200000, 150000000};

    Function &f1 = c.functions[1];
    f1.link_status = 0x0081;  // not the claiming function's: never the bus speed
    f1.pcie_errors = {0x14820001, 0x00000020, 0x00000400, 0x00062030, 0x00001000, 0x0000E000, 0x000001A0};
    PortData &p1 = f1.port_data;
    p1.macburn = 0x0CA5E1000011;
    p1.macadmn = 0x0CA5E10000A1;
    p1.maclla1 = 0x0CA5E10000B1;
    p1.maclla2 = 0x0CA5E10000B2;
    p1.portspeed = 10000;
    p1.wqlflag = 0;
    p1.xflowctl = 1;
    p1.prommode = 0;
    p1.linkstat = 2;
    p1.iovotype = 1;
    p1.funcnbr = 8;
    p1.mtusize = 1500;
    p1.featflag = 0x00F0;
    p1.lsominct = 2;
    p1.txdscqsz = 512;
    p1.rxdscqsz = 1024;
    p1.counters = {20000, 30000000, 10000, 12000000, 19000, 600, 400, 9900, 60, 40, 11, 12, 13, 14};
    p1.rate = {500000, 852000000, 100000, 440400000};
    return c;
}

Card native_varnen() {
    Card c = card("varnen-dual", 0x21, ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_BROMSEL_E_2P_A, "varnen",
                  {function(0, "vmnic2", 0), function(1, "vmnic3", 1)});
    c.driver_version = "2.0.4";
    c.vpd.product_name = "Orvek BE2";
    c.vpd.serial_number = "S1";
    // Marked at 132, where the short VPD image has ended.
    c.firmware.nvm_word = 0x80000305;
    c.firmware.nvm_offset = 132;
    c.functions[0].link_status = 0x0016;  // x1 at 64 GT/s
    for (Function &f : c.functions) f.port_data.rate = {2000000, 1136000000, 100000, 36800000};
    return c;
}

class OcbNativeHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scenario_ = new Scenario(scenario_of("ocb-native", {native_olkn(), native_varnen()}));
        scenario_->costs = HostCosts::zero();
        // Start-up takes no host time (the processor grants at once), so the
        // polls fall on whole minutes: the first at 60 s, as the poll right
        // after start-up finds the processor still pausing after the boot
        // window and gives up. The processor has seen the 60 s poll by 90 s.
        run_ = new AgentRun(run_agent(*scenario_, 125 * kSecond, {90 * kSecond}));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete scenario_;
        run_ = nullptr;
        scenario_ = nullptr;
    }
    static const Card &scenario_card(size_t i) { return scenario_->cards[i]; }
    // The processor's decode of a slot after the poll at 60 s and at 120 s.
    static const std::optional<OcbCardView> &at(int64_t seconds, unsigned slot) {
        return seconds == 60 ? run_->snapshots.at(0).at(slot) : run_->last_release.at(slot);
    }

    static Scenario *scenario_;
    static AgentRun *run_;
};

Scenario *OcbNativeHost::scenario_ = nullptr;
AgentRun *OcbNativeHost::run_ = nullptr;

TEST_F(OcbNativeHost, BootDataFromTheDriverVpdAndNvm) {
    ASSERT_FALSE(run_->exited);
    // A 12-byte product name is padded with blanks, a 12-byte serial number
    // is cut to 10. The revision prints NVM bytes 2, 3, 0, 1.
    expect_boot(at(120, 0), {"Orvek Q2 25G", "QD24091700", ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC,
                             "0x80004711", 2, 0x3F3F, 63, 0x03});
    expect_boot(at(120, 1), {"Orvek BE2", "S1", ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_BROMSEL_E_2P_A,
                             "0x80000305", 2, 0x0707, 7, 0x21});
    EXPECT_EQ(complaints(*run_), std::vector<std::string>{});
}

TEST_F(OcbNativeHost, EachPortRecordComesThroughItsOwnFunction) {
    for (int64_t t : {60, 120})
        for (unsigned slot : {0u, 1u}) {
            const std::optional<OcbCardView> &card = at(t, slot);
            ASSERT_TRUE(card) << "no release of slot " << slot << " by " << t << " s";
            ASSERT_EQ(card->port_records.size(), 2u);
            for (unsigned p = 0; p < 2; ++p) expect_port(*card, p, scenario_card(slot).functions[p].port_data, t);
        }
}

TEST_F(OcbNativeHost, FunctionRecordsWithDriverVersionMacRulesAndAer) {
    const Card &olkn = scenario_card(0);
    const Card &varnen = scenario_card(1);
    struct Case {
        unsigned slot, func;
        const Function &fn;
        FuncExpect e;
    };
    const Case cases[] = {
        // The 16-character version is cut to 11; the administered address
        // equal to the burnt-in one and the all-ones additional address read
        // as 0; the driver has one additional address, shown twice.
        {0, 0, olkn.functions[0], {std::string("3.14.159-ol\0", 12), 0x0CA5E1000010, 0, 0, 0}},
        {0, 1, olkn.functions[1],
         {std::string("3.14.159-ol\0", 12), 0x0CA5E1000011, 0x0CA5E10000A1, 0x0CA5E10000B1, 0x0CA5E10000B1}},
        {1, 0, varnen.functions[0], {std::string("2.0.4\0\0\0\0\0\0\0", 12), pci_mac(0x21, 0), 0, 0, 0}},
        {1, 1, varnen.functions[1], {std::string("2.0.4\0\0\0\0\0\0\0", 12), pci_mac(0x21, 1), 0, 0, 0}},
    };
    for (int64_t t : {60, 120})
        for (const Case &c : cases) {
            const std::optional<OcbCardView> &card = at(t, c.slot);
            ASSERT_TRUE(card);
            ASSERT_EQ(card->func_records.size(), 2u);
            expect_func(*card, c.func, c.fn, c.e, t);
        }
}

TEST_F(OcbNativeHost, DeviceRecordCarriesTheBusUtilisationOfBothPorts) {
    // olkn: 1,000,000 + 500,000 frames and 700,000,000 + 852,000,000 bytes a
    // second received, 32 bus bytes per frame: 1.6 GB/s on 32 Gbit/s is 40 %;
    // sent: 300,000 frames and 590,400,000 bytes, 0.6 GB/s, 15 %.
    // varnen: 2.4 GB/s and 0.08 GB/s on 64 Gbit/s: 30 % and 1 %.
    for (int64_t t : {60, 120}) {
        SCOPED_TRACE(std::to_string(t) + " s");
        ASSERT_TRUE(at(t, 0));
        ASSERT_TRUE(at(t, 1));
        expect_device(*at(t, 0), 40, 15);
        expect_device(*at(t, 1), 30, 1);
    }
}

TEST_F(OcbNativeHost, RecordsAreRefreshedEverySixtySecondsInsideTheWindow) {
    for (unsigned slot : {0u, 1u}) {
        expect_release_grid(*run_, slot, 0, 60 * kSecond, 2);
        const OcbCardView &card = run_->view.ocbb.cards.at(slot);
        EXPECT_EQ(card.semaphore.updated_releases, 2u);
        EXPECT_EQ(card.semaphore.writes_outside_window, 0u);
        EXPECT_EQ(card.rbaf.min_interval_low_priority_data, 60);
        EXPECT_EQ(card.rbaf.region_update_state, 6);
    }
}

// ---------------------------------------------------------------------------
// A legacy host: a "varne" card (PHY sensor) and an "olk" card (file
// sensors) whose register dump always fails.
// ---------------------------------------------------------------------------

Card legacy_varne() {
    Card c = card("varne-dual", 0x05, ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_GENERIC, "varne",
                  {function(0, "vmnic4", 0), function(1, "vmnic5", 1)});
    c.driver_version = "1.9.2-varne";
    c.phy.present = true;
    c.vpd.product_name = "Orvek Talvern-B 10GBASE-T dual-port server adapter";
    c.vpd.serial_number = "TB00000042";
    // The driver's text wins over the EEPROM's 9.9.9.
    c.firmware.text = "4.7.19\n";
    c.firmware.major = 9;
    c.firmware.minor = 9;
    c.firmware.build = 9;

    Function &f0 = c.functions[0];
    f0.link_status = 0x0042;  // x4 at 5 GT/s: 20 Gbit/s
    f0.pcie_errors = {0x14820001, 0x00000010, 0x00000300, 0x00062030, 0x00000001, 0x00006000, 0x000000A0};
    PortData &p0 = f0.port_data;
    p0.funcvers = "1.9.2";
    p0.macburn = 0x0CA5E1000050;
    p0.macadmn = 0x0CA5E1000050;
    p0.maclla1 = kNoMac;
    p0.maclla2 = 0x0CA5E10000C2;
    p0.portspeed = 10000;
    p0.wqlflag = 1;
    p0.xflowctl = 2;
    p0.prommode = 1;
    p0.linkstat = 1;
    p0.iovotype = 0;
    p0.funcnbr = 2;
    p0.mtusize = 9000;
    p0.featflag = 0xA5A5;
    p0.lsominct = 4;
    p0.txdscqsz = 4096;
    p0.rxdscqsz = 2048;
    p0.counters = {3000, 4500000, 2000, 2500000, 2900, 60, 40, 1990, 7, 3, 1, 2, 3, 4};
    p0.rate = {500000, 300000000, 100000, 59800000};

    Function &f1 = c.functions[1];
    f1.link_status = 0x0041;  // port 1's interface: never the bus speed
    f1.pcie_errors = {0x14820001, 0x00100000, 0x00000000, 0x00062030, 0x00000080, 0x00002000, 0x000001E0};
    PortData &p1 = f1.port_data;
    p1.funcvers = "1.9.2-varne-20240917";
    p1.macburn = 0x0CA5E1000051;
    p1.macadmn = 0x0CA5E10000A5;
    p1.maclla1 = 0x0CA5E10000C1;
    p1.maclla2 = kNoMac;
    p1.portspeed = 1000;
    p1.wqlflag = 0;
    p1.xflowctl = 0;
    p1.prommode = 0;
    p1.linkstat = 0;
    p1.iovotype = 3;
    p1.funcnbr = 0;
    p1.mtusize = 1500;
    p1.featflag = 0x0003;
    p1.lsominct = 2;
    p1.txdscqsz = 256;
    p1.rxdscqsz = 512;
    p1.counters = {70000, 80000000, 60000, 50000000, 69000, 500, 500, 59000, 900, 100, 21, 22, 23, 24};
    p1.rate = {250000, 301000000, 50000, 60400000};
    return c;
}

Card legacy_olk() {
    Card c = card("olk-dual", 0x04, ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A, "olk",
                  {function(0, "vmnic6", 0), function(1, "vmnic7", 1)});
    c.driver_version = "0.9.14-olk";
    c.sensors = {Sensor{0, true, 1, 45, 80, 90}};
    c.vpd.product_name = "Orvek Bromsel-D";
    c.vpd.serial_number = "BD0001";
    c.firmware.text = "0.9.14";
    for (Function &f : c.functions) f.link_status = 0x0011;  // x1 at 2.5 GT/s
    c.functions[0].port_data.rate = {25000, 15000000, 10000, 6180000};
    c.functions[1].port_data.rate = {25000, 14650000, 10000, 5680000};
    return c;
}

class OcbLegacyHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scenario_ = new Scenario(scenario_of("ocb-legacy", {legacy_varne(), legacy_olk()}));
        Fault dump;
        dump.op = "regs_set";
        dump.driver = "olk";
        scenario_->faults = {dump};
        // Counters are checked at whole seconds: requests take no host time.
        scenario_->costs = HostCosts::zero();
        run_ = new AgentRun(run_agent(*scenario_, 125 * kSecond, {90 * kSecond}));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete scenario_;
        run_ = nullptr;
        scenario_ = nullptr;
    }
    static const Card &scenario_card(size_t i) { return scenario_->cards[i]; }
    static const std::optional<OcbCardView> &at(int64_t seconds, unsigned slot) {
        return seconds == 60 ? run_->snapshots.at(0).at(slot) : run_->last_release.at(slot);
    }

    static Scenario *scenario_;
    static AgentRun *run_;
};

Scenario *OcbLegacyHost::scenario_ = nullptr;
AgentRun *OcbLegacyHost::run_ = nullptr;

TEST_F(OcbLegacyHost, BootDataFromTheConfigSpaceFileAndEthtool) {
    ASSERT_FALSE(run_->exited);
    // The long product name is cut to 40 bytes; the firmware text loses its
    // line end.
    expect_boot(at(120, 0), {"Orvek Talvern-B 10GBASE-T dual-port server adapter", "TB00000042",
                             ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_GENERIC, "4.7.19", 2, 0x3F3F, 63, 0x05});
    expect_boot(at(120, 1), {"Orvek Bromsel-D", "BD0001", ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A,
                             "0.9.14", 2, 0x0707, 7, 0x04});
}

TEST_F(OcbLegacyHost, PortRecordsFromEachPortsProcfsFiles) {
    for (int64_t t : {60, 120})
        for (unsigned slot : {0u, 1u}) {
            const std::optional<OcbCardView> &card = at(t, slot);
            ASSERT_TRUE(card) << "no release of slot " << slot << " by " << t << " s";
            ASSERT_EQ(card->port_records.size(), 2u);
            for (unsigned p = 0; p < 2; ++p) expect_port(*card, p, scenario_card(slot).functions[p].port_data, t);
        }
}

TEST_F(OcbLegacyHost, FunctionRecordsFromFilesAndThePrivateRequest) {
    const Card &varne = scenario_card(0);
    const Card &olk = scenario_card(1);
    struct Case {
        unsigned slot, func;
        const Function &fn;
        FuncExpect e;
    };
    const Case cases[] = {
        // funcvers is copied raw: five bytes and seven zeros, or the first 12
        // of 20 without a terminator. Each additional address has a file of
        // its own.
        {0, 0, varne.functions[0], {std::string("1.9.2\0\0\0\0\0\0\0", 12), 0x0CA5E1000050, 0, 0, 0x0CA5E10000C2}},
        {0, 1, varne.functions[1], {"1.9.2-varne-", 0x0CA5E1000051, 0x0CA5E10000A5, 0x0CA5E10000C1, 0}},
        {1, 0, olk.functions[0], {std::string("0.9.14-olk\0\0", 12), pci_mac(0x04, 0), 0, 0, 0}},
        {1, 1, olk.functions[1], {std::string("0.9.14-olk\0\0", 12), pci_mac(0x04, 1), 0, 0, 0}},
    };
    for (int64_t t : {60, 120})
        for (const Case &c : cases) {
            const std::optional<OcbCardView> &card = at(t, c.slot);
            ASSERT_TRUE(card);
            ASSERT_EQ(card->func_records.size(), 2u);
            expect_func(*card, c.func, c.fn, c.e, t);
        }
}

TEST_F(OcbLegacyHost, UtilisationFromTheLegacyLinkStatusRequest) {
    // varne: 625,000,000 bus bytes a second received and 125,000,000 sent on
    // 20 Gbit/s: 25 % and 5 %. olk: 31,250,000 and 12,500,000 on 2.5 Gbit/s:
    // 10 % and 4 %.
    for (int64_t t : {60, 120}) {
        SCOPED_TRACE(std::to_string(t) + " s");
        ASSERT_TRUE(at(t, 0));
        ASSERT_TRUE(at(t, 1));
        expect_device(*at(t, 0), 25, 5);
        expect_device(*at(t, 1), 10, 4);
    }
}

TEST_F(OcbLegacyHost, AFailedRegisterDumpStillNamesTheIdentityPorts) {
    // Once per function of the olk card. The names still went to ports 0
    // and 1: the link status and the PCI errors above came through them.
    const std::vector<std::string> expected = {
        "/dev/char/vmkdriver/vmnic6 failed: get_regs (-1)\n", "get_regs_ioctl_data failed\n",
        "/dev/char/vmkdriver/vmnic7 failed: get_regs (-1)\n", "get_regs_ioctl_data failed\n"};
    EXPECT_EQ(complaints(*run_), expected);
    for (unsigned slot : {0u, 1u}) {
        expect_release_grid(*run_, slot, 0, 60 * kSecond, 2);
        EXPECT_EQ(run_->view.ocbb.cards.at(slot).semaphore.writes_outside_window, 0u);
    }
}

// ---------------------------------------------------------------------------
// A mixed host: native and legacy cards side by side, another maker's card
// and a supported card that no driver claims.
// ---------------------------------------------------------------------------

class OcbMixedHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Card native = card("native", 0x03, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn",
                           {function(0, "vmnic0", 0), function(1, "vmnic1", 1)});
        native.vpd.product_name = "Orvek Quendra";
        native.vpd.serial_number = "QN0000001";
        for (Function &f : native.functions) f.port_data.rate = {0, 400000000, 0, 0};

        // A single-port board; the driver reports no firmware text, so the
        // EEPROM's firmware words stay.
        Card legacy = card("legacy", 0x04, ORVEK_DEVICE_ID_TALVERN_C, ORVEK_SUBSYS_TALVERN_C_1P, "varne",
                           {function(0, "vmnic4", 0)});
        legacy.sensors = {Sensor{0, true, 1, 40, 80, 90}};
        legacy.vpd.product_name = "Orvek Talvern-C";
        legacy.vpd.serial_number = "TC0000007";
        legacy.firmware.text = "";
        legacy.firmware.major = 2;
        legacy.firmware.minor = 300;
        legacy.firmware.build = 7;
        legacy.functions[0].link_status = 0x0011;
        legacy.functions[0].port_data.rate = {0, 100000000, 0, 0};

        Card other = card("other-maker", 0x06, 0x1A2B, 0x0101, "xnic", {function(0, "vmnic6", 0)});
        other.vendor_id = 0xE4C2;
        // A supported copper board of another server maker: no sensor files,
        // no PHY sensor, so no driver claims it.
        Card unclaimed = card("unclaimed", 0x07, ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_GENERIC, "varne",
                              {function(0, "vmnic7", 0), function(1, "vmnic8", 1)});
        unclaimed.subsystem_vendor_id = 0xD9C2;

        // A native card whose driver does not list function 1.
        Card partly = card("partly-listed", 0x08, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "varnen",
                           {function(0, "vmnic9", 0), function(1, "vmnic10", 1)});
        partly.vpd.serial_number = "PL0000001";
        partly.functions[1].listed = false;
        partly.functions[0].port_data.rate = {0, 200000000, 0, 0};
        partly.functions[1].port_data.rate = {0, 1000000000, 0, 0};
        partly.functions[1].pcie_errors[1] = 0x00004000;

        scenario_ = new Scenario(scenario_of("ocb-mixed", {native, legacy, other, unclaimed, partly}));
        // Counters are checked at whole seconds: requests take no host time.
        scenario_->costs = HostCosts::zero();
        run_ = new AgentRun(run_agent(*scenario_, 125 * kSecond));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete scenario_;
        run_ = nullptr;
        scenario_ = nullptr;
    }
    static Scenario *scenario_;
    static AgentRun *run_;
};

Scenario *OcbMixedHost::scenario_ = nullptr;
AgentRun *OcbMixedHost::run_ = nullptr;

TEST_F(OcbMixedHost, NativeAndLegacyCardsBothComeUp) {
    ASSERT_FALSE(run_->exited);
    ASSERT_EQ(run_->view.ocbb.cards.size(), 5u);
    expect_boot(run_->last_release.at(0), {"Orvek Quendra", "QN0000001", ORVEK_DEVICE_ID_QUENDRA,
                                           ORVEK_SUBSYS_GENERIC, "0x80001203", 2, 0x3F3F, 63, 0x03});
    // Firmware words 0x0201 0x2C07: 2, (0x01 << 8) | 0x2C, 7.
    expect_boot(run_->last_release.at(1), {"Orvek Talvern-C", "TC0000007", ORVEK_DEVICE_ID_TALVERN_C,
                                           ORVEK_SUBSYS_TALVERN_C_1P, "2.300.7", 1, 0x3F3F, 63, 0x04});
}

TEST_F(OcbMixedHost, EachCardIsReadThroughItsOwnDriverFamily) {
    const std::optional<OcbCardView> &native = run_->last_release.at(0);
    const std::optional<OcbCardView> &legacy = run_->last_release.at(1);
    ASSERT_TRUE(native);
    ASSERT_TRUE(legacy);
    ASSERT_EQ(native->port_records.size(), 2u);
    ASSERT_EQ(native->func_records.size(), 2u);
    ASSERT_EQ(legacy->port_records.size(), 1u);
    ASSERT_EQ(legacy->func_records.size(), 1u);
    for (unsigned p = 0; p < 2; ++p) expect_port(*native, p, scenario_->cards[0].functions[p].port_data, 120);
    expect_port(*legacy, 0, scenario_->cards[1].functions[0].port_data, 120);
    expect_func(*native, 1, scenario_->cards[0].functions[1],
                {std::string("1.0-olkn\0\0\0\0", 12), pci_mac(0x03, 1), 0, 0, 0}, 120);
    expect_func(*legacy, 0, scenario_->cards[1].functions[0],
                {std::string("1.0-varne\0\0\0", 12), pci_mac(0x04, 0), 0, 0, 0}, 120);
    // 800,000,000 bytes a second on x8 at 5 GT/s is 16 %; 100,000,000 on x1
    // at 2.5 GT/s is 32 %.
    expect_device(*native, 16, 0);
    expect_device(*legacy, 32, 0);
    for (unsigned slot : {0u, 1u}) expect_release_grid(*run_, slot, 0, 60 * kSecond, 2);
}

TEST_F(OcbMixedHost, AFunctionTheDriverDoesNotListIsReadThroughTheClaimingOne) {
    const std::optional<OcbCardView> &card = run_->last_release.at(4);
    ASSERT_TRUE(card);
    const Function &f0 = scenario_->cards[4].functions[0];
    ASSERT_EQ(card->port_records.size(), 2u);
    ASSERT_EQ(card->func_records.size(), 2u);
    // Port 1 has no function of its own in the map: function 0 serves it.
    expect_port(*card, 0, f0.port_data, 120);
    expect_port(*card, 1, f0.port_data, 120);
    // Function record 1 keeps its number and shows the claiming function.
    const FuncExpect e{std::string("1.0-varnen\0\0", 12), pci_mac(0x08, 0), 0, 0, 0};
    expect_func(*card, 0, f0, e, 120);
    expect_func(*card, 1, f0, e, 120);
    // Both ports count function 0's 200,000,000 bytes a second: 8 % of
    // x8 at 5 GT/s.
    expect_device(*card, 8, 0);
    EXPECT_TRUE(card->problems.empty());
}

TEST_F(OcbMixedHost, UnsupportedAndUnclaimedCardsGetNothing) {
    expect_untouched(run_->view.ocbb.cards.at(2));
    expect_untouched(run_->view.ocbb.cards.at(3));
    // Once for the OCSD card, once for the OCBB card; the other maker's card
    // is not listed at all.
    EXPECT_EQ(run_->count("Unclaimed device 0000:07:00\n"), 2u);
    EXPECT_EQ(run_->count("Unclaimed device 0000:06:00\n"), 0u);
    for (const OcbCardView &card : run_->view.ocbb.cards)
        EXPECT_EQ(card.semaphore.writes_outside_window, 0u) << "slot " << card.slot;
}

// ---------------------------------------------------------------------------
// Port-swapped cards: function 0 serves port 1, function 1 serves port 0.
// ---------------------------------------------------------------------------

Card swapped(const char *name, uint8_t bus, uint16_t device_id, uint16_t subsystem, const char *driver,
             const char *if0, const char *if1) {
    Card c = card(name, bus, device_id, subsystem, driver, {function(0, if0, 1), function(1, if1, 0)});
    c.vpd.serial_number = "SW0001";
    Function &f0 = c.functions[0];
    Function &f1 = c.functions[1];
    f0.link_status = 0x0011;  // 2.5 Gbit/s
    f1.link_status = 0x0041;  // 10 Gbit/s
    f0.pcie_errors = {0x14820001, 0x00000001, 0x00000002, 0x00062030, 0x00000004, 0x00000005, 0x00000006};
    f1.pcie_errors = {0x14820001, 0x00000011, 0x00000012, 0x00062030, 0x00000014, 0x00000015, 0x00000016};
    f0.port_data.counters = {100, 100000, 10, 10000, 100, 0, 0, 10, 0, 0, 1, 0, 0, 0};
    f1.port_data.counters = {200, 200000, 20, 20000, 200, 0, 0, 20, 0, 0, 2, 0, 0, 0};
    f0.port_data.rate = {0, 100000000, 0, 0};
    f1.port_data.rate = {0, 300000000, 0, 0};
    f0.port_data.portspeed = 1000;
    f1.port_data.portspeed = 25000;
    return c;
}

class OcbPortSwapped : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Card native = swapped("native-swapped", 0x0A, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn",
                              "vmnic10", "vmnic11");
        // The bit-swap register says so too: the card is claimed through its
        // highest function.
        native.bitswap = true;
        Card legacy = swapped("legacy-swapped", 0x0B, ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A, "olk",
                              "vmnic12", "vmnic13");
        legacy.sensors = {Sensor{0, true, 1, 45, 80, 90}};
        scenario_ = new Scenario(scenario_of("ocb-swapped", {native, legacy}));
        // Counters are checked at whole seconds: requests take no host time.
        scenario_->costs = HostCosts::zero();
        run_ = new AgentRun(run_agent(*scenario_, 125 * kSecond));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete scenario_;
        run_ = nullptr;
        scenario_ = nullptr;
    }
    static Scenario *scenario_;
    static AgentRun *run_;
};

Scenario *OcbPortSwapped::scenario_ = nullptr;
AgentRun *OcbPortSwapped::run_ = nullptr;

TEST_F(OcbPortSwapped, PortRecordsCarryTheServingFunctionsCounters) {
    for (unsigned slot : {0u, 1u}) {
        SCOPED_TRACE(scenario_->cards[slot].name);
        const std::optional<OcbCardView> &card = run_->last_release.at(slot);
        ASSERT_TRUE(card);
        ASSERT_EQ(card->port_records.size(), 2u);
        const Card &c = scenario_->cards[slot];
        expect_port(*card, 0, c.functions[1].port_data, 120);
        expect_port(*card, 1, c.functions[0].port_data, 120);
    }
}

TEST_F(OcbPortSwapped, FunctionRecordsStayWithTheirFunction) {
    const std::string native_version("1.0-olkn\0\0\0\0", 12), legacy_version("1.0-olk\0\0\0\0\0", 12);
    for (unsigned slot : {0u, 1u}) {
        SCOPED_TRACE(scenario_->cards[slot].name);
        const std::optional<OcbCardView> &card = run_->last_release.at(slot);
        ASSERT_TRUE(card);
        ASSERT_EQ(card->func_records.size(), 2u);
        const Card &c = scenario_->cards[slot];
        const std::string &version = slot == 0 ? native_version : legacy_version;
        // Legacy: function f's files and PCI errors come from the directory
        // and the interface of the port that f serves, which are its own.
        for (unsigned f = 0; f < 2; ++f)
            expect_func(*card, f, c.functions[f], {version, pci_mac(c.bus, static_cast<uint8_t>(f)), 0, 0, 0}, 120);
    }
}

TEST_F(OcbPortSwapped, LinkSpeedComesFromTheRightFunction) {
    // 400,000,000 bytes a second on 10 Gbit/s is 32 %; on 2.5 Gbit/s it
    // would be more than 100 %. Native: the claiming function, 1, by the
    // bit-swap register. Legacy: port 0's interface, vmnic13 of function 1.
    for (unsigned slot : {0u, 1u}) {
        SCOPED_TRACE(scenario_->cards[slot].name);
        const std::optional<OcbCardView> &card = run_->last_release.at(slot);
        ASSERT_TRUE(card);
        expect_device(*card, 32, 0);
        expect_release_grid(*run_, slot, 0, 60 * kSecond, 2);
    }
    EXPECT_EQ(complaints(*run_), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Bus utilisation at the edges: a link so fast that a minute's traffic
// overflows 64 bits in the formula, and links whose speed is unknown.
// ---------------------------------------------------------------------------

TEST(OcbBusUtilisation, LinkSpeedsAtTheEdges) {
    auto traffic = [](Card c, uint64_t rx_bytes, uint64_t tx_bytes) {
        for (Function &f : c.functions) f.port_data.rate = {0, rx_bytes, 0, tx_bytes};
        c.vpd.serial_number = "UT0000001";
        return c;
    };
    auto dual = [](const char *name, uint8_t bus, const char *driver, uint16_t link) {
        const uint16_t device = std::string(driver) == "varne" ? ORVEK_DEVICE_ID_TALVERN_B : ORVEK_DEVICE_ID_QUENDRA;
        const std::string if0 = "vmnic" + std::to_string(2 * (bus - 0x40)),
                          if1 = "vmnic" + std::to_string(2 * (bus - 0x40) + 1);
        Card c = card(name, bus, device, ORVEK_SUBSYS_GENERIC, driver,
                      {function(0, if0.c_str(), 0), function(1, if1.c_str(), 1)});
        c.functions[0].link_status = link;
        return c;
    };
    struct Case {
        Card card;
        uint8_t rx, tx;
    };
    Card legacy = dual("legacy-no-link", 0x45, "varne", 0x0082);
    legacy.sensors = {Sensor{0, true, 1, 40, 80, 90}};
    const Case cases[] = {
        // x32 at 64 GT/s: 204.8 GB/s received, 51.2 GB/s sent. A minute of
        // it times 1,600,000 is past 2^64; in full width it is 80 % and 20 %.
        {traffic(dual("x32", 0x41, "olkn", 0x0206), 102400000000, 25600000000), 80, 20},
        // No lanes: the link is down.
        {traffic(dual("width-0", 0x42, "olkn", 0x0002), 1000000000, 1000000000), 0, 0},
        // A speed code past 64 GT/s.
        {traffic(dual("code-7", 0x43, "olkn", 0x0087), 1000000000, 1000000000), 0, 0},
        // The driver does not answer the link request (fault below).
        {traffic(dual("native-no-link", 0x44, "varnen", 0x0082), 1000000000, 1000000000), 0, 0},
        {traffic(legacy, 1000000000, 1000000000), 0, 0},
    };
    std::vector<Card> cards;
    for (const Case &c : cases) cards.push_back(c.card);
    Scenario s = scenario_of("ocb-bus-utilisation", cards);
    Fault native_link;
    native_link.op = "link_info";
    native_link.driver = "varnen";
    Fault legacy_link = native_link;
    legacy_link.driver = "varne";
    s.faults = {native_link, legacy_link};
    AgentRun run = run_agent(s, 125 * kSecond, {90 * kSecond});
    ASSERT_FALSE(run.exited);

    for (unsigned slot = 0; slot < std::size(cases); ++slot) {
        SCOPED_TRACE(cases[slot].card.name);
        for (const auto *seen : {&run.snapshots.at(0).at(slot), &run.last_release.at(slot)}) {
            ASSERT_TRUE(*seen);
            expect_device(**seen, cases[slot].rx, cases[slot].tx);
        }
    }
    // Once at each refresh, without a line end.
    EXPECT_EQ(run.count("Cannot get PCI link status for 0000:44:00.0"), run.releases(3).size() - 1);
    EXPECT_EQ(run.count("get_bus_speed: Cannot open control socket to 0000:45:00.0\n"), 0u);
}

// ---------------------------------------------------------------------------
// A busy semaphore: for 65 s at start-up, then for nine polls in a row.
// ---------------------------------------------------------------------------

// 45,421,512 frames of 1,000 bytes, 32 more bytes each on the bus: 46.875 GB
// each way, over 600 s on 2.5 Gbit/s, is 25 %.
constexpr int64_t kBurstFrames = 45421512;

class OcbSemaphoreBusy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Card c = card("busy", 0x03, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn",
                      {function(0, "vmnic0", 0), function(1, "vmnic1", 1)});
        c.functions[0].link_status = 0x0011;
        c.vpd.serial_number = "BZ0001";
        Scenario s = scenario_of("ocb-busy", {c});
        s.costs = HostCosts::zero();  // the polls fall on whole seconds
        // Start-up waits until 65 s. Its job then polls at 65 s (the processor
        // still pauses after the boot window), 125 s, 185 s, ... The
        // processor keeps the semaphore from 150 s to 690 s: the nine polls
        // from 185 s to 665 s fail; the one at 725 s gets it.
        s.mp.busy = {MpBusy{0, 0, 65}, MpBusy{0, 150, 540}};
        // All the traffic of the card falls into the skipped periods.
        EventSpec burst;
        burst.at_s = 400;
        burst.action = "add_traffic";
        burst.card = "busy";
        burst.function = 0;
        burst.value = kBurstFrames;
        s.events = {burst};
        run_ = new AgentRun(run_agent(s, 730 * kSecond, {130 * kSecond}));
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static AgentRun *run_;
};

AgentRun *OcbSemaphoreBusy::run_ = nullptr;

TEST_F(OcbSemaphoreBusy, StartUpWaitsAndSaysSoEveryThirtyOneSeconds) {
    ASSERT_FALSE(run_->exited);
    std::vector<int64_t> waiting = run_->times("Waiting for semaphore, dev 0000:03:00.0\n");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_GE(waiting[0], 31 * kSecond);
    EXPECT_LT(waiting[0], 32 * kSecond);
    EXPECT_GE(waiting[1] - waiting[0], 31 * kSecond);
    EXPECT_LT(waiting[1] - waiting[0], 32 * kSecond);
    // The boot data went out as soon as the processor let go.
    std::vector<int64_t> r = run_->releases(0);
    ASSERT_FALSE(r.empty());
    EXPECT_GE(r[0], 65 * kSecond);
    EXPECT_LE(r[0], 65 * kSecond + 150 * kMs);
    expect_boot(run_->last_release.at(0), {"Orvek Ethernet Adapter", "BZ0001", ORVEK_DEVICE_ID_QUENDRA,
                                           ORVEK_SUBSYS_GENERIC, "0x80001203", 2, 0x3F3F, 63, 0x03});
}

TEST_F(OcbSemaphoreBusy, NineFailedPollsInARowAreLoggedOnce) {
    std::vector<int64_t> failed = run_->times("Failed to get semaphore, fail poll\n");
    ASSERT_EQ(failed.size(), 1u);
    // The ninth busy poll: the one at 665 s, after its one pause. The poll
    // at 65 s failed too, but the success at 125 s started the count anew.
    EXPECT_GE(failed[0], 665 * kSecond);
    EXPECT_LT(failed[0], 666 * kSecond);
    std::vector<int64_t> r = run_->releases(0);
    ASSERT_EQ(r.size(), 3u);  // boot, 125 s, 725 s
    EXPECT_EQ(r[2] - r[1], 600 * kSecond);
    const OcbCardView &card = run_->view.ocbb.cards.at(0);
    EXPECT_EQ(card.semaphore.updated_releases, 2u);
    EXPECT_EQ(card.semaphore.writes_outside_window, 0u);
    EXPECT_TRUE(card.problems.empty());
}

TEST_F(OcbSemaphoreBusy, TheNextPollCountsTheSkippedPeriods) {
    // At 125 s: no traffic yet.
    const std::optional<OcbCardView> &before = run_->snapshots.at(0).at(0);
    ASSERT_TRUE(before);
    expect_device(*before, 0, 0);
    // At 725 s: the burst, over the 600 s since the poll at 125 s.
    const std::optional<OcbCardView> &after = run_->last_release.at(0);
    ASSERT_TRUE(after);
    expect_device(*after, 25, 25);
    ASSERT_EQ(after->port_records.size(), 2u);
    ASSERT_TRUE(after->port_records[0]);
    const PortRecordView &p0 = *after->port_records[0];
    EXPECT_EQ(p0.rx_frames, static_cast<uint64_t>(kBurstFrames));
    EXPECT_EQ(p0.rx_bytes, static_cast<uint64_t>(kBurstFrames) * 1000);
    EXPECT_EQ(p0.tx_frames, static_cast<uint64_t>(kBurstFrames));
    EXPECT_EQ(p0.tx_bytes, static_cast<uint64_t>(kBurstFrames) * 1000);
}

// ---------------------------------------------------------------------------
// A driver that fails every port-information request once the card is up.
// ---------------------------------------------------------------------------

// Port records with only their header and constants; function records with
// the driver version and none of the port information's fields. A reply with
// a nonzero status still counts as an answer for port information (the
// channel does not examine it): its zeroed record goes through, and the PCI
// errors are read after it.
void expect_without_port_info(const OcbCardView &card, const Card &nic, bool errors_read) {
    EXPECT_TRUE(card.problems.empty());
    ASSERT_EQ(card.port_records.size(), 2u);
    for (unsigned p = 0; p < 2; ++p) {
        SCOPED_TRACE("port " + std::to_string(p));
        ASSERT_TRUE(card.port_records[p]);
        const PortRecordView &r = *card.port_records[p];
        expect_header(r.header, 4, p);
        EXPECT_EQ(r.port_type, 1);
        EXPECT_EQ(r.port_id, p);
        // Every other field is 0.
        EXPECT_EQ(r.port_speed, 0u);
        EXPECT_EQ(r.port_wol, 0);
        EXPECT_EQ(r.flow_control, 0);
        EXPECT_EQ(r.rx_discards + r.rx_errors + r.tx_errors + r.tx_discards, 0u);
        EXPECT_EQ(r.rx_unicast_packets + r.rx_multicast_packets + r.rx_broadcast_packets, 0u);
        EXPECT_EQ(r.tx_unicast_packets + r.tx_multicast_packets + r.tx_broadcast_packets, 0u);
        EXPECT_EQ(r.rx_frames + r.rx_bytes + r.tx_frames + r.tx_bytes, 0u);
        EXPECT_EQ(r.link_status, 0);
    }
    ASSERT_EQ(card.func_records.size(), 2u);
    for (unsigned fn = 0; fn < 2; ++fn) {
        SCOPED_TRACE("function " + std::to_string(fn));
        ASSERT_TRUE(card.func_records[fn]);
        const FuncRecordView &r = *card.func_records[fn];
        expect_header(r.header, 5, fn);
        EXPECT_EQ(r.func_type, 1);
        EXPECT_EQ(r.pcie_func_number, fn);
        EXPECT_EQ(r.driver_version, std::string("3.14.159-ol\0", 12));
        EXPECT_EQ(r.mac_address, mac_field(0));
        EXPECT_EQ(r.local_admin_address, mac_field(0));
        EXPECT_EQ(r.additional_mac_address1, mac_field(0));
        EXPECT_EQ(r.additional_mac_address2, mac_field(0));
        EXPECT_EQ(r.mtu_size, 0);
        EXPECT_EQ(r.lso_max_offload_size, 0x40000u);
        EXPECT_EQ(r.rx_frames + r.tx_frames, 0u);
        const auto &aer = nic.functions[fn].pcie_errors;
        EXPECT_EQ(r.pci_errors_cap_id, errors_read ? aer[0] : 0u);
        EXPECT_EQ(r.pci_errors_uncorrectable_status, errors_read ? aer[1] : 0u);
        EXPECT_EQ(r.pci_errors_advanced_cap_control, errors_read ? aer[6] : 0u);
    }
    // The first poll finds the counters at 0, below the start-up snapshot:
    // restarted, no traffic; the second finds them unchanged.
    expect_device(card, 0, 0);
}

TEST(OcbPortInfoFault, RecordsKeepTheirConstantsAndPollsGoOn) {
    struct Case {
        const char *name;
        FaultEffect effect;
        bool errors_read;
    };
    const Case cases[] = {{"invocation fails", FaultEffect::Fail, false},
                          {"reply status", FaultEffect::Status, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Card nic = native_olkn();
        Scenario s = scenario_of("ocb-port-info", {nic});
        // From 1 s: start-up (at host time 0) still claims the card through
        // its port information and takes the first snapshot.
        Fault f;
        f.op = "port_info";
        f.effect = c.effect;
        f.status = 8;
        f.from_s = 1;
        s.faults = {f};
        s.costs = HostCosts::zero();  // start-up ends before 1 s
        AgentRun run = run_agent(s, 125 * kSecond, {90 * kSecond});
        ASSERT_FALSE(run.exited);
        for (const auto *seen : {&run.snapshots.at(0).at(0), &run.last_release.at(0)}) {
            ASSERT_TRUE(*seen);
            expect_without_port_info(**seen, nic, c.errors_read);
        }
        expect_release_grid(run, 0, 0, 60 * kSecond, 2);
        const OcbCardView &now = run.view.ocbb.cards.at(0);
        EXPECT_EQ(now.semaphore.updated_releases, 2u);
        EXPECT_EQ(now.semaphore.writes_outside_window, 0u);
    }
}

// ---------------------------------------------------------------------------
// A shutdown while start-up waits for a semaphore that never comes.
// ---------------------------------------------------------------------------

TEST(OcbShutdown, EndsTheStartUpWaitAndLeavesTheCardOut) {
    Card first = card("first", 0x03, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn",
                      {function(0, "vmnic0", 0), function(1, "vmnic1", 1)});
    Card second = card("second", 0x04, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn",
                       {function(0, "vmnic2", 0), function(1, "vmnic3", 1)});
    Scenario s = scenario_of("ocb-shutdown", {first, second});
    // Only the OCBB lists the second card, so its start-up would be the only
    // request that names it.
    s.regions.ocsd.slots = {{"first", 0x03, 0}};
    s.mp.busy = {MpBusy{-1, 0, -1}};
    s.costs = HostCosts::zero();  // start-up's requests all come at host time 0
    AgentRun run = run_agent(s, 40 * kSecond);
    ASSERT_FALSE(run.exited);

    // The shutdown's join came back at once, and no host time passed after it.
    EXPECT_LT(run.shutdown_wall, std::chrono::seconds(10));
    EXPECT_EQ(run.end_ns, 40 * kSecond);
    bool joined = false;
    for (const LogLine &l : run.log)
        joined = joined || l.text.rfind("orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join", 0) == 0;
    EXPECT_TRUE(joined);

    EXPECT_EQ(run.count("Waiting for semaphore, dev 0000:03:00.0\n"), 1u);
    EXPECT_EQ(run.count("Waiting for semaphore, dev 0000:04:00.0\n"), 0u);
    ASSERT_EQ(run.view.ocbb.cards.size(), 2u);
    for (const OcbCardView &card : run.view.ocbb.cards) expect_untouched(card);

    // Once the wait began (after host time 0), the agent only looked its
    // device up and read the semaphore's page, every 100 ms: no boot data
    // write, no port snapshot, no poll. Nothing after start-up's first
    // instant named the second card.
    const uint64_t word = run.view.ocbb.cards[0].base_address + 16;
    size_t reads = 0;
    for (const NativeCall &call : run.calls) {
        if (call.time_ns == 0) continue;
        SCOPED_TRACE("request " + std::to_string(call.callback) + "/" + std::to_string(call.cmd) + " at " +
                     std::to_string(call.time_ns) + " ns");
        for (uint8_t fn = 0; fn < 2; ++fn) EXPECT_NE(call.handle, Host::device_handle(1, 0x04, 0, fn));
        const bool device_list = call.callback == 18 && call.cmd == 0;
        // The memory path reads whole pages.
        const bool word_read =
            call.callback == 19 && call.cmd == 2 && call.address <= word && word + 4 <= call.address + call.length;
        EXPECT_TRUE(device_list || word_read) << "address " << call.address << " length " << call.length;
        reads += word_read;
    }
    EXPECT_EQ(reads, 400u);  // 100 ms to 40 s
}

}  // namespace
