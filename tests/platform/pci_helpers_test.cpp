/*
 * Tests the helpers that identify PCI devices, query native-driver functions and registers, look
 * up interface names through a shell command, discover a legacy driver node and read SMBIOS
 * tables. Each test runs on the PlatformTest fixture, whose host records log lines, files,
 * commands and legacy nodes. FakeNativeDriver objects register devices, configuration spaces and
 * register values, and can be told to fail one callback. Results are checked against both the
 * outputs and the exact log lines, so a change to log wording fails these tests.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common_api/device_caps.h"
#include "common_api/orvek_ids.h"
#include "platform/mgmt_signatures.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"
#include "platform/phys_mem.h"
#include "platform_fixture.h"
#include "support/pci_config.h"

namespace platform_test {
namespace {

// Registration names for the two fake native drivers; the bit-swap test shows both can be
// registered at once, each answering for its own devices.
constexpr const char *kOlkn = "olkn_DrvMgmtToKernel";
constexpr const char *kVarnen = "varnen_DrvMgmtToKernel";

// A configuration header with the four identity words.
std::array<UINT8, 256> config_space(UINT16 vendor, UINT16 device, UINT16 subVendor, UINT16 subDevice) {
    // The helper builds a 256-byte image that is copied into a zero-initialised array, so any byte
    // it leaves unset reads as zero.
    const std::vector<uint8_t> header = test_support::pci_identity_header(vendor, device, subVendor, subDevice, 256);
    std::array<UINT8, 256> space{};
    std::copy(header.begin(), header.end(), space.begin());
    return space;
}

// Gives the first len bytes as a procfs file body; the default 64 is a full standard header, and
// passing 63 produces a short file.
std::string header_text(const std::array<UINT8, 256> &space, size_t len = 64) {
    return std::string(reinterpret_cast<const char *>(space.data()), len);
}

using PciIdentity = PlatformTest;

// Function 1 is registered but has no configuration, so a correct result proves the identity is
// read from function 0 (handle 0x1A20), which also becomes the current deviceHandle.
TEST_F(PciIdentity, FourPartIdComesFromFunctionZeroThroughTheNativeDriver) {
    FakeNativeDriver drv(kVarnen);
    drv.add_device(0x1A, 2, 0, 0x1A20);
    drv.add_device(0x1A, 2, 1, 0x1A21);
    drv.config[0x1A20] = config_space(ORVEK_PCI_VENDOR_ID, 0x7B41, 0x1234, 0x5D21);
    UINT16 v = 0, d = 0, sv = 0, sd = 0;
    Get4PartId(0x1A, 2, &v, &d, &sv, &sd);
    EXPECT_EQ(v, ORVEK_PCI_VENDOR_ID);
    EXPECT_EQ(d, 0x7B41);
    EXPECT_EQ(sv, 0x1234);
    EXPECT_EQ(sd, 0x5D21);
    EXPECT_EQ(deviceHandle, 0x1A20u) << "function 0 became the current device";
    EXPECT_TRUE(host.lines.empty());

    // Sentinel values, so an output that a failing call leaves untouched can be told from one it
    // zeroed.
    v = d = sv = sd = 0xEEEE;
    Get4PartId(0x1A, 3, &v, &d, &sv, &sd);
    EXPECT_EQ(v, 0xEEEE);
    EXPECT_EQ(sd, 0xEEEE);
    // The bus is logged in lowercase hex without padding (0x1A shows as "1a").
    EXPECT_EQ(host.lines, std::vector<std::string>{"find_native_device failed for bus: 1a dev: 3"});

    host.lines.clear();
    // Fails the access callback with invoke result 2; the read then stops, leaves the outputs as
    // they were and logs that status.
    drv.faultCallback = INDRV_CB_ACCESS_500B;
    drv.invokeResult = 2;
    Get4PartId(0x1A, 2, &v, &d, &sv, &sd);
    EXPECT_EQ(v, 0xEEEE) << "a failed configuration read leaves the outputs";
    EXPECT_EQ(host.lines, std::vector<std::string>{"GetPciConfSpace status 2"});
}

// A device counts as ours only if its vendor matches and its device and subsystem pair has a
// capability-table entry, which is returned as is; bus 8 has no registered device at all.
TEST_F(PciIdentity, NativeJudgementChecksVendorThenTheCapabilityTable) {
    FakeNativeDriver drv(kOlkn);
    drv.add_device(5, 0, 0, 0x50);
    drv.add_device(6, 0, 0, 0x60);
    drv.add_device(7, 0, 0, 0x70);
    drv.config[0x50] = config_space(ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, ORVEK_PCI_VENDOR_ID,
                                    ORVEK_SUBSYS_GENERIC);
    drv.config[0x60] = config_space(0x1111, ORVEK_DEVICE_ID_QUENDRA, 0, ORVEK_SUBSYS_GENERIC);
    drv.config[0x70] = config_space(ORVEK_PCI_VENDOR_ID, 0x0BAD, 0, 0);

    EXPECT_EQ(_NativeIsBusDeviceOurs(5, 0), _FindDeviceCap(ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC));
    EXPECT_NE(_NativeIsBusDeviceOurs(5, 0), nullptr);
    EXPECT_EQ(_NativeIsBusDeviceOurs(6, 0), nullptr) << "another vendor";
    EXPECT_EQ(_NativeIsBusDeviceOurs(7, 0), nullptr) << "not in the table";
    EXPECT_EQ(_NativeIsBusDeviceOurs(8, 0), nullptr) << "no driver reports it";
}

// Each procfs path is /proc/bus/pci/<bus>/<dev>.<func> in two-digit lowercase hex. On bus 0x0B
// function 1 is ours but function 0 is not, and the result is null, so only the .0 file decides. A
// missing file is silent; a 63-byte file is logged.
TEST_F(PciIdentity, ProcfsJudgementReadsOnlyFunctionZero) {
    const auto ours = config_space(ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_TALVERN_C, 0, ORVEK_SUBSYS_TALVERN_C_1P);
    const auto theirs = config_space(0x1111, ORVEK_DEVICE_ID_TALVERN_C, 0, ORVEK_SUBSYS_TALVERN_C_1P);
    host.write_file("/proc/bus/pci/0a/1f.0", header_text(ours));
    host.write_file("/proc/bus/pci/0b/00.0", header_text(theirs));
    host.write_file("/proc/bus/pci/0b/00.1", header_text(ours));
    host.write_file("/proc/bus/pci/0c/00.0", header_text(ours, 63));

    const OC_DEVICE_CAP *cap = _IsBusDeviceOurs(0x0A, 0x1F);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap, _FindDeviceCap(ORVEK_DEVICE_ID_TALVERN_C, ORVEK_SUBSYS_TALVERN_C_1P));
    EXPECT_EQ(cap->NumPorts, 1);
    EXPECT_EQ(_IsBusDeviceOurs(0x0B, 0), nullptr) << "function 0 belongs to another vendor";
    EXPECT_TRUE(host.lines.empty());
    EXPECT_EQ(_IsBusDeviceOurs(0x0D, 0), nullptr) << "no such device";
    EXPECT_TRUE(host.lines.empty());
    EXPECT_EQ(_IsBusDeviceOurs(0x0C, 0), nullptr) << "short header";
    EXPECT_EQ(host.lines, std::vector<std::string>{"Unable to read PCI config space information"});
}

using NativeFunctions = PlatformTest;

// Per the cases, the result is the highest function in the unbroken run starting at 1, and 0 when
// function 1 is absent. For {0, 1, 3} the gap at 2 stops the scan at 1, while {1, 2, 3} reaches 3
// without function 0.
TEST_F(NativeFunctions, HighestFunctionStopsAtTheFirstGapAfterFunctionZero) {
    struct Case {
        std::vector<UINT8> present;
        int expected;
    } cases[] = {
        {{0, 1}, 1}, {{0, 1, 2, 3}, 3}, {{1}, 1}, {{}, 0}, {{0}, 0}, {{0, 1, 3}, 1}, {{1, 2, 3}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.present.begin(), c.present.end())));
        FakeNativeDriver drv(kOlkn);
        // Sits on bus 2, so it must be ignored when functions of bus 4 device 1 are counted.
        drv.add_device(2, 0, 0, 0x999);  // another device: never counts
        for (UINT8 f : c.present) drv.add_device(4, 1, f, 0x410 + f);
        EXPECT_EQ(FindMaxFunctionOfDevice(4, 1), c.expected);
    }
}

// The olkn driver is read at offset 0x5B30 and the varnen driver at 0x10150. Each fake holds both
// offsets, so a driver that read the other's offset would fail the "register not olkn's" case. Bus
// 3 has no device and gives false even when every bit is set.
TEST_F(NativeFunctions, BitSwapIsBit30OfTheDriversRegister) {
    FakeNativeDriver olkn(kOlkn), varnen(kVarnen);
    olkn.add_device(1, 0, 0, 0x10);
    varnen.add_device(2, 0, 1, 0x21);
    struct Case {
        const char *what;
        UINT32 olknReg, varnenReg;
        int bus, func;
        bool expected;
    } cases[] = {
        {"olkn bit set", 1u << 30, 0, 1, 0, true},
        {"olkn other bits", ~(1u << 30), 0, 1, 0, false},
        {"varnen bit set", 0, 0x40000000, 2, 1, true},
        {"varnen register not olkn's", 0x40000000, 0, 2, 1, false},
        {"no device", 0xFFFFFFFF, 0xFFFFFFFF, 3, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        olkn.registers = {{0x5B30, c.olknReg}, {0x10150, c.varnenReg}};
        varnen.registers = {{0x10150, c.varnenReg}, {0x5B30, c.olknReg}};
        EXPECT_EQ(IsBitSwapEnabled(c.bus, 0, c.func), c.expected);
    }
    EXPECT_TRUE(host.lines.empty());

    olkn.calls.clear();
    ASSERT_TRUE(IsBitSwapEnabled(1, 0, 0));
    // The first call fetches the device list; the second reads the register through callback 16 on
    // the device's handle.
    ASSERT_EQ(olkn.calls.size(), 2u);  // the device list, then the register
    EXPECT_EQ(olkn.calls[1].callback, 16u);
    EXPECT_EQ(olkn.calls[1].cmd, UINT32(INDRV_CMD_RW_REG));
    EXPECT_EQ(olkn.calls[1].device, 0x10u);
    // Bytes 4 to 11 of the record sent; the second word carries the offset 0x5B30 in little-endian
    // order.
    EXPECT_EQ(hex(olkn.lastRecordSent.data() + 4, 8), "09 00 00 00 30 5b 00 00");

    // A register read that fails gives false and two log lines, one from the register reader and
    // one naming bus:dev.
    olkn.faultCallback = INDRV_CB_ACCESS_100B;
    olkn.status = 1;
    EXPECT_FALSE(IsBitSwapEnabled(1, 0, 0));
    EXPECT_EQ(host.lines, (std::vector<std::string>{"GetRegisterValue: Cannot read registers value!\n",
                                                  "Cannot read registers for device: 1:0\n"}));
}

using InterfaceName = PlatformTest;

// The command greps for bus:dev.func in two-digit lowercase hex. Only the first output line is
// read, and its first word is copied and cut to 15 characters plus a terminator in the 16-byte
// buffer. An unlisted function gives an empty string, and a null buffer only logs.
TEST_F(InterfaceName, TakesTheFirstWordOfTheMatchingLine) {
    host.commandOutput["esxcli network nic list | grep 05:00.1"] =
        "vmnic3  0000:05:00.1  varne  Up  Up  10000  Full  00:11:22:33:44:55  1500  Orvek\n"
        "vmnic9  0000:05:00.1  second line is never read\n";
    host.commandOutput["esxcli network nic list | grep 1a:1f.7"] =
        "vmnic_abcdefghijklmnop 0000:1a:1f.7 olk\n";
    struct Case {
        int bus, dev, func;
        const char *expected;
    } cases[] = {
        {5, 0, 1, "vmnic3"},
        {0x1A, 0x1F, 7, "vmnic_abcdefghi"},  // cut to 15 characters
        {5, 0, 2, ""},                       // not listed
    };
    for (const Case &c : cases) {
        char name[16];
        // Pre-filling with 'Z' makes a missing terminator show up as a wrong string.
        memset(name, 'Z', sizeof name);
        FindInterfaceName(c.bus, c.dev, c.func, name);
        EXPECT_STREQ(name, c.expected);
    }
    // The last case shows the zero-padded command for the unlisted function.
    EXPECT_EQ(host.commands.back(), "esxcli network nic list | grep 05:00.2");
    EXPECT_TRUE(host.lines.empty());

    FindInterfaceName(5, 0, 1, nullptr);
    EXPECT_EQ(host.lines, std::vector<std::string>{"InterfaceName is NULL!"});
}

// If the command cannot start, the buffer keeps its contents and the failure is logged with the
// command text. A null command starts nothing, so only the first call is recorded.
TEST_F(InterfaceName, CommandThatCannotStartLeavesTheBufferAndLogs) {
    host.commandsFail = true;
    char buffer[8] = "keep";
    char command[] = "esxcli network nic list";
    ScanResponseOfCommand(command, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(host.lines, std::vector<std::string>{
                            "ScanResponseOfCommand: Command 'esxcli network nic list' execution failed!"});
    ScanResponseOfCommand(nullptr, buffer, sizeof buffer);
    EXPECT_EQ(host.commands.size(), 1u) << "a null command runs nothing";
}

// At most one line is kept, within length including the terminator: 64 keeps "abcdefghij\n", 5
// keeps "abcd", and 1 leaves the buffer as it was.
TEST_F(InterfaceName, ScanKeepsOneLineWithinTheBuffer) {
    host.commandOutput["cmd"] = "abcdefghij\nsecond\n";
    struct Case {
        UINT32 length;
        const char *expected;
    } cases[] = {{64, "abcdefghij\n"}, {5, "abcd"}, {1, "keep"}};
    for (const Case &c : cases) {
        char buffer[64] = "keep";
        char command[] = "cmd";
        ScanResponseOfCommand(command, buffer, c.length);
        EXPECT_STREQ(buffer, c.expected);
    }
}

using LegacyDiscovery = PlatformTest;

// Only the exact driver names "varne" and "olk" are accepted; prefixes, extensions, the empty name
// and an over-long name are not. On acceptance dev_path names the node and private command 3 is
// sent once; on rejection nothing is sent.
TEST_F(LegacyDiscovery, AcceptsOnlyTheExactDriverNames) {
    struct Case {
        const char *driver;
        bool accepted;
    } cases[] = {{"varne", true}, {"olk", true}, {"varnex", false}, {"olkn", false},
                 {"varn", false}, {"", false}, {"abcdefghijklmnopqrstuvwxyz0123456", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.driver);
        // dev_path persists between calls, so each case clears it first, and the node list is
        // reset too.
        legacy::dev_path[0] = '\0';
        host.nodes.clear();
        LegacyNode &node = host.add_vmnic(7, c.driver);
        EXPECT_EQ(legacy::find_loaded_driver(), c.accepted ? TRUE : FALSE);
        EXPECT_STREQ(legacy::dev_path, c.accepted ? "/dev/char/vmkdriver/vmnic7" : "");
        EXPECT_EQ(node.privateCmds, c.accepted ? std::vector<UINT32>{3} : std::vector<UINT32>{});
    }
}

// vmnic0 fails its driver-info query and is logged, vmnic1 answers that query but fails command 3
// and is skipped silently, and vmnic4 runs another driver, so vmnic31 is chosen. Once that node is
// removed, discovery fails and GetDevicesList reports no devices.
TEST_F(LegacyDiscovery, SkipsNodesThatDoNotAnswer) {
    host.add_vmnic(0, "varne").driverInfoFails = true;
    host.add_vmnic(1, "olk").privateFails = true;
    host.add_vmnic(4, "igb");
    host.add_vmnic(31, "varne");
    EXPECT_EQ(legacy::find_loaded_driver(), TRUE);
    EXPECT_STREQ(legacy::dev_path, "/dev/char/vmkdriver/vmnic31");
    EXPECT_EQ(host.lines, std::vector<std::string>{"Cannot get driver information for /dev/char/vmkdriver/vmnic0"});
    EXPECT_EQ(host.nodes["/dev/char/vmkdriver/vmnic1"].privateCmds, std::vector<UINT32>{3});

    host.nodes.erase("/dev/char/vmkdriver/vmnic31");
    legacy::dev_path[0] = '\0';
    EXPECT_EQ(legacy::find_loaded_driver(), FALSE) << "vmnic31 has no driver any more";
    EXPECT_STREQ(legacy::dev_path, "");
    EXPECT_EQ(GetDevicesList(), 0u);
}

using SmbiosSource = PlatformTest;

// The result is capped at 6094 bytes. A node of 100 bytes gives 100, with the rest of the
// 6094-byte buffer zero.
TEST_F(SmbiosSource, ReadsAtMost6094BytesIntoAZeroFilledBuffer) {
    struct Case {
        size_t nodeSize;
        UINT32 expected;
    } cases[] = {{7000, 6094}, {6094, 6094}, {100, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nodeSize);
        std::string image(c.nodeSize, '\0');
        // Pattern bytes range from 1 to 200 and are never zero, so they cannot be mistaken for the
        // zero fill.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(1 + i % 200);
        host.write_file("/dev/char/mem/smbios", image);
        void *buf = nullptr;
        UINT32 size = 0;
        ASSERT_EQ(_GetSmbiosTables(&buf, &size), TRUE);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(size, c.expected);
        const auto *bytes = static_cast<const UINT8 *>(buf);
        EXPECT_EQ(memcmp(bytes, image.data(), size), 0);
        for (size_t i = size; i < 6094; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
        _FreeSmbiosTables(buf);
    }
}

// On failure the output pointer and size are reset to null and 0, overwriting the preset values,
// and nothing is logged.
TEST_F(SmbiosSource, MissingOrEmptyNodeGivesNoBuffer) {
    void *buf = reinterpret_cast<void *>(0x1);
    UINT32 size = 77;
    EXPECT_EQ(_GetSmbiosTables(&buf, &size), FALSE) << "missing";
    host.write_file("/dev/char/mem/smbios", "");
    EXPECT_EQ(_GetSmbiosTables(&buf, &size), FALSE) << "empty";
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(host.lines.empty());
}

}  // namespace
}  // namespace platform_test
