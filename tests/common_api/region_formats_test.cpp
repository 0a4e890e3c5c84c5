// Byte content of the ETOC templates and the initial RBAF, checked against
// the values the management processor expects. Layout sizes and offsets are
// proven by static_assert in the header; these tests cover the bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common_api/region_formats.h"

namespace {

using Bytes = std::vector<UINT8>;

// Rebuilds each ETOC template and the initial RBAF byte by byte from hex tables and compares them
// with the objects' raw bytes. from_hex turns spaced hex text into bytes, expected_etoc joins an
// 8-byte header, 14-byte entries (six entry bytes plus an eight-character description) and a
// six-byte zero terminator, bytes_of copies an object's storage, and hex_dump formats both sides
// when they differ. TemplateCase ties each template to its expected rows and to the data record
// its entries describe, so one table drives both the byte check and the size check.
struct EntryRow {
    const char *hex;  // the six entry bytes
    // Exactly eight characters are copied and no terminator, so each description is padded with
    // blanks to eight.
    const char *description;
};

// "83 62 00" -> {0x83, 0x62, 0x00}
Bytes from_hex(const char *hex)
{
    Bytes out;
    unsigned v = 0;
    int n = 0;
    // " %2x" skips blanks and reads at most two hex digits, and %n (not counted in the return
    // value) gives the characters consumed, so pairs written without a blank still split: "0008"
    // yields 00 then 08. Reading stops at the end or at the first non-hex character.
    while (std::sscanf(hex, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<UINT8>(v));
        hex += n;
    }
    return out;
}

std::string hex_dump(const Bytes &b)
{
    std::string s;
    char buf[24];
    for (size_t i = 0; i < b.size(); i++) {
        if (i % 16 == 0) {
            // Each row of 16 starts on a new line with its offset in four hex digits, e.g.
            // "\n0010:".
            std::snprintf(buf, sizeof buf, "\n%04zx:", i);
            s += buf;
        }
        std::snprintf(buf, sizeof buf, " %02X", b[i]);
        s += buf;
    }
    return s;
}

// Expected template: header, text entries, six-byte zero terminator.
Bytes expected_etoc(const char *header_hex, const std::vector<EntryRow> &rows)
{
    Bytes out = from_hex(header_hex);
    for (const EntryRow &r : rows) {
        Bytes e = from_hex(r.hex);
        out.insert(out.end(), e.begin(), e.end());
        out.insert(out.end(), r.description, r.description + 8);
    }
    // The six-byte zero terminator closes every template.
    out.insert(out.end(), 6, 0);
    return out;
}

template <typename T>
Bytes bytes_of(const T &t)
{
    // Copies all sizeof(T) bytes, padding included, so the comparison also covers any padding.
    const UINT8 *p = reinterpret_cast<const UINT8 *>(&t);
    return Bytes(p, p + sizeof(T));
}

// Byte 3 is the EventId and the last byte the item size (PRODNAME 0x28 = 40); 0x10 in byte 4 marks
// text items and 0x20 other types, per the bit view below.
const std::vector<EntryRow> kBootRows = {
    {"83 62 00 00 10 28", "PRODNAME"},
    {"83 62 00 01 10 0A", "SERLNUM "},
    {"83 62 00 02 20 02", "PCIID   "},
    {"83 62 00 03 20 02", "PCIDID  "},
    {"83 62 00 04 20 02", "PCISSVID"},
    {"83 62 00 05 20 02", "PCISSDID"},
    {"83 62 00 06 10 50", "FWBANNER"},
    {"83 62 00 07 20 02", "NUMEPORT"},
    {"83 62 00 08 20 02", "NUMFUNC "},
    {"83 62 00 09 20 01", "SRIOVCAP"},
    {"83 62 00 0A 20 02", "NUMMXVF "},
    {"83 62 00 0B 20 02", "VMQPPORT"},
    {"83 62 00 0C 20 02", "VMQPPF  "},
    {"83 62 00 13 20 02", "PCIEBNBR"},
};
// 0x83 decodes to severity 3 and 0x84 to severity 4; the other fields of byte 0 stay the same.
const std::vector<EntryRow> kDeviceRows = {
    {"83 66 00 00 20 01", "PWRSTATE"},
    {"84 66 00 07 20 01", "BUSRXUT "},
    {"84 66 00 08 20 01", "BUSTXUT "},
};
const std::vector<EntryRow> kPortRows = {
    {"83 68 00 00 20 01", "PORTTYPE"},
    {"83 68 00 01 20 01", "PORTID  "},
    {"83 68 00 02 20 04", "PORTSPED"},
    {"83 68 00 03 20 01", "WQLFLAG "},
    {"83 68 00 04 20 01", "XFLOWCTL"},
    {"83 68 00 05 20 01", "FLEX10EN"},
    {"83 68 00 06 20 04", "RXDROPS "},
    {"83 68 00 07 20 04", "RXERRORS"},
    {"84 68 00 08 20 08", "RXUPACKS"},
    {"84 68 00 09 20 08", "RXMPACKS"},
    {"84 68 00 0A 20 08", "RXBPACKS"},
    {"84 68 00 0B 20 08", "TXUPACKS"},
    {"84 68 00 0C 20 08", "TXMPACKS"},
    {"84 68 00 0D 20 08", "TXBPACKS"},
    {"83 68 00 0E 20 04", "TXERRORS"},
    {"84 68 00 0F 20 04", "TXDROPS "},
    {"84 68 00 10 20 08", "RXFRAMES"},
    {"84 68 00 11 20 08", "RXBYTES "},
    {"84 68 00 12 20 08", "TXFRAMES"},
    {"84 68 00 13 20 08", "TXBYTES "},
    {"83 68 00 16 20 01", "LINKSTAT"},
};
const std::vector<EntryRow> kFuncRows = {
    {"83 6A 00 00 20 01", "FUNCTYPE"},
    {"83 6A 00 01 20 01", "FUNCID  "},
    {"83 6A 00 02 10 0C", "FUNCVERS"},
    {"83 6A 00 03 40 08", "MACBURN "},
    {"83 6A 00 04 40 08", "MACADMN "},
    {"83 6A 00 05 40 08", "MACLLA1 "},
    {"83 6A 00 06 40 08", "MACLLA2 "},
    {"83 6A 00 07 20 02", "MTU SIZE"},
    {"83 6A 00 08 20 02", "FEATFLAG"},
    {"83 6A 00 09 20 04", "LSOMAXOL"},
    {"83 6A 00 0A 20 02", "LSOMINCT"},
    {"83 6A 00 0D 20 01", "PROMMODE"},
    {"83 6A 00 0E 20 02", "TXDSCQSZ"},
    {"83 6A 00 0F 20 02", "RXDSCQSZ"},
    {"84 6A 00 12 20 08", "RXFFRAM "},
    {"84 6A 00 13 20 08", "RXFBYTE "},
    {"84 6A 00 14 20 08", "TXFFRAM "},
    {"84 6A 00 15 20 08", "TXFBYTE "},
    {"83 6A 00 16 20 01", "IOVOTYPE"},
    {"83 6A 00 17 20 02", "NBRNQVMQ"},
    {"83 6A 00 1C 20 01", "FUNCNBR "},
    {"83 6A 00 1D 20 04", "PERRCAP "},
    {"83 6A 00 1E 20 04", "PERRUNCE"},
    {"83 6A 00 1F 20 04", "PCORUMAK"},
    {"83 6A 00 20 20 04", "PERRCERR"},
    {"83 6A 00 21 20 04", "PCORMASK"},
    {"83 6A 00 22 20 04", "PERRARCR"},
};

struct TemplateCase {
    const char *name;
    // A copy of the template, so zeroing byte 5 leaves the global untouched.
    Bytes actual;
    const char *header_hex;
    const std::vector<EntryRow> *rows;
    size_t record_size;  // the data record the ETOC describes
    bool instance_patched;  // SubcodeInstanceNumber is set per card
};

std::vector<TemplateCase> template_cases()
{
    // Header bytes: four signature bytes, the subcode, the instance number, then two more; the
    // subcode here must equal the one decoded from every entry.
    return {
        {"boot", bytes_of(g_OcbBootEtoc), "42 54 43 44 01 01 0E 00", &kBootRows,
         sizeof(HP_OCB_BOOT_DATA), false},
        {"device", bytes_of(g_OcbLpDeviceEtoc), "4C 4F 50 44 03 01 03 00", &kDeviceRows,
         sizeof(HP_OCB_LOW_PRIORITY_DEVICE_DATA), false},
        {"port", bytes_of(g_OcbLpPortEtoc), "4C 4F 50 44 04 00 15 00", &kPortRows,
         sizeof(HP_OCB_LOW_PRIORITY_PORT_DATA), true},
        {"function", bytes_of(g_OcbLpFuncEtoc), "4C 4F 50 44 05 00 1D 00", &kFuncRows,
         sizeof(HP_OCB_LOW_PRIORITY_FUNC_DATA), true},
    };
}

TEST(EtocTemplates, BytesMatchTheExpectedTables)
{
    // Taken by value so c.actual can be patched per case.
    for (TemplateCase c : template_cases()) {
        SCOPED_TRACE(c.name);
        Bytes want = expected_etoc(c.header_hex, *c.rows);
        if (c.instance_patched) {
            // The writer patches the instance count per card: not part of
            // the template's fixed content.
            c.actual[5] = 0;
        }
        EXPECT_TRUE(c.actual == want) << "actual:" << hex_dump(c.actual) << "\nwanted:" << hex_dump(want);
    }
}

// The items an ETOC lists are packed in its record from offset 8 in entry
// order, so the entry sizes must add up to the record's payload, and every
// entry must name the record's subcode.
TEST(EtocTemplates, EntriesDescribeTheirDataRecord)
{
    for (const TemplateCase &c : template_cases()) {
        SCOPED_TRACE(c.name);
        HP_OCB_REGION_SUBCODE_HDR hdr;
        std::memcpy(&hdr, c.actual.data(), sizeof hdr);
        size_t total = 0;
        for (size_t i = 0; i < c.rows->size(); i++) {
            HP_OCB_ETOC_ENTRY e;
            // Entry i starts after the 8-byte header at a 14-byte stride; only its six entry bytes
            // are read.
            std::memcpy(&e, c.actual.data() + 8 + 14 * i, sizeof e);
            EXPECT_EQ(e.Bits.HasText, 1) << "entry " << i;
            EXPECT_EQ(e.Bits.Subcode, hdr.Subcode) << "entry " << i;
            EXPECT_EQ(e.Bits.EventVisibility, 1) << "entry " << i;
            EXPECT_EQ(e.Bits.EventStorageAllocation, 1) << "entry " << i;
            // For the boot rows the sizes add up to 151 bytes (40 + 10 + 80 + 1 + ten 2-byte
            // items).
            total += e.Bits.SizeEventDataRecordMsb;
        }
        EXPECT_EQ(total, c.record_size - sizeof(HP_OCB_REGION_SUBCODE_HDR));
    }
}

TEST(EtocTemplates, BitViewReadsTheDocumentedBitPositions)
{
    // Boot entry 0: text item PRODNAME of 40 bytes, informational.
    const HP_OCB_ETOC_ENTRY_BITS &b = g_OcbBootEtoc.Entry[0].Event.Bits;
    EXPECT_EQ(b.HasText, 1);
    EXPECT_EQ(b.Reserved0, 0);
    // 0x83: top bit HasText 1, next three bits Reserved0 0, low four bits severity 3.
    EXPECT_EQ(b.EventSeverity, 3);
    EXPECT_EQ(b.EventVisibility, 1);
    EXPECT_EQ(b.EventStorageAllocation, 1);
    EXPECT_EQ(b.Subcode, 1);
    EXPECT_EQ(b.Reserved1, 0);
    EXPECT_EQ(b.EventIndexFlag, 0);
    EXPECT_EQ(b.EventIndex, 0);
    EXPECT_EQ(b.EventId, 0x00);
    EXPECT_EQ(b.EventDataType, OCB_DATA_TYPE_TEXT);
    EXPECT_EQ(b.SizeEventDataRecordLsb, 0);
    EXPECT_EQ(b.SizeEventDataRecordMsb, 0x28);

    // A bit pattern with every field distinct lands in the right fields.
    HP_OCB_ETOC_ENTRY e{};
    // 0xA5 gives 1, 2, 5; 0xDB gives visibility 3 from its top two bits, storage 0, subcode 0xD
    // from bits 4 to 1 and Reserved1 1 from bit 0; 0x9E gives flag 1 and index 0x1E; 0x7C gives
    // type 7 and size LSB 0xC.
    const UINT8 raw[6] = {0xA5, 0xDB, 0x9E, 0x42, 0x7C, 0xFF};
    std::memcpy(e.Bytes, raw, sizeof raw);
    EXPECT_EQ(e.Bits.HasText, 1);
    EXPECT_EQ(e.Bits.Reserved0, 2);
    EXPECT_EQ(e.Bits.EventSeverity, 5);
    EXPECT_EQ(e.Bits.EventVisibility, 3);
    EXPECT_EQ(e.Bits.EventStorageAllocation, 0);
    EXPECT_EQ(e.Bits.Subcode, 0xD);
    EXPECT_EQ(e.Bits.Reserved1, 1);
    EXPECT_EQ(e.Bits.EventIndexFlag, 1);
    EXPECT_EQ(e.Bits.EventIndex, 0x1E);
    EXPECT_EQ(e.Bits.EventId, 0x42);
    EXPECT_EQ(e.Bits.EventDataType, 7);
    EXPECT_EQ(e.Bits.SizeEventDataRecordLsb, 0xC);
    EXPECT_EQ(e.Bits.SizeEventDataRecordMsb, 0xFF);
}

TEST(RegionFormats, InitialRbafBytes)
{
    // Adjacent literals join without a blank, "00 00" "08 01" becoming "00 0008 01", which
    // from_hex still splits into pairs; the result is eight four-byte offsets followed by sixteen
    // single bytes.
    Bytes want = from_hex(
        "30 00 00 00  00 00 00 00  00 00 00 00  A8 01 00 00"
        "08 01 00 00  00 00 00 00  00 00 00 00  A0 04 00 00"
        "FF 00 00 3C  05 05 00 00  05 05 00 00  04 00 00 00");
    Bytes got = bytes_of(OCB_RBAF_INITIAL);
    EXPECT_TRUE(got == want) << "actual:" << hex_dump(got) << "\nwanted:" << hex_dump(want);
}

}  // namespace
