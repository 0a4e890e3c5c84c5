/*
 * Tests the ethtool-style request helpers against a FakeHost whose interface 0 serves the device
 * node kNode. get_drv_info_ioctl_data and get_regs_ioctl_data fill an ioctl_info. do_ioctl_list
 * runs a null-terminated table of rows against one node, and free_ioctl_mem releases the buffers
 * the calls attached. The fake records each dump length requested, so tests check both what was
 * asked and what came back.
 */
#include "agent/ethtool_lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "thermal_fake_host.h"

namespace {

using thermal_test::FakeHost;
using thermal_test::FakeInterface;

const char *kNode = "/dev/char/vmkdriver/vmnic0";

// Byte-wise check that every byte of the structure, padding included, is zero.
bool all_zero(const ioctl_info &ii) {
    const auto *p = reinterpret_cast<const unsigned char *>(&ii);
    for (size_t i = 0; i < sizeof ii; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(EthtoolLists, MissingDeviceFileFailsSilentlyWithZeroResults) {
    FakeHost host;
    ioctl_info ii;
    // Filling with 0xA5 first shows that the call zeroes the whole structure even when the node is
    // missing.
    memset(&ii, 0xA5, sizeof ii);
    EXPECT_EQ(get_drv_info_ioctl_data(&ii, kNode), -1);
    EXPECT_TRUE(all_zero(ii));
    EXPECT_TRUE(host.lines.empty());
}

TEST(EthtoolLists, DriverInformationFillsDinfo) {
    FakeHost host;
    FakeInterface f;
    f.driver = "olk";
    f.bus_info = "0000:07:00.1";
    f.dump = {1, 2, 3};
    host.add_interface(0, f);
    ioctl_info ii;
    ASSERT_EQ(get_drv_info_ioctl_data(&ii, kNode), 0);
    EXPECT_STREQ(ii.dinfo.driver, "olk");
    EXPECT_STREQ(ii.dinfo.bus_info, "0000:07:00.1");
    // Three dump words at four bytes each give 12.
    EXPECT_EQ(ii.dinfo.regdump_len, 12u);
    EXPECT_EQ(ii.regs, nullptr);
    // Driver information alone neither allocates a dump buffer nor requests one.
    EXPECT_TRUE(host.gregs_requested.empty());
}

// Register dumps as drivers report them: the length sizing the request comes
// from the driver and is checked before it sizes an allocation, and the
// length the driver writes back never exceeds the buffer.
struct DumpCase {
    const char *name;
    std::vector<uint32_t> dump;
    std::optional<uint32_t> regdump_len;
    std::optional<uint32_t> regs_len_reply;
    bool fail_gregs;
    int result;
    std::vector<uint32_t> requested;  // lengths the driver was asked for
    uint32_t regs_len;                // when the dump arrived
};

class RegisterDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(RegisterDump, IsBoundedByWhatWasAllocated) {
    const DumpCase &c = GetParam();
    FakeHost host;
    FakeInterface f;
    f.dump = c.dump;
    f.regdump_len = c.regdump_len;
    f.regs_len_reply = c.regs_len_reply;
    f.fail_gregs = c.fail_gregs;
    host.add_interface(0, f);

    ioctl_info ii;
    EXPECT_EQ(get_regs_ioctl_data(&ii, kNode), c.result);
    EXPECT_EQ(host.gregs_requested, c.requested);
    if (c.result == 0) {
        ASSERT_NE(ii.regs, nullptr);
        EXPECT_EQ(ii.regs->len, c.regs_len);
        // Only words both reported and held by the dump are compared. A regs_len of 4 compares one
        // word.
        size_t words = std::min<size_t>(c.regs_len / 4, c.dump.size());
        for (size_t i = 0; i < words; ++i) EXPECT_EQ(reinterpret_cast<uint32_t *>(ii.regs->data)[i], c.dump[i]);
        EXPECT_TRUE(host.lines.empty());
    } else {
        EXPECT_EQ(ii.regs, nullptr);
        EXPECT_TRUE(host.logged(std::string(kNode) + " failed: get_regs (-1)\n"));
    }
    free_ioctl_mem(&ii);
}

// For whole_dump, four words make a 16-byte request. A reply of 0x10000 is cut to the 8 bytes
// allocated. Lengths above MAX_REGDUMP_LEN fail before any request is sent. MAX_REGDUMP_LEN itself
// is requested, but the one-word dump writes back 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterDump,
    ::testing::Values(
        DumpCase{"whole_dump", {0x11, 0x22, 0x33, 0x44}, {}, {}, false, 0, {16}, 16},
        DumpCase{"zero_length_dump_asks_for_no_bytes", {}, 0u, {}, false, 0, {0}, 0},
        DumpCase{"driver_claims_more_than_the_buffer", {1, 2}, {}, 0x10000u, false, 0, {8}, 8},
        DumpCase{"driver_returns_less", {1, 2, 3, 4}, {}, 4u, false, 0, {16}, 4},
        DumpCase{"huge_reported_length_is_refused", {1}, 0xFFFFFFF0u, {}, false, -1, {}, 0},
        DumpCase{"just_over_the_bound", {1}, MAX_REGDUMP_LEN + 1, {}, false, -1, {}, 0},
        DumpCase{"largest_accepted_length", {1}, MAX_REGDUMP_LEN, {}, false, 0, {MAX_REGDUMP_LEN}, 4},
        DumpCase{"dump_request_fails", {1, 2}, {}, {}, true, -1, {8}, 0}),
    [](const auto &p) { return std::string(p.param.name); });

// Rows that count their calls, to see which rows a run reaches.
int g_calls[3];
// Each row counts its calls in g_calls[i], so tests see which rows a run reached.
int count_row(int i, int result) {
    ++g_calls[i];
    return result;
}
int row_a(ioctl_info *, int, ifreq *, void *, int) { return count_row(0, 0); }
int row_b_positive(ioctl_info *, int, ifreq *, void *, int) { return count_row(1, 5); }
int row_c_fails(ioctl_info *, int, ifreq *, void *, int) { return count_row(2, -7); }

TEST(EthtoolLists, OnceOnlyRowsAreSkippedAfterTheFirstRun) {
    FakeHost host;
    host.add_interface(0, FakeInterface{});
    // The third field marks a row to be run only when the last argument of do_ioctl_list is false.
    static const ioctl_list list[] = {
        {row_a, "row_a", true},
        {row_b_positive, "row_b_positive", false},
        {nullptr, nullptr, false},
    };
    ioctl_info ii;
    memset(g_calls, 0, sizeof g_calls);
    // The last argument false runs every row. row_b's result of 5 still yields 0 overall.
    EXPECT_EQ(do_ioctl_list(&ii, list, nullptr, kNode, 0, false), 0) << "a positive row result is success";
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 1);
    // With true, row_a is skipped and only row_b runs again.
    EXPECT_EQ(do_ioctl_list(&ii, list, nullptr, kNode, 0, true), 0);
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 2);
}

TEST(EthtoolLists, AFailingRowStopsTheListWithItsResult) {
    FakeHost host;
    host.add_interface(0, FakeInterface{});
    static const ioctl_list list[] = {
        {row_c_fails, "row_c_fails", false},
        {row_a, "row_a", false},
        {nullptr, nullptr, false},
    };
    ioctl_info ii;
    memset(g_calls, 0, sizeof g_calls);
    // The first row's -7 is returned as is, row_a never runs, and one line names the node, the row
    // and the result.
    EXPECT_EQ(do_ioctl_list(&ii, list, nullptr, kNode, 0, false), -7);
    EXPECT_EQ(g_calls[0], 0);
    EXPECT_EQ(host.lines, std::vector<std::string>{"/dev/char/vmkdriver/vmnic0 failed: row_c_fails (-7)\n"});
}

TEST(EthtoolLists, FreeingTwiceOrWithoutBuffersDoesNothing) {
    ioctl_info ii{};
    free_ioctl_mem(&ii);
    // Buffers from calloc, as free_ioctl_mem frees them and nulls each pointer.
    ii.regs = static_cast<ethtool_regs *>(calloc(1, sizeof(ethtool_regs) + 8));
    ii.stats = static_cast<ethtool_stats *>(calloc(1, sizeof(ethtool_stats)));
    free_ioctl_mem(&ii);
    EXPECT_EQ(ii.regs, nullptr);
    EXPECT_EQ(ii.stats, nullptr);
    EXPECT_EQ(ii.strs, nullptr);
    // A second call finds only null pointers and changes nothing.
    free_ioctl_mem(&ii);
}

}  // namespace
