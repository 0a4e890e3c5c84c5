// The OCB side's value rules: port files read as numbers, raw version files,
// MAC address fields, the traffic sums between polls and the bus
// utilisation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <filesystem>
#include <string>

#include "agent/ocb_card.h"
#include "support/virtual_host.h"

namespace {

// The olk proc directory of 0000:04:00.0. The tests write port files under it, and the record's
// path starts as exactly this text.
constexpr const char *kPortDir = "/proc/driver/olk/0000:04:00.0/info";

// A bound virtual host with one port directory, and a port record pointing
// at it.
class PortFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.make_root("/tmp/orvek-ocb-values-"));
        orvek_host_ops o = host.ops();
        ASSERT_EQ(orvek_host_bind(&o), 0);
        size_t len = strlen(kPortDir);
        // OCB_PORT_PATH_SPARE bytes after the directory text leave room to copy a file name onto
        // its end in place. calloc zeroes the whole buffer, so the text stays terminated.
        port.port_path = static_cast<char *>(calloc(1, len + OCB_PORT_PATH_SPARE));
        memcpy(port.port_path, kPortDir, len);
        port.path_length = len;
        // path_length is where each name is written and path_remain the room left after it,
        // matching the spare bytes allocated above.
        port.path_remain = OCB_PORT_PATH_SPARE;
    }
    void TearDown() override {
        free(port.port_path);
        // Unbinding the host ops keeps later tests from reaching this fixture's virtual host.
        orvek_host_bind(nullptr);
    }
    void file(const std::string &name, const std::string &content) {
        host.write_file(std::string(kPortDir) + name, content);
    }

    test_support::VirtualHost host;
    ocb_port_info port{};
};

// The base comes from the prefix: 0x is hex and a leading 0 is octal. Reading stops at the first
// non-digit, so "09" stops at 9 and gives 0. A leading space or sign also gives 0, and a value too
// large saturates. Only 24 bytes are read, so the 33-byte run of zeros ending in 12 sees only
// zeros.
TEST_F(PortFiles, NumbersTakeTheirBaseFromThePrefixAndEndAtTheFirstNonDigit) {
    struct Case {
        const char *content;  // null: no file
        uint64_t value;
    } cases[] = {
        {"0x10", 16},
        {"010", 8},
        {"12abc", 12},
        {"1500\n", 1500},
        {"0xFfFf", 0xFFFF},
        {"0x", 0},
        {"09", 0},  // octal: 9 is no digit
        {"", 0},
        {nullptr, 0},
        {"-5", 0},  // a sign is not a digit
        {" 7", 0},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999", UINT64_MAX},  // saturates
        // Only the first 24 bytes are read.
        {"000000000000000000000000000000012", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        // The file is removed every round, so the null case really finds no file rather than the
        // previous case's content.
        std::filesystem::remove(host.local(std::string(kPortDir) + "/rxbytes"));
        if (c.content != nullptr) file("/rxbytes", c.content);
        EXPECT_EQ(get_port_value(&port, "/rxbytes"), c.value);
    }
    // The name goes after the directory text every time, whatever was there.
    file("/mtusize", "9000");
    EXPECT_EQ(get_mtu(&port), 9000);
    // Neither a missing nor a malformed number file writes a log line.
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(PortFiles, PortWithoutADirectoryReadsZero) {
    ocb_port_info none{};
    // A zeroed record has no path, so the number read gives 0 and the raw read gives -22.
    EXPECT_EQ(get_port_value(&none, "/rxbytes"), 0u);
    uint8_t buf[12] = {};
    EXPECT_EQ(get_port_bin(&none, "/funcvers", buf, sizeof buf), -22);
}

// A raw read copies the file's bytes into the 12-byte buffer and returns the count, zero-filling
// the rest with no terminator. Longer content is cut at 12. An empty file returns -5 and a missing
// one -2, and in both cases the buffer keeps its earlier bytes. The missing file also logs a line
// with that number.
TEST_F(PortFiles, VersionFilesAreRawBytesZeroPaddedWithoutATerminator) {
    struct Case {
        const char *content;  // null: no file
        int result;
        std::string bytes;  // all 12
    } cases[] = {
        {"1.2.3", 5, std::string("1.2.3") + std::string(7, '\0')},
        {"12345678901234567890", 12, "123456789012"},
        {"", -5, std::string(12, 'x')},  // untouched
        {nullptr, -2, std::string(12, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        host.lines.clear();
        std::filesystem::remove(host.local(std::string(kPortDir) + "/funcvers"));
        if (c.content != nullptr) file("/funcvers", c.content);
        uint8_t buf[12];
        // The buffer is pre-filled with 'x' so any bytes the read leaves alone show up in the
        // comparison.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(get_port_bin(&port, "/funcvers", buf, sizeof buf), c.result);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), sizeof buf), c.bytes);
        if (c.content == nullptr) {
            ASSERT_EQ(host.lines.size(), 1u);
            EXPECT_EQ(host.lines[0], std::string("open of ") + kPortDir + "/funcvers failed with 2\n");
        } else {
            EXPECT_TRUE(host.lines.empty());
        }
    }
}

// The low 48 bits are written as six bytes, most significant first, after two zero bytes.
// 0x0A0B0C0D0E0F lays out as 00 00 0A 0B 0C 0D 0E 0F in memory.
TEST(MacAddressField, TwoZeroBytesThenTheAddressFromItsFirstOctet) {
    struct Case {
        unsigned long long mac;
        std::array<uint8_t, 8> bytes;
    } cases[] = {
        {0x0A0B0C0D0E0Full, {0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        {0xFFFF0A0B0C0D0E0Full, {0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},  // bits 48-63 dropped
        {0xFFFFFFFFFFFFFFFFull, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0, {}},
    };
    for (const auto &c : cases) {
        UINT64 field;
        // The 0xEE fill proves the two leading zeros are written by set_mac_addr.
        memset(&field, 0xEE, sizeof field);
        set_mac_addr(&field, c.mac);
        std::array<uint8_t, 8> got;
        memcpy(got.data(), &field, sizeof field);
        EXPECT_EQ(got, c.bytes) << std::hex << c.mac;
    }
}

// A counter snapshot with the four traffic totals and a fixed port speed.
HP_OCB_LOW_PRIORITY_PORT_DATA counters(uint64_t rx_frames, uint64_t rx_bytes, uint64_t tx_frames,
                                       uint64_t tx_bytes) {
    HP_OCB_LOW_PRIORITY_PORT_DATA pd{};
    pd.RxFramesReceived = rx_frames;
    pd.RxBytesReceived = rx_bytes;
    pd.TxFramesSent = tx_frames;
    pd.TxBytesSent = tx_bytes;
    pd.PortSpeed = 25000;
    return pd;
}

// update_port_data adds now minus prev for each counter to the device sums, then stores now as
// prev. Received frames: 1100 - 100 plus 1007 - 7 = 2000. Sent frames: 250 - 50 plus 5 - 3 = 202.
// Sent bytes: 20000 plus 200 = 20200.
TEST(TrafficSums, AddEachPortsGrowthAndKeepTheRecord) {
    ocb_dev_info di{};
    di.port_info[0].prev = counters(100, 10000, 50, 5000);
    di.port_info[1].prev = counters(7, 700, 3, 300);

    HP_OCB_LOW_PRIORITY_PORT_DATA p0 = counters(1100, 1010000, 250, 25000);
    HP_OCB_LOW_PRIORITY_PORT_DATA p1 = counters(1007, 1000700, 5, 500);
    update_port_data(&di, 0, &p0);
    update_port_data(&di, 1, &p1);
    EXPECT_EQ(di.frames_received, 2000u);
    EXPECT_EQ(di.bytes_received, 2000000u);
    EXPECT_EQ(di.frames_sent, 202u);
    EXPECT_EQ(di.bytes_sent, 20200u);
    EXPECT_EQ(memcmp(&di.port_info[0].prev, &p0, sizeof p0), 0);
    EXPECT_EQ(memcmp(&di.port_info[1].prev, &p1, sizeof p1), 0);
}

TEST(TrafficSums, ACounterThatWentDownRestartedFromZero) {
    // A driver reload between two polls: the counters start again, so what
    // they show now is the traffic since then, never a difference of 2^64.
    ocb_dev_info di{};
    di.port_info[0].prev = counters(5000000, 4000000000ull, 300, 30000);
    HP_OCB_LOW_PRIORITY_PORT_DATA after = counters(1200, 900000, 400, 40000);
    update_port_data(&di, 0, &after);
    // Received frames fell from 5000000 to 1200, so the whole 1200 is added. Sent frames rose from
    // 300 to 400, adding 100.
    EXPECT_EQ(di.frames_received, 1200u);
    EXPECT_EQ(di.bytes_received, 900000u);
    EXPECT_EQ(di.frames_sent, 100u);  // this one only grew
    EXPECT_EQ(di.bytes_sent, 10000u);
}

// The cases fit q = 200 × bits ÷ (link bits per second × whole milliseconds ÷ 1000), with bits = 8
// × (bytes + 32 × frames) and the result (q + 1) ÷ 2 capped at 100. For example, 750000000 bytes
// on 10 Gb/s over 1 s make 6e9 bits, so q = 120 and the result is 60. The 1.4995 s interval rounds
// to 1500 ms, and 0.4 ms rounds to 0, which gives 0.
TEST(BusUtilisation, PercentOfTheLinkRoundedAndCapped) {
    struct Case {
        const char *what;
        uint64_t frames, bytes, bps;
        timespec interval;
        uint8_t percent;
    } cases[] = {
        {"two ports of light traffic on a x4 5 GT/s link", 2000, 2000000, 20000000000ull, {60, 0}, 0},
        {"q = 120", 0, 750000000, 10000000000ull, {1, 0}, 60},
        {"q = 1 rounds up", 0, 625000, 1000000000ull, {1, 0}, 1},
        {"q = 150", 0, 93750000, 1000000000ull, {1, 0}, 75},
        {"q = 199", 0, 124375000, 1000000000ull, {1, 0}, 100},
        {"q = 255 is over 100 %", 0, 159375000, 1000000000ull, {1, 0}, 100},
        {"q = 400 does not wrap", 0, 250000000, 1000000000ull, {1, 0}, 100},
        {"frames cost 32 bytes each", 3906250, 0, 1000000000ull, {1, 0}, 100},
        {"frames alone", 1000000, 0, 1000000000ull, {1, 0}, 26},
        {"1.4995 s counts as 1500 ms", 0, 150000000, 1000000000ull, {1, 499500000}, 80},
        {"0.4 ms counts as 0 ms", 0, 150000000, 1000000000ull, {0, 400000}, 0},
        {"no link speed", 0, 150000000, 0, {1, 0}, 0},
        {"failed speed lookup", 0, 150000000, static_cast<uint64_t>(-14), {1, 0}, 0},
        {"sums beyond 64 bits in the product", 0, 100000000000000ull, 64000000000ull * 16, {60, 0}, 100},
        {"a fast link just busy", 0, 240000000000ull, 64000000000ull * 16, {60, 0}, 3},
    };
    for (const auto &c : cases) {
        // Each case's text goes with a failure so the broken row is named.
        EXPECT_EQ(calc_bus_utilization(c.frames, c.bytes, c.bps, &c.interval), c.percent) << c.what;
    }
}

}  // namespace
