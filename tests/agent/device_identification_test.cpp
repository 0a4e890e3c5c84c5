/*
 * Tests how the agent identifies a card function. It builds the function's address text and its
 * driver and PCI configuration paths, checks the configuration header against a device table,
 * reads configuration words, and finds the function's network interface name and port. Every test
 * runs against a FakeHost that serves files, interfaces and native driver listings and records
 * each log line. Record ties a dev_info to its address text so both are released together.
 */
#include "agent/device_identification.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "agent/ethtool_lists.h"
#include "common_api/orvek_ids.h"
#include "thermal_fake_host.h"

namespace {

using thermal_test::FakeHost;
using thermal_test::FakeInterface;
using thermal_test::FakeNativeDriver;

// A record owning its address text and paths, released at the end.
struct Record {
    dev_info di{};
    // get_devaddr_str allocates the address text, which the destructor frees.
    Record(const struct driver_info *drv, int bus, int dev, int fn) {
        di.drv = drv;
        di.devaddr = get_devaddr_str(bus, dev, fn);
    }
    ~Record() {
        // clean_dev_info releases the paths but not devaddr, so the address is freed separately
        // afterwards.
        clean_dev_info(&di);
        free(di.devaddr);
    }
};

const struct driver_info *varne_phy_row() { return &driver_info[0]; }

TEST(DeviceIdentification, AddressTextAndPathsOfAFunction) {
    FakeHost host;
    Record r(&driver_info[1], 3, 0, 1);
    EXPECT_STREQ(r.di.devaddr, "0000:03:00.1");
    ASSERT_EQ(get_dev_info(&r.di, 3, 0), 0);

    const std::string dev = "/proc/driver/varne/0000:03:00.1/info";
    EXPECT_STREQ(r.di.devpath, dev.c_str());
    EXPECT_EQ(r.di.path_length, dev.size());
    // The device path buffer holds 32 zeroed bytes past the text, and path_remain reports them.
    // The loop below checks each of those bytes.
    EXPECT_EQ(r.di.path_remain, 32u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(r.di.devpath[dev.size() + i], '\0') << i;

    // Function 1's record still points at .../03/00.0.
    EXPECT_STREQ(r.di.pci_path, "/proc/bus/pci/03/00.0") << "always function 0's file";
    EXPECT_EQ(r.di.pci_length, strlen("/proc/bus/pci/03/00.0"));
    EXPECT_EQ(r.di.pci_remain, 32u);

    clean_dev_info(&r.di);
    EXPECT_EQ(r.di.devpath, nullptr);
    EXPECT_EQ(r.di.pci_path, nullptr);
    // clean_dev_info nulls both path pointers, so calling it twice is harmless.
    EXPECT_STREQ(r.di.devaddr, "0000:03:00.1") << "the address belongs to the record's owner";
}

TEST(DeviceIdentification, NativeRowsFormAPathWithoutADirectory) {
    FakeHost host;
    Record r(&native_driver_info[1], 0x81, 0x1f, 7);
    EXPECT_STREQ(r.di.devaddr, "0000:81:1f.7");
    ASSERT_EQ(get_dev_info(&r.di, 0x81, 0x1f), 0);
    // A native row has no driver directory, so the path is only the address followed by /info.
    // Nothing is logged.
    EXPECT_STREQ(r.di.devpath, "/0000:81:1f.7/info");
    EXPECT_STREQ(r.di.pci_path, "/proc/bus/pci/81/1f.0");
    EXPECT_TRUE(host.lines.empty());
}

TEST(DeviceIdentification, DevicePathThatDoesNotFitFails) {
    FakeHost host;
    dev_info di{};
    di.drv = &driver_info[2];
    char buf[64];
    // len is the buffer size the call may use. On success it is replaced by the path length: 35 in
    // gives 34 out.
    size_t len = 34;
    // "/proc/driver/olk/0000:03:00.1/info" is 34 characters: no room for the
    // terminator.
    EXPECT_FALSE(get_dev_path(&di, "0000:03:00.1", buf, &len));
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Incorrect path length for device file",
                                                     "Unable to get procfs path for device"}));
    len = 35;
    EXPECT_TRUE(get_dev_path(&di, "0000:03:00.1", buf, &len));
    EXPECT_EQ(len, 34u);

    // A device whose path cannot be formed still gets a record; its
    // configuration file is "not available", which lets the probe run.
    std::string long_addr(300, 'x');
    di.devaddr = long_addr.data();
    EXPECT_EQ(get_dev_info(&di, 3, 0), 0);
    EXPECT_EQ(di.devpath, nullptr);
    EXPECT_STREQ(di.pci_path, "N/A");
    EXPECT_EQ(di.pci_length, 0u);
    EXPECT_EQ(di.pci_remain, 0u);
    host.lines.clear();
    // With no configuration file to read, the match answers true and logs that the space could not
    // be read.
    EXPECT_TRUE(match_pci_id(phy_sensor_devices, &di));
    EXPECT_EQ(host.lines, std::vector<std::string>{"Cannot read vmnic config space\n"});
    clean_dev_info(&di);
}

struct PciCase {
    const char *name;
    bool write_file;
    uint16_t vendor, device, subvendor, subdevice;
    bool expected;
};

class PhySensorDevices : public ::testing::TestWithParam<PciCase> {};

TEST_P(PhySensorDevices, OnlyHpBoardsOfTheCopperControllerMatch) {
    const PciCase &c = GetParam();
    FakeHost host;
    // The header goes to function 0's file at bus 5 while function 1 is probed, which works
    // because the PCI path always names function 0.
    if (c.write_file) host.write_pci_config(5, 0, c.vendor, c.device, c.subvendor, c.subdevice);
    Record r(varne_phy_row(), 5, 0, 1);
    ASSERT_EQ(get_dev_info(&r.di, 5, 0), 0);
    EXPECT_EQ(match_pci_id(phy_sensor_devices, &r.di), c.expected);
    // The log line appears exactly when no file was written.
    EXPECT_EQ(host.logged("Cannot read vmnic config space\n"), !c.write_file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhySensorDevices,
    ::testing::Values(
        PciCase{"any_hp_subsystem", true, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_PHY_10G_COPPER, 0x103c, 0x1234, true},
        PciCase{"other_subsystem_vendor", true, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_PHY_10G_COPPER, 0xD9C2, 0x1234,
                false},
        PciCase{"other_device", true, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, 0x103c, 0x1234, false},
        PciCase{"other_vendor", true, 0xE4C2, ORVEK_DEVICE_ID_PHY_10G_COPPER, 0x103c, 0x1234, false},
        PciCase{"missing_config_file_lets_the_probe_run", false, 0, 0, 0, 0, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(DeviceIdentification, ConfigWordsAreLittleEndianAndShortReadsAreNotErrors) {
    FakeHost host;
    // Three bytes only: the word at offset 0 is whole, but the word at offset 2 has its high byte
    // past the end of the file.
    host.write_bytes("/proc/bus/pci/00/00.0", {0x34, 0x12, 0x78});
    int fd = host_open("/proc/bus/pci/00/00.0", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint16_t w = 0;
    EXPECT_EQ(pci_read_config_word(fd, 0, &w), 0);
    // Bytes 0x34, 0x12 read as 0x1234, low byte first.
    EXPECT_EQ(w, 0x1234);
    w = 0;
    EXPECT_EQ(pci_read_config_word(fd, 2, &w), 0);
    // Only the low byte is checked. A read returning fewer bytes than asked still returns 0.
    EXPECT_EQ(w & 0xff, 0x78);
    host_close(fd);
    // A closed descriptor: the seek fails and errno comes back negated.
    EXPECT_EQ(pci_read_config_word(fd, 2, &w), -EBADF);
    EXPECT_TRUE(host.logged("pci_read_config_word: lseek of 2 failed: res=-1, Bad file descriptor (9)\n"));
}

// Which legacy interface belongs to 0000:06:00.1: the driver must be exactly
// "varne" or "olk" and the bus address must be the function's.
struct NameCase {
    const char *name;
    std::vector<std::pair<int, FakeInterface>> ifaces;
    const char *expected_name;
    uint32_t expected_port;
};

// The default dump's second word, 0x0c, is the one the port is taken from.
FakeInterface iface(const char *driver, const char *bus, std::vector<uint32_t> dump = {0, 0x0c}) {
    FakeInterface f;
    f.driver = driver;
    f.bus_info = bus;
    f.dump = std::move(dump);
    return f;
}

class LegacyInterfaceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LegacyInterfaceName, IsTheInterfaceOfExactlyOurDriverAndAddress) {
    const NameCase &c = GetParam();
    FakeHost host;
    for (const auto &[n, f] : c.ifaces) host.add_interface(n, f);
    Record r(&driver_info[1], 6, 0, 1);
    // The preset 9 shows whether the lookup changed the port. Cases without a matching interface
    // expect it unchanged.
    r.di.port_num = 9;
    get_dev_netdev_name(&r.di);
    EXPECT_STREQ(r.di.netdev_name, c.expected_name);
    EXPECT_EQ(r.di.port_num, c.expected_port);
}

// Interface n becomes vmnic<n>. Status words 0x0c, 0x04 and 0x08 give ports 3, 1 and 2, the second
// dump word shifted right by two. Prefix matches such as varnex or olk2 do not count, and the
// earlier of two matching interfaces wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyInterfaceName,
    ::testing::Values(
        NameCase{"varne_interface", {{4, iface("varne", "0000:06:00.1")}}, "vmnic4", 3},
        NameCase{"olk_interface", {{31, iface("olk", "0000:06:00.1", {0, 0x04})}}, "vmnic31", 1},
        NameCase{"driver_name_only_begins_alike",
                 {{0, iface("varnex", "0000:06:00.1")}, {1, iface("olk2", "0000:06:00.1")}},
                 "",
                 9},
        NameCase{"other_bus_address", {{0, iface("varne", "0000:06:00.0")}}, "", 9},
        NameCase{"first_matching_interface_wins",
                 {{2, iface("varne", "0000:07:00.1")}, {5, iface("varne", "0000:06:00.1", {0, 0x08})},
                  {6, iface("varne", "0000:06:00.1")}},
                 "vmnic5",
                 2},
        NameCase{"no_interface_at_all", {}, "", 9}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(DeviceIdentification, ShortOrOversizedDumpLeavesThePort) {
    // The name is found, but the dump cannot give the status word.
    struct Case {
        std::vector<uint32_t> dump;
        std::optional<uint32_t> regdump_len;
    } cases[] = {{{0x0c}, {}}, {{}, {}}, {{0, 0x0c}, 0xFFFFFFFFu}};
    for (const Case &c : cases) {
        FakeHost host;
        FakeInterface f = iface("varne", "0000:06:00.1", c.dump);
        f.regdump_len = c.regdump_len;
        host.add_interface(3, f);
        Record r(&driver_info[1], 6, 0, 1);
        r.di.port_num = 9;
        get_dev_netdev_name(&r.di);
        EXPECT_STREQ(r.di.netdev_name, "vmnic3");
        // The name is set, but the port keeps its preset because no status word came back.
        EXPECT_EQ(r.di.port_num, 9u);
        EXPECT_TRUE(host.logged("get_dev_netdev_name: get_regs_ioctl_data failed\n"));
    }
}

TEST(DeviceIdentification, NativeDriverListsTheFunctionAndThePlatformNamesIt) {
    FakeHost host;
    FakeNativeDriver varnen("varnen_DrvMgmtToKernel");
    // The native driver lists functions 6:0.0 and 6:0.1. nic_list then maps each bus address to
    // its interface name.
    varnen.add(6, 0, 0);
    varnen.add(6, 0, 1);
    host.nic_list =
        "vmnic8  0000:06:00.0 varnen Up 10000Mbps Full 00:11:22:33:44:55 1500 Orvek\n"
        "vmnic9  0000:06:00.1 varnen Up 10000Mbps Full 00:11:22:33:44:56 1500 Orvek\n";
    Record r(&native_driver_info[1], 6, 0, 1);
    get_dev_netdev_name(&r.di);
    EXPECT_STREQ(r.di.netdev_name, "vmnic9");

    // A function no native driver lists keeps its name empty.
    Record other(&native_driver_info[1], 6, 0, 2);
    get_dev_netdev_name(&other.di);
    EXPECT_STREQ(other.di.netdev_name, "");
}

TEST(DeviceIdentification, NoAddressNoLookup) {
    FakeHost host;
    dev_info di{};
    // devaddr is null, so the lookup stops after one line without touching interfaces.
    get_dev_netdev_name(&di);
    EXPECT_EQ(host.lines, std::vector<std::string>{
                              "get_dev_netdev_name: Bus/Device/Function information not available for device\n"});
}

}  // namespace
