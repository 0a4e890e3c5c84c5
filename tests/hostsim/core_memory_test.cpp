// Physical memory of the simulated host: on its own, and as the product
// reaches it page by page through a native driver.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "common_api/orvek_ids.h"
#include "core_fixture.h"
#include "platform/phys_mem.h"

namespace {

using coretest::BoundHost;
using coretest::MakeCard;
using coretest::MakeScenario;

// The callback and command values that CountCalls matches for native page writes and page reads.
constexpr uint64_t kCallbackMem = 19;
constexpr uint32_t kWriteMem = 1, kReadMem = 2;

// With a 1 MiB limit, unwritten memory reads as zero, and the 6000-byte write from 10 bytes below
// 0x80000 crosses page boundaries and reads back intact. The last byte below the limit can be
// read, but a 2-byte read from there reaches the limit and fails, and a range near 2^64 is refused
// instead of wrapping.
TEST(CoreMemory, SparsePagesAndTheLimit) {
    hostsim::Scenario s = MakeScenario({});
    s.memory_limit = 1ull << 20;
    std::string error;
    auto host = hostsim::Host::create(s, error);
    ASSERT_TRUE(host) << error;

    std::vector<uint8_t> out(32, 0xFF);
    ASSERT_TRUE(host->mem_read(0x80000, out.data(), out.size()));
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0)) << "never written reads as zero";

    std::vector<uint8_t> data(6000);
    std::iota(data.begin(), data.end(), 0);
    ASSERT_TRUE(host->mem_write(0x80000 - 10, data.data(), data.size()));
    std::vector<uint8_t> back(6000);
    ASSERT_TRUE(host->mem_read(0x80000 - 10, back.data(), back.size()));
    EXPECT_EQ(back, data);

    uint8_t b = 0;
    EXPECT_TRUE(host->mem_read((1 << 20) - 1, &b, 1));
    EXPECT_FALSE(host->mem_read((1 << 20) - 1, &b, 2)) << "the range reaches the limit";
    EXPECT_FALSE(host->mem_write(~0ull - 1, &b, 4)) << "no wrap-around at the top";
}

class CoreNativeMemory : public BoundHost {
protected:
    void SetUp() override { Bind(MakeScenario({MakeCard("n", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA)})); }
};

struct RangeCase {
    uint64_t address;
    uint32_t length;
    size_t page_reads;
    size_t page_writes;  // for the write of the same range
};

// Reads and writes go through whole 4096-byte pages; the number of page
// requests shows the page arithmetic.
TEST_F(CoreNativeMemory, PageRequestsPerRange) {
    // Page counts follow from the range: 0x20001 plus 8192 bytes ends at 0x22001, touching the
    // pages at 0x20000, 0x21000 and 0x22000. A zero-length read still fetches one page while a
    // zero-length write sends nothing.
    const RangeCase cases[] = {
        {0x20000 - 10, 20, 2, 2},  // 10 bytes each side of a boundary
        {0x20000, 4096, 1, 1},     // exactly one aligned page
        {0x20000 - 16, 16, 1, 1},  // ends exactly at a boundary
        {0x20010, 0, 1, 0},        // nothing to move: a read still fetches the page
        {0x20001, 8192, 3, 3},     // unaligned, three pages
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);

        host->clear_native_calls();
        ASSERT_EQ(_EsxnWritePhyMem(c.address, data.data(), c.length), 0u) << std::hex << c.address;
        EXPECT_EQ(CountCalls(kCallbackMem, kWriteMem), c.page_writes) << std::hex << c.address;
        // Each page written is read first, so page reads equal page writes.
        EXPECT_EQ(CountCalls(kCallbackMem, kReadMem), c.page_writes) << "read-modify-write";

        host->clear_native_calls();
        // One extra byte holding 0xCC shows that nothing is copied past the range.
        std::vector<uint8_t> back(c.length + 1, 0xCC);
        ASSERT_EQ(_EsxnReadPhyMem(back.data(), c.address, c.length), 0u);
        EXPECT_EQ(CountCalls(kCallbackMem, kReadMem), c.page_reads) << std::hex << c.address;
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + c.length), data);
        EXPECT_EQ(back[c.length], 0xCC) << "nothing copied past the range";

        std::vector<uint8_t> direct(c.length);
        host->mem_read(c.address, direct.data(), direct.size());
        EXPECT_EQ(direct, data);
    }
}

// The page is filled with 0x11 and a watch is set on 0x30100. A 4-byte write there rewrites the
// whole page, so the bytes on each side keep 0x11. The watch fires once with the page's address
// and length, not the 4 bytes written.
TEST_F(CoreNativeMemory, WritesKeepTheRestOfThePageAndReachTheWatches) {
    std::vector<uint8_t> page(4096, 0x11);
    host->mem_write(0x30000, page.data(), page.size());
    std::vector<std::pair<uint64_t, size_t>> seen;
    host->watch_memory(0x30100, 4, [&](uint64_t a, size_t n) { seen.emplace_back(a, n); });

    uint32_t word = 0xFFFFFFFF;
    ASSERT_EQ(_WritePhyMem(0x30100, &word, 4), 0u) << "through the dispatcher: no legacy driver here";
    std::vector<uint8_t> back(4096);
    host->mem_read(0x30000, back.data(), back.size());
    EXPECT_EQ(back[0xFF], 0x11);
    EXPECT_EQ(back[0x100], 0xFF);
    EXPECT_EQ(back[0x104], 0x11);
    ASSERT_EQ(seen.size(), 1u) << "one page write touched the watched word";
    EXPECT_EQ(seen[0], std::make_pair(uint64_t{0x30000}, size_t{4096}));
}

// A 16 MiB limit. A read that straddles the limit still returns 0. With the driver unloaded both
// reads and writes give PHYS_MEM_EINVAL. A one-time mem_read fault makes the next page request
// fail, so _EsxnReadPhyMem returns 1 once and 0 on the retry.
TEST_F(CoreNativeMemory, BeyondTheLimitAndWithoutADriver) {
    hostsim::Scenario s = MakeScenario({MakeCard("n", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA)});
    s.memory_limit = 1ull << 24;
    Bind(s);
    uint8_t buf[16] = {};
    EXPECT_EQ(_ReadPhyMem(buf, (1ull << 24) - 8, 16), 0u)
        << "the driver reports an I/O status; the page read does not look at it";
    EXPECT_EQ(_ReadPhyMem(buf, 0x1000, 16), 0u);

    host->set_driver_loaded("olkn", false);
    EXPECT_EQ(_ReadPhyMem(buf, 0x1000, 16), PHYS_MEM_EINVAL);
    EXPECT_EQ(_WritePhyMem(0x1000, buf, 16), PHYS_MEM_EINVAL);

    host->set_driver_loaded("olkn", true);
    hostsim::Fault f;
    f.op = "mem_read";
    f.times = 1;
    host->add_fault(f);
    EXPECT_EQ(_EsxnReadPhyMem(buf, 0x1000, 16), 1u) << "a failed page request";
    EXPECT_EQ(_EsxnReadPhyMem(buf, 0x1000, 16), 0u);
}

}  // namespace
