// Lookup of identifier strings and keywords in a parsed image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/vpd/trace_capture.h"
#include "tests/vpd/vpd_image.h"
#include "vpd/vpd.h"

namespace vpdtest {
namespace {

// The read/write area comes first so that its "SN" precedes the read-only
// one in image order, and there are two identifier strings.
Bytes lookup_image()
{
    return cat({
        id_string("FIRST NAME"),
        vpd_w(cat({keyword("SN", "WRITE-SN"), keyword("V1", "w-vendor")})),
        id_string("SECOND NAME"),
        vpd_r(cat({keyword("PN", "PART"), keyword("SN", "READ-SN"), keyword("Y0", ""),
                   keyword("RV", Bytes{0x11})})),
        end_tag(),
    });
}

struct FoundCase {
    VPD_TYPE type;
    const char *key;
    std::string value;
};

const FoundCase kFound[] = {
    {TYPE_LSTRING, nullptr, "FIRST NAME"},  // key ignored, may be null
    {TYPE_LSTRING, "SN", "FIRST NAME"},
    {TYPE_VPDR_FIELD, "SN", "READ-SN"},     // the read/write "SN" is skipped
    {TYPE_VPDW_FIELD, "SN", "WRITE-SN"},
    {TYPE_VPDR_FIELD, "PN", "PART"},
    {TYPE_VPDW_FIELD, "V1", "w-vendor"},
    {TYPE_VPDR_FIELD, "Y0", ""},
};

class VpdFind : public VpdTraceTest {
protected:
    void SetUp() override
    {
        VpdTraceTest::SetUp();
        std::vector<UINT16> w = words(lookup_image(), reversed_);
        ASSERT_EQ(LoadVPDFromBuffer(w.data(), 128, &vpd_), VPD_SUCCESS);
    }

    UINT16 find(VPD_TYPE type, const char *key, VPD_FIELD &out)
    {
        UINT8 k[2] = {0, 0};
        if (key != nullptr) {
            k[0] = static_cast<UINT8>(key[0]);
            k[1] = static_cast<UINT8>(key[1]);
        }
        return FindVPDField(&vpd_, type, key != nullptr ? k : nullptr, &out);
    }

    void expect_found()
    {
        for (const FoundCase &c : kFound) {
            SCOPED_TRACE(std::to_string(c.type) + (c.key ? std::string(" ") + c.key : std::string()));
            VPD_FIELD f;
            std::memset(&f, 0xEE, sizeof f);
            ASSERT_EQ(find(c.type, c.key, f), VPD_SUCCESS);
            EXPECT_EQ(f.type, c.type);
            EXPECT_EQ(f.length, c.value.size());
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.value), f.length), c.value);
            EXPECT_EQ(f.value[f.length], 0) << "value is zero-terminated";
            if (c.type != TYPE_LSTRING) {
                EXPECT_EQ(f.key[0], c.key[0]);
                EXPECT_EQ(f.key[1], c.key[1]);
            }
        }
    }

    bool reversed_ = false;
    VPD vpd_{};
};

TEST_F(VpdFind, FirstMatchingItemIsCopied)
{
    expect_found();
}

class VpdFindReversed : public VpdFind {
protected:
    void SetUp() override
    {
        reversed_ = true;
        VpdFind::SetUp();
    }
};

TEST_F(VpdFindReversed, ByteReversedImageYieldsTheSameValues)
{
    ASSERT_EQ(vpd_.is_byte_reversed, 1);
    expect_found();
}

TEST_F(VpdFind, NothingFound)
{
    struct Case {
        VPD_TYPE type;
        const char *key;
    };
    const Case cases[] = {
        {TYPE_VPDR_FIELD, "V1"},  // present only in the read/write area
        {TYPE_VPDW_FIELD, "PN"},  // present only in the read-only area
        {TYPE_VPDR_FIELD, "EC"},  // absent
        {TYPE_VPDR_FIELD, "RV"},  // the checksum is not a keyword item
        {TYPE_VPDR_HEADER, nullptr},
        {TYPE_VPDW_HEADER, nullptr},
        {TYPE_VPDR_CHECKSUM, "RV"},
        {TYPE_END, nullptr},
        {static_cast<VPD_TYPE>(0), nullptr},
        {static_cast<VPD_TYPE>(99), "SN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        VPD_FIELD f{};
        EXPECT_EQ(find(c.type, c.key, f), VPD_ERR_NOT_FOUND);
    }
}

TEST_F(VpdFind, EmptyRecordAndBadArguments)
{
    VPD_FIELD f{};
    VPD empty{};
    UINT8 sn[2] = {'S', 'N'};
    EXPECT_EQ(FindVPDField(&empty, TYPE_LSTRING, nullptr, &f), VPD_ERR_NOT_FOUND);
    EXPECT_EQ(FindVPDField(nullptr, TYPE_LSTRING, nullptr, &f), VPD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(FindVPDField(&vpd_, TYPE_LSTRING, nullptr, nullptr), VPD_ERR_BAD_ARGUMENT);
    // A keyword lookup needs its key.
    EXPECT_EQ(FindVPDField(&vpd_, TYPE_VPDR_FIELD, nullptr, &f), VPD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(FindVPDField(&vpd_, TYPE_VPDR_FIELD, sn, &f), VPD_SUCCESS);
}

// A value of 256 bytes or more cannot be returned with its terminating zero.
// A loaded image never holds one; a record damaged after loading can.
TEST_F(VpdFind, OverlongItemIsRefused)
{
    vpd_.fields[0].length = 256;
    VPD_FIELD f{};
    EXPECT_EQ(find(TYPE_LSTRING, nullptr, f), VPD_ERR_BAD_ARGUMENT);
    vpd_.fields[0].length = 255;
    EXPECT_EQ(find(TYPE_LSTRING, nullptr, f), VPD_SUCCESS);
    EXPECT_EQ(f.value[255], 0);
}

}  // namespace
}  // namespace vpdtest
