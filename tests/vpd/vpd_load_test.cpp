// Dissection of VPD images: accepted layouts, byte order, and every way an
// image can be malformed, with the diagnostic each one reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/vpd/trace_capture.h"
#include "tests/vpd/vpd_image.h"
#include "vpd/vpd.h"

namespace vpdtest {
namespace {

// A typical adapter image: identifier, read-only area closed by "RV",
// read/write area, end tag.
Bytes typical_image()
{
    // The byte sizes are: identifier 3+33, read-only area 3+64 (PN 11, EC 5, SN 13, MN 7, CP 5, V1
    // 9, YA 8, RV 6), read/write area 3+14, end tag 1. That totals 121 bytes, and the checksum
    // 0x3C is RV's first data byte.
    return cat({
        id_string("Orvek OV-2 Dual Port 10Gb Adapter"),
        vpd_r(cat({keyword("PN", "OV2-0001"), keyword("EC", "A1"), keyword("SN", "SN00000042"),
                   keyword("MN", "F3E1"), keyword("CP", Bytes{1, 2}), keyword("V1", "vendor"),
                   keyword("YA", "asset"), keyword("RV", Bytes{0x3C, 0, 0})})),
        vpd_w(cat({keyword("V2", "w"), keyword("Y3", ""), keyword("RW", fill(4, 0))})),
        end_tag(),
    });
}

// One dissected item in the form the tests compare: its type, its two-character key and the length
// of its data.
struct Item {
    VPD_TYPE type;
    std::string key;  // "" for resources
    unsigned length;
};

// Only the first field_count entries are read; a key whose first byte is zero is treated as a
// resource and gets an empty key.
std::vector<Item> items_of(const VPD &v)
{
    std::vector<Item> out;
    for (unsigned i = 0; i < v.field_count; i++) {
        const internal_field &f = v.fields[i];
        std::string key;
        if (f.key[0] != 0) {
            key = {static_cast<char>(f.key[0]), static_cast<char>(f.key[1])};
        }
        out.push_back({f.type, key, f.length});
    }
    return out;
}

// Each item becomes "type:key:length ", so a failed EXPECT_EQ prints both whole lists and not just
// the first difference.
std::string describe(const std::vector<Item> &items)
{
    std::string s;
    for (const Item &i : items) {
        s += std::to_string(i.type) + ":" + i.key + ":" + std::to_string(i.length) + " ";
    }
    return s;
}

// words() always builds 128 padded words, but the loader is given only nwords of them. With nwords
// 3 it sees 6 bytes.
UINT16 load(const Bytes &image, VPD &v, bool reversed = false, UINT16 nwords = 128)
{
    std::vector<UINT16> w = words(image, reversed);
    return LoadVPDFromBuffer(w.data(), nwords, &v);
}

// actual_size counts the bytes through the end tag; checksum is the value recorded from the first
// data byte after "RV".
struct GoodCase {
    const char *what;
    Bytes image;
    UINT16 nwords;
    std::vector<Item> items;
    unsigned actual_size;
    UINT8 checksum;
};

// In the empty RV case the read-only body is SN (3+4) plus 'R','V',0 and the checksum byte, 11 in
// all, so 3+11+1 = 15. The 252-byte identifier gives 3+252+1 = 256, the whole image. The "OV" case
// has 5+1 = 6 bytes, exactly the 3 words passed.
std::vector<GoodCase> good_cases()
{
    return {
        {"end tag alone", end_tag(), 128, {{TYPE_END, "", 0}}, 1, 0},
        {"typical image",
         typical_image(),
         128,
         {{TYPE_LSTRING, "", 33},
          {TYPE_VPDR_HEADER, "", 64},
          {TYPE_VPDR_FIELD, "PN", 8},
          {TYPE_VPDR_FIELD, "EC", 2},
          {TYPE_VPDR_FIELD, "SN", 10},
          {TYPE_VPDR_FIELD, "MN", 4},
          {TYPE_VPDR_FIELD, "CP", 2},
          {TYPE_VPDR_FIELD, "V1", 6},
          {TYPE_VPDR_FIELD, "YA", 5},
          {TYPE_VPDR_CHECKSUM, "RV", 3},
          {TYPE_VPDW_HEADER, "", 14},
          {TYPE_VPDW_FIELD, "V2", 1},
          {TYPE_VPDW_FIELD, "Y3", 0},
          {TYPE_VPDW_FIELD, "RW", 4},
          {TYPE_END, "", 0}},
         3 + 33 + 3 + 64 + 3 + 14 + 1,
         0x3C},
        // "V" and "Y" keys are vendor keys whatever their second character.
        {"vendor keys with any second character",
         cat({vpd_r(cat({keyword("V~", "a"), keyword("Y\x01", "b")})),
              vpd_w(cat({keyword("VV", ""), keyword("Y ", "c")})), end_tag()}),
         128,
         {{TYPE_VPDR_HEADER, "", 8},
          {TYPE_VPDR_FIELD, "V~", 1},
          {TYPE_VPDR_FIELD, "Y\x01", 1},
          {TYPE_VPDW_HEADER, "", 7},
          {TYPE_VPDW_FIELD, "VV", 0},
          {TYPE_VPDW_FIELD, "Y ", 1},
          {TYPE_END, "", 0}},
         3 + 8 + 3 + 7 + 1,
         0},
        // The checksum is recorded, not verified; an empty "RV" still owns
        // the one byte that holds it.
        {"empty RV consumes its checksum byte",
         cat({vpd_r(cat({keyword("SN", "1234"), Bytes{'R', 'V', 0, 0x5A}})), end_tag()}),
         128,
         {{TYPE_VPDR_HEADER, "", 11}, {TYPE_VPDR_FIELD, "SN", 4}, {TYPE_VPDR_CHECKSUM, "RV", 0}, {TYPE_END, "", 0}},
         15,
         0x5A},
        // Byte 1 is the end tag too, but byte 0 is a tag: normal order.
        {"length byte that looks like a tag", cat({id_string(std::string(0x78, 'n')), end_tag()}), 128,
         {{TYPE_LSTRING, "", 0x78}, {TYPE_END, "", 0}}, 3 + 0x78 + 1, 0},
        {"image filling all 256 bytes", cat({id_string(std::string(252, 'f')), end_tag()}), 128,
         {{TYPE_LSTRING, "", 252}, {TYPE_END, "", 0}}, 256, 0},
        {"short buffer ending before its zero padding", cat({id_string("OV"), end_tag()}), 3,
         {{TYPE_LSTRING, "", 2}, {TYPE_END, "", 0}}, 6, 0},
    };
}

using VpdLoad = VpdTraceTest;

TEST_F(VpdLoad, AcceptedImages)
{
    for (const GoodCase &c : good_cases()) {
        SCOPED_TRACE(c.what);
        VPD v;
        ASSERT_EQ(load(c.image, v, false, c.nwords), VPD_SUCCESS);
        EXPECT_EQ(describe(items_of(v)), describe(c.items));
        EXPECT_EQ(v.actual_size, c.actual_size);
        // The end tag sits at actual_size - 1, so the size includes the end tag's own byte.
        EXPECT_EQ(v.fields[v.field_count - 1].offset, c.actual_size - 1) << "end tag offset";
        EXPECT_EQ(v.checksum, c.checksum);
        EXPECT_EQ(v.is_buffer, 1);
        EXPECT_EQ(v.is_modified, 0);
        EXPECT_EQ(v.is_byte_reversed, 0);
        EXPECT_EQ(v.max_size_bytes, 256);
        // A successful load writes no diagnostic at all.
        EXPECT_TRUE(trace_lines().empty());
    }
}

// The same image with the two bytes of every word exchanged dissects to
// exactly the same items.
TEST_F(VpdLoad, ByteReversedImageGivesTheSameItems)
{
    for (const GoodCase &c : good_cases()) {
        SCOPED_TRACE(c.what);
        VPD normal;
        VPD reversed;
        ASSERT_EQ(load(c.image, normal), VPD_SUCCESS);
        // In the reversed copy, image byte 1 is read first. When that byte is also a tag, as with
        // the 0x78 length byte, the loader takes normal order and the two loads no longer match. A
        // one-byte image passes this check because its byte 1 is padding.
        if (c.image.size() > 1 && (c.image[1] == 0x78 || c.image[1] == 0x82 || c.image[1] == 0x90 ||
                                   c.image[1] == 0x91)) {
            continue;  // byte 1 a tag: a reversed copy cannot be told apart
        }
        ASSERT_EQ(load(c.image, reversed, true), VPD_SUCCESS);
        EXPECT_EQ(reversed.is_byte_reversed, 1);
        EXPECT_EQ(reversed.field_count, normal.field_count);
        // The whole fields array is compared, unused entries included. Offsets, keys and lengths
        // must therefore come out in image order whatever the byte order.
        EXPECT_EQ(0, std::memcmp(reversed.fields, normal.fields, sizeof normal.fields));
        EXPECT_EQ(reversed.actual_size, normal.actual_size);
        EXPECT_EQ(reversed.checksum, normal.checksum);
    }
}

// Every failure except the missing end tag prints its error line, then a blank line and a raw-view
// heading.
std::vector<std::string> with_raw_view(const std::string &line)
{
    return {line, "\n", "   Raw VPD view\n", "   ------------\n"};
}

// items_before_failure counts the items recorded when the walk stops, including the item that
// failed to dissect.
struct BadCase {
    const char *what;
    Bytes image;
    UINT16 nwords;
    std::vector<std::string> trace;
    unsigned items_before_failure;
};

// With nwords 4 the loader sees 8 bytes, so the end tag at offset 8 reads as zero. A declared area
// of 254 ends at 257, past 256. With declared 253, V1 spans 3..253 (3+248), leaving only bytes 254
// and 255 for SN's three-byte header. In "area ends inside", the keyword ends at 3+10 = 13 but the
// area ends at 11. "ZZ" sits at offset 8 after the header (3) and PN (5).
std::vector<BadCase> bad_cases()
{
    return {
        {"all zero", {}, 128, with_raw_view("In DissectField, byteoffset 0, tag is 0\n"), 0},
        {"no known tag in bytes 0 and 1", {0x01, 0x02, 0x78}, 128,
         with_raw_view("In DissectField, byteoffset 0, tag is 1\n"), 0},
        {"short buffer: walk meets the zero padding", cat({id_string("Orvek"), end_tag()}), 4,
         with_raw_view("In DissectField, byteoffset 8, tag is 0\n"), 1},
        {"no end tag before byte 256", id_string(std::string(253, 's')), 128,
         {"Error: reached VPD end without seeing SMALL_RESOURCE_END\n"}, 1},
        {"identifier tag in the last two bytes", cat({id_string(std::string(251, 's')), {0x82, 1}}), 128,
         with_raw_view("Error: DissectString: SIZE\n"), 1},
        {"identifier data past byte 256", large(0x82, 300, text("abc")), 128,
         with_raw_view("Error: DissectString: SIZE (1)\n"), 0},
        {"area tag in the last byte", cat({id_string(std::string(252, 's')), {0x90}}), 128,
         with_raw_view("Error: SIZE\n"), 1},
        {"area data past byte 256", large(0x90, 254, keyword("SN", "1")), 128,
         with_raw_view("Error: DissectString: SIZE (1)\n"), 0},
        {"keyword header in the last two bytes", large(0x90, 253, cat({keyword("V1", fill(248)), text("SN")})), 128,
         with_raw_view("Error: DissectKey:SIZE\n"), 2},
        {"keyword data past byte 256",
         large(0x90, 253, cat({keyword("V1", fill(247)), Bytes{'S', 'N', 10}})), 128,
         with_raw_view("Error: DissectString: SIZE (1)\n"), 2},
        // Its checksum byte would be byte 256.
        {"empty RV at the very end of the image",
         large(0x90, 253, cat({keyword("V1", fill(247)), Bytes{'R', 'V', 0}})), 128,
         with_raw_view("Error: DissectString: SIZE (1)\n"), 2},
        {"RV in the read/write area", cat({vpd_w(keyword("RV", Bytes{0})), end_tag()}), 128,
         with_raw_view("Checksum encountered in VPDW!\n"), 2},
        // The unknown key is counted before it is judged.
        {"unlisted key", cat({vpd_r(cat({keyword("PN", "AB"), keyword("ZZ", "1")})), end_tag()}), 128,
         with_raw_view("Error: DissectVPDKey: Unknown 'ZZ' at offset 8\n"), 3},
        {"unlisted key in the read/write area", cat({vpd_w(keyword("SM", "1")), end_tag()}), 128,
         with_raw_view("Error: DissectVPDKey: Unknown 'SM' at offset 3\n"), 2},
        {"area ends inside its last keyword", cat({large(0x90, 8, keyword("SN", "1234567")), end_tag()}), 128,
         with_raw_view("byteoffset does not match hive_end (13 11)\n"), 2},
        {"unknown tag after a good resource", cat({id_string("ok"), {0x10}, end_tag()}), 128,
         with_raw_view("In DissectField, byteoffset 5, tag is 16\n"), 1},
    };
}

TEST_F(VpdLoad, MalformedImages)
{
    for (const BadCase &c : bad_cases()) {
        SCOPED_TRACE(c.what);
        // SetUp clears the store once per test, but this loop runs many loads within one test.
        trace_lines().clear();
        VPD v;
        EXPECT_EQ(load(c.image, v, false, c.nwords), VPD_ERR_MALFORMED);
        EXPECT_EQ(trace_lines(), c.trace);
        // A failed load keeps the items recorded so far, while actual_size and the byte-order flag
        // stay zero.
        EXPECT_EQ(v.field_count, c.items_before_failure);
        EXPECT_EQ(v.actual_size, 0);
        EXPECT_EQ(v.is_byte_reversed, 0);
    }
}

TEST_F(VpdLoad, BadArguments)
{
    std::vector<UINT16> w = words(end_tag());
    VPD v;
    // Each bad argument is rejected without tracing. The word count must lie from 1 to 128, since
    // 128 words fill the 256-byte image.
    EXPECT_EQ(LoadVPDFromBuffer(nullptr, 128, &v), VPD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(LoadVPDFromBuffer(w.data(), 128, nullptr), VPD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(LoadVPDFromBuffer(w.data(), 0, &v), VPD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(LoadVPDFromBuffer(w.data(), 129, &v), VPD_ERR_BAD_ARGUMENT);
    // One word is enough when the end tag is in its first byte.
    EXPECT_EQ(LoadVPDFromBuffer(w.data(), 1, &v), VPD_SUCCESS);
    EXPECT_TRUE(trace_lines().empty());
}

// Loading again starts from a clean record: nothing of the earlier image
// (items, checksum, byte order) survives.
TEST_F(VpdLoad, ReloadClearsTheRecord)
{
    VPD v;
    // Loading the reversed image first means the second load must also reset the byte-order flag.
    ASSERT_EQ(load(typical_image(), v, true), VPD_SUCCESS);
    ASSERT_EQ(v.checksum, 0x3C);
    ASSERT_EQ(load(end_tag(), v), VPD_SUCCESS);
    EXPECT_EQ(v.field_count, 1);
    EXPECT_EQ(v.checksum, 0);
    EXPECT_EQ(v.is_byte_reversed, 0);
    // The entry after the new end tag must be zero, so items from the earlier load are wiped and
    // not just hidden behind a smaller count.
    EXPECT_EQ(v.fields[1].type, 0u);
    EXPECT_EQ(v.vpd_image[10], 0);
}

}  // namespace
}  // namespace vpdtest
