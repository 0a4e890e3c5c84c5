// The diagnostic dumps: hex dump layout, ETOC entry decoding, structure
// printers and the instance dump.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common_api/common_api_internals.h"
#include "common_api/orvek_ids.h"
#include "region_host.h"

namespace ca_test {
namespace {

// Checks the diagnostic printers by capturing what they write to standard output and comparing it
// with exact text: the raw hex dump's column layout, the decoded ETOC entry, the fixed structure
// printers, and the dump of a whole instance read through a RegionHost. Stdout runs a callable
// under gtest's stdout capture, Lines splits the captured text so single rows can be checked by
// index, and HexDump wraps _RawHexDump. The InstanceDump fixture's Open must run before h is used,
// and TearDown releases the handle only when Init set it.
template <typename Fn>
std::string Stdout(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// Splits on newlines, dropping the empty piece after a trailing newline but keeping empty lines in
// between: "a\n\nb\n" gives {"a", "", "b"}, so the count equals the number of printed rows.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

std::string HexDump(std::vector<uint8_t> bytes, size_t brk = 16)
{
    // brk is the number of bytes per row; the offset column advances by brk from row to row.
    return Stdout([&] { _RawHexDump(bytes.data(), bytes.size(), brk); });
}

TEST(RawHexDump, ShortLineIsPaddedToTheFullWidth)
{
    // Eleven bytes fill five two-byte groups and one lone byte, 27 hex columns, padded with 13
    // blanks to the 40 a full row takes so the characters start at the same column; 0x20 shows as
    // a blank and the other non-printing bytes as dots.
    const std::string out = HexDump({0x4C, 0x4F, 0x50, 0x44, 0x03, 0x00, 0x00, 0x00, 0x05, 0x10, 0x20});
    EXPECT_EQ(out, "0x00000000  4C4F 5044 0300 0000 0510 20" + std::string(13, ' ') + "    LOPD...... \n");
}

TEST(RawHexDump, FullLinesOnlyAndNothingForNoBytes)
{
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>('A' + i % 26);
    EXPECT_EQ(HexDump(bytes),
              "0x00000000  4142 4344 4546 4748 494A 4B4C 4D4E 4F50     ABCDEFGHIJKLMNOP\n"
              "0x00000010  5152 5354 5556 5758 595A 4142 4344 4546     QRSTUVWXYZABCDEF\n");
    // An empty buffer prints no row at all, not even an empty line.
    EXPECT_EQ(HexDump({}), "");
}

TEST(RawHexDump, CharacterColumnsLineUpForEveryLength)
{
    // Offset (10) + two blanks + 40 hex columns + four blanks.
    const size_t column = 56;
    // Lengths on both sides of one and two row boundaries, including exact multiples of 16.
    for (size_t len : {1u, 2u, 3u, 15u, 16u, 17u, 30u, 31u, 33u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> bytes(len, 'x');
        auto lines = Lines(HexDump(bytes));
        // Rows are ceil(len / 16): 17 bytes give two rows, the second holding one character, so
        // its line is 57 characters long.
        ASSERT_EQ(lines.size(), (len + 15) / 16);
        for (size_t i = 0; i < lines.size(); i++) {
            const size_t chars = (i + 1 < lines.size()) ? 16 : len - 16 * i;
            EXPECT_EQ(lines[i].size(), column + chars);
            EXPECT_EQ(lines[i].substr(column), std::string(chars, 'x'));
            EXPECT_EQ(lines[i].substr(column - 4, 4), "    ");
        }
    }
    // Another break: two-byte groups, the same padding rule.
    EXPECT_EQ(HexDump({1, 2, 3, 4, 5}, 4),
              "0x00000000  0102 0304     ....\n0x00000004  05" + std::string(8 + 4, ' ') + ".\n");
}

TEST(EtocEntryText, DecodesTheFirstBootEntry)
{
    // Entry 0 of the boot template; each field prints on its own line, EvnetIndex and
    // SizeEventDataRecordMsb with two hex digits and the others with as few as needed.
    const std::string out = Stdout([] { _PrintEtocEntryText(&g_OcbBootEtoc.Entry[0]); });
    EXPECT_EQ(out,
              " Event.HasText: 0x1\n"
              " Event.Reserved0: 0x0\n"
              " Event.EnentSeverity (1-Crit, 2-Warn, 3-Info/State Change, 4-Polled): 0x3\n"
              " Event.EventVisibility: 0x1\n"
              " Event.EventStorageAllocation: 0x1\n"
              " Event.Subcode: 0x1\n"
              " Event.Reserved1: 0x0\n"
              " Event.EventIndexFlag: 0x0\n"
              " Event.EvnetIndex: 0x00\n"
              " Event.EventId: 0x00\n"
              " Event.EventDataType (0-binary, 1-Text, 2-Unsigned LSB): 0x1\n"
              " Event.SizeEventDataRecordLsb: 0x0\n"
              " Event.SizeEventDataRecordMsb: 0x28\n"
              " EventDescription: PRODNAME\n");
}

TEST(EtocEntryText, EveryBitFieldFromItsOwnBits)
{
    HP_OCB_ETOC_ENTRY_TEXT e;
    // Fields fill each byte from the top bit down: 0xF5 gives HasText 1, Reserved0 7 and severity
    // 5; 0xC1 gives EventIndexFlag 1 and EventIndex 0x41; 0x4A gives data type 4 and size LSB 0xA.
    const UINT8 bytes[6] = {0xF5, 0xBB, 0xC1, 0x13, 0x4A, 0x08};
    memcpy(e.Event.Bytes, bytes, sizeof bytes);
    // Eight bytes with no terminator; 0x01 and 0x7F are the unprintable ones.
    memcpy(e.EventDescription, "AB\x01" "DEF\x7FH", 8);
    auto lines = Lines(Stdout([&] { _PrintEtocEntryText(&e); }));
    const std::vector<std::string> expected = {
        " Event.HasText: 0x1",
        " Event.Reserved0: 0x7",
        " Event.EnentSeverity (1-Crit, 2-Warn, 3-Info/State Change, 4-Polled): 0x5",
        " Event.EventVisibility: 0x2",
        " Event.EventStorageAllocation: 0x1",
        " Event.Subcode: 0xD",
        " Event.Reserved1: 0x1",
        " Event.EventIndexFlag: 0x1",
        " Event.EvnetIndex: 0x41",
        " Event.EventId: 0x13",
        " Event.EventDataType (0-binary, 1-Text, 2-Unsigned LSB): 0x4",
        " Event.SizeEventDataRecordLsb: 0xA",
        " Event.SizeEventDataRecordMsb: 0x08",
        // Unprintable description bytes show as blanks here ...
        " EventDescription: AB DEF H",
    };
    EXPECT_EQ(lines, expected);
    // ... and as dots in a raw dump.
    EXPECT_NE(HexDump(std::vector<uint8_t>(e.EventDescription, e.EventDescription + 8)).find("AB.DEF.H"),
              std::string::npos);
}

TEST(StructurePrinters, TerminatorAndSubcodeHeader)
{
    HP_OCB_ETOC_ENTRY t;
    const UINT8 bytes[6] = {1, 2, 3, 4, 5, 0xAB};
    memcpy(t.Bytes, bytes, 6);
    // The six terminator bytes print as three groups of two, in memory order.
    EXPECT_EQ(Stdout([&] { _PrintTerminator(&t); }), " Terminator: 0102 0304 05AB\n");
    // Aggregate initialisation fills the header fields in declaration order, the same order the
    // printer lists them.
    HP_OCB_REGION_SUBCODE_HDR hdr{0x44504F4C, 5, 0x2A, 0x1D, 0};
    EXPECT_EQ(Stdout([&] { _PrintOcbRegionSubcodeHdr(&hdr); }),
              " RegionSignature: 0x44504F4C\n"
              " Subcode: 0x5\n"
              " SubcodeInstanceNumber: 0x2A\n"
              " Number of Events (Reserved0): 0x1D\n"
              " Reserved1: 0x0\n");
}

TEST(StructurePrinters, RbafBytesPrintUnpadded)
{
    HP_OCB_REGION_BASE_ADDRESS_HDR rbaf = OCB_RBAF_INITIAL;
    auto lines = Lines(Stdout([&] { _PrintOcbRBAF(&rbaf); }));
    // One banner, three raw rows for the 48 bytes, a blank line and the second banner, then eight
    // four-byte offsets and sixteen one-byte fields; lines[14 + k] decodes byte 32 + k, so byte 35
    // (0x3C) lands on lines[17] and byte 44 (0x04) on lines[26].
    ASSERT_EQ(lines.size(), 1u + 3u + 2u + 8u + 16u);
    EXPECT_EQ(lines[0], "*** Raw OCB RBAF Structure ***");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "*** OCB RBAF Structure ***");
    EXPECT_EQ(lines[6], " OffsetBootEtoc: 0x00000030");
    EXPECT_EQ(lines[9], " OffsetLowPriorityEtoc: 0x000001A8");
    EXPECT_EQ(lines[13], " OffsetLowPriorityData: 0x000004A0");
    EXPECT_EQ(lines[14], " MinIntervalBootData: 0xFF");
    EXPECT_EQ(lines[17], " MinIntervalLowPriorityData: 0x3C");
    EXPECT_EQ(lines[26], " RegionUpdateState: 0x4");
    EXPECT_EQ(lines[29], " pad3: 0x0");
}

TEST(StructurePrinters, BootDataLabels)
{
    HP_OCB_BOOT_DATA b;
    memset(&b, 0, sizeof b);
    // The 31 bytes after the nine copied ones print as blanks, just as FirmwareRevision's 80 zero
    // bytes do below.
    _CopyFill(b.ProductName, 40, "Orvek Duo", 9);
    // The 0x02 byte shows as a blank in the decoded SerialNumber.
    memcpy(b.SerialNumber, "SN\x02" "4567890", 10);
    b.VendorId = 0xF3E1;
    b.MaxNumberVf = 0x3F3F;
    b.SriovCapable = 1;
    const std::string out = Stdout([&] { _PrintOcbBootData(&b); });
    // rfind with position 0 matches only at the very start, so this checks that the output opens
    // with the raw banner.
    EXPECT_EQ(out.rfind("\n*** Raw OCB Boot Data Structure @ 0x", 0), 0u);
    EXPECT_NE(out.find("\n\n\n*** OCB Boot Data Structure ***\n RegionSignature: 0x00000000\n"), std::string::npos);
    // Some labels print without a leading space; the expected text keeps each one exactly as
    // printed.
    EXPECT_NE(out.find("\n ProductName: Orvek Duo" + std::string(31, ' ') + "\n SerialNumber: SN 4567890\nVendorId: 0xF3E1\n"),
              std::string::npos);
    EXPECT_NE(out.find("\nFirmwareRevision: " + std::string(80, ' ') + "\nNumberOfPorts: 0x0000\n"), std::string::npos);
    EXPECT_NE(out.find("\nSriovCapable: 0x01\nMaxNumberVf: 0x3F3F\n"), std::string::npos);
    EXPECT_EQ(Lines(out).back(), "PcieBusNumber: 0x0000");
}

TEST(StructurePrinters, PortAndFunctionRecords)
{
    HP_OCB_LOW_PRIORITY_PORT_DATA p;
    memset(&p, 0, sizeof p);
    p.PortSpeed = 10000;
    // 64-bit fields print with 16 hex digits and 32-bit ones with 8: 10000 shows as 0x00002710.
    p.RxBytesReceived = 0x123456789ABCull;
    p.PortPLinkStatus = 1;
    const std::string port = Stdout([&] { _PrintOcbLpPortData(&p); });
    // The raw dump follows the first banner directly, its offsets starting at zero.
    EXPECT_EQ(port.rfind("\n*** OCB Port Data Structure ***\n0x00000000  ", 0), 0u);
    EXPECT_NE(port.find("\n\n\n*** OCB Port Data Structure ***\n RegionSignature"), std::string::npos);
    EXPECT_NE(port.find("\n PortSpeed: 0x00002710\n"), std::string::npos);
    EXPECT_NE(port.find("\n RxBytesReceived: 0x0000123456789ABC\n"), std::string::npos);
    EXPECT_EQ(Lines(port).back(), " PortLinkStatus: 0x01");

    HP_OCB_LOW_PRIORITY_FUNC_DATA f;
    memset(&f, 0, sizeof f);
    // The eight bytes print as one little-endian 64-bit value: 00 00 02 11 22 33 44 55 shows as
    // 0x5544332211020000.
    const UINT8 mac[8] = {0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(f.MacAddress, mac, 8);
    f.FeatureFlags = 3;
    memcpy(f.DriverVersion, "1.2.3-orvek ", 12);
    const std::string func = Stdout([&] { _PrintOcbLpFuncData(&f); });
    auto lines = Lines(func);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "*** OCB Func Data Structure ***");
    // Raw dump (9 lines), the header, then the second banner.
    EXPECT_EQ(lines[11], " RegionSignature: 0x00000000");
    // The five header fields take lines[11] to lines[15]; two blank lines then separate them from
    // the second banner.
    EXPECT_EQ(lines[15], " Reserved1: 0x0");
    EXPECT_EQ(lines[16], "");
    EXPECT_EQ(lines[17], "");
    EXPECT_EQ(lines[18], "*** OCB Func Data Structure ***");
    EXPECT_EQ(lines[19], " FuncType: 0x00");
    // All twelve characters print as stored, the trailing blank included.
    EXPECT_EQ(lines[21], " DriverVersion: 1.2.3-orvek ");
    EXPECT_EQ(lines[22], " MacAddress: 0x5544332211020000");
    EXPECT_NE(func.find("\n FeatureFlag: 0x0003\n"), std::string::npos);
    EXPECT_EQ(lines.back(), " PciErrorsAdvancedErrorCapabilitiesAndControlRegister: 0x00000000");
}

// --- the instance dump ---

class InstanceDump : public RegionTest {
protected:
    // Addresses handed to the host for the header and the instance buffer; the dump's single read
    // is expected at kBuffer.
    static constexpr uint64_t kHdr = 0x4000;
    static constexpr uint64_t kBuffer = 0x50000;

    void Open(uint32_t size)
    {
        // Card at bus 0x31 device 0, the same pair listed in the ocbb call, so Init finds a card
        // to match.
        host.pci_card(0x31, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC);
        host.set_smbios(RegionHost::smbios_image(std::nullopt, kHdr));
        host.ocbb(kHdr, kBuffer, size, {{0x31, 0}});
        // A failed ASSERT here returns only from Open; h then stays null and TearDown skips the
        // exit.
        ASSERT_EQ(CommonAgentInit(&h), 1);
    }
    void TearDown() override
    {
        if (h != nullptr)
            CommonAgentExit(h);
    }
    COMMON_AGENT_HANDLE h = nullptr;
};

TEST_F(InstanceDump, RawThenEveryStructureInOrder)
{
    Open(0x1000);
    HP_OCB_BOOT_DATA boot{};
    // A zeroed boot record still makes the library write header, RBAF and templates for the dump
    // to decode.
    ASSERT_EQ(WriteInitialOcb(h, 0x0100, &boot), 1);
    // Clearing the recorded operations leaves only the reads made by the dump.
    host.ops.clear();
    BOOLEAN ok = 0;
    const std::string out = Stdout([&] { ok = DumpOcbPhyMem(h, 0x0100); });
    ASSERT_EQ(ok, 1);
    // The whole 0x1000-byte instance comes in one read at kBuffer, and all printing works from
    // that copy.
    ASSERT_EQ(host.ops.size(), 1u);
    EXPECT_EQ(host.ops[0].addr, kBuffer);
    EXPECT_EQ(host.ops[0].bytes.size(), 0x1000u);

    const std::string head = "\n******  Raw Hex Memory Dump: length is 4096 bytes ******\n0x00000000  ";
    EXPECT_EQ(out.rfind(head, 0), 0u);
    // 4096 bytes make 256 rows of 16, so the last raw row starts at 0xFF0.
    EXPECT_NE(out.find("\n0x00000FF0  "), std::string::npos);
    const char *const banners[] = {
        "\n0x00000FF0  ",
        "\n\n******  Structured OCBB Dump ******\n*** Raw OCB OC Header Structure ***\n",
        "\n*** Raw OCB RBAF Structure ***\n",
        "\n*** OCB BOOT ETOC Structure ***\n",
        "\n\n*** OCB Device ETOC Structure ***\n",
        "\n\n*** Raw OCB Port ETOC Structure @ 0x",
        "\n\n*** Raw OCB Func ETOC Structure @ 0x",
        "\n\n*** Raw OCB Boot Data Structure @ 0x",
        "\n\n*** Raw OCB Device Data Structure @ 0x",
        "\n\n\n*** OCB Device Data Structure ***\n",
    };
    // Each banner is searched from where the previous one was found, so one printed earlier than
    // listed fails the check.
    size_t at = 0;
    for (const char *b : banners) {
        size_t found = out.find(b, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << b;
        if (found != std::string::npos)
            at = found;
    }
    // Port and function ETOCs are dumped raw, but no port or function data record is printed.
    EXPECT_EQ(out.find("Port Data Structure"), std::string::npos);
    EXPECT_EQ(out.find("Func Data Structure"), std::string::npos);
    // The RBAF as the library wrote it, decoded from the instance.
    EXPECT_NE(out.find(" OffsetBootData: 0x00000108\n"), std::string::npos);
    EXPECT_NE(out.find(" RegionUpdateState: 0x4\n"), std::string::npos);
    // PCIEBNBR is the boot template's last entry, so the zero terminator follows it directly.
    EXPECT_NE(out.find(" EventDescription: PCIEBNBR\n Terminator: 0000 0000 0000\n"), std::string::npos);
}

TEST_F(InstanceDump, StructuresPastTheInstanceEndAreSkipped)
{
    Open(200);
    const std::string out = Stdout([&] { EXPECT_EQ(DumpOcbPhyMem(h, 0x0100), 1); });
    EXPECT_NE(out.find("length is 200 bytes"), std::string::npos);
    EXPECT_NE(out.find("*** OCB RBAF Structure ***"), std::string::npos);
    // With a 200-byte instance only the header and RBAF are decoded, and the output ends with the
    // RBAF's last field.
    EXPECT_EQ(out.find("ETOC"), std::string::npos);
    EXPECT_EQ(out.find("Boot Data"), std::string::npos);
    EXPECT_EQ(Lines(out).back(), " pad3: 0x0");
}

TEST_F(InstanceDump, NothingIsPrintedWhenTheInstanceCannotBeRead)
{
    Open(0x1000);
    // Every memory operation fails, so the instance can't be read.
    host.failIf = [](const MemOp &) { return true; };
    const std::string out = Stdout([&] { EXPECT_EQ(DumpOcbPhyMem(h, 0x0100), 0); });
    // A failed read prints nothing, not even the raw banner, and the dump returns 0.
    EXPECT_EQ(out, "");
    EXPECT_EQ(Stdout([&] { EXPECT_EQ(DumpOcbPhyMem(h, 0x0101), 0); }), "");
}

TEST(InstanceDumpDebug, DebugHandlesHaveNoInstanceToDump)
{
    RegionHost host;
    host.pci_card(0x31, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC);
    COMMON_AGENT_HANDLE h = nullptr;
    // No SMBIOS image or ocbb is set up here; the card is added by bus and device through
    // AddDebugOc.
    ASSERT_EQ(CommonAgentInitDebug(&h), 1);
    UINT16 bus = 0x31, dev = 0;
    ASSERT_EQ(AddDebugOc(h, &bus, &dev, 1), 1);
    // The OCB dump fails silently for this handle, while DumpSosPhyMem still returns 1.
    EXPECT_EQ(Stdout([&] { EXPECT_EQ(DumpOcbPhyMem(h, 0x0100), 0); }), "");
    EXPECT_EQ(DumpSosPhyMem(h, 0x1000), 1);
    CommonAgentExit(h);
}

}  // namespace
}  // namespace ca_test
