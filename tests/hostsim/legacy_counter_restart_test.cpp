// Port counters that start again: a timed counter reset and a driver reload,
// seen at the same host times through the native port information and the
// legacy procfs files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsim/legacy_device_nodes.h"
#include "legacy_fixture.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

using legacytest::LegacyHost;
using legacytest::LegacyScenario;

// One test second in host nanoseconds; AdvanceTo multiplies the row times by it.
constexpr int64_t kSec = hostsim::kNsPerSecond;

// Builds one scheduled host event; card, driver and function default to empty and -1 so each call
// fills only what its action uses, e.g. Event(45, "reload_driver", "", -1, "olkn") names just a
// driver.
hostsim::EventSpec Event(double at, const char *action, const std::string &card = "", int function = -1,
                         const std::string &driver = "") {
    hostsim::EventSpec e;
    e.at_s = at;
    e.action = action;
    e.card = card;
    e.function = function;
    e.driver = driver;
    return e;
}

class CounterRestart : public LegacyHost {
protected:
    // Native frames count from 1000 at 10 per second, the olk card's from 500
    // at 5; each function has 3 receive errors to begin with.
    void SetUp() override {
        hostsim::Scenario s = LegacyScenario();
        s.costs = hostsim::HostCosts::zero();  // counters read at whole seconds
        // Card 0 is the native card and card 1 the olk card; different bases and rates let each
        // table cell show which card and which reset it comes from.
        for (int c : {0, 1})
            for (auto &f : s.cards[static_cast<size_t>(c)].functions) {
                f.port_data.counters.rxframes = c == 0 ? 1000 : 500;
                f.port_data.counters.rxerrors = 3;
                f.port_data.rate.rx_frames = c == 0 ? 10 : 5;
                f.port_data.rate.rx_bytes = c == 0 ? 10000 : 5000;
            }
        // The reset at 20 names native function 1 only, the one at 30 names no function and so
        // takes both olk functions; olkn is reloaded at 45, and olk is out from 60 until it is
        // loaded again at 70.
        s.events = {Event(20, "reset_counters", "native", 1),
                    Event(30, "reset_counters", "olk-card"),
                    Event(45, "reload_driver", "", -1, "olkn"),
                    Event(60, "unload_driver", "", -1, "olk"),
                    Event(70, "load_driver", "", -1, "olk"),
                    Event(75, "load_driver", "", -1, "olkn")};
        Bind(s);
    }

    // advance takes a step, not a time, so the current time is subtracted; the rows run in rising
    // time, so every step is zero or more.
    void AdvanceTo(int64_t s) { host->advance(s * kSec - host->now_ns()); }

    // rxframes, rxbytes and rxerrors of a native function; none while its
    // driver is out.
    std::optional<std::vector<uint64_t>> Native(uint8_t fn) {
        vmk_uint64 h = 0;
        // Bus 3, device 0 is the native card; a function with no device, or a failed port query,
        // gives nullopt.
        if (!find_native_device(3, 0, fn, &h)) return std::nullopt;
        indrv_DrvPortInfo info{};
        if (GetPortInfo(h, INDRV_DRIVER_ID_OLKN, &info) != 0) return std::nullopt;
        return std::vector<uint64_t>{info.rxframes, info.rxbytes, info.rxerrors};
    }
    std::optional<std::vector<uint64_t>> Legacy(uint8_t fn) {
        // The olk card's functions live at PCI address 0000:04:00.fn, each counter in its own
        // procfs file.
        const std::string dir = "/proc/driver/olk/0000:04:00." + std::to_string(fn) + "/info/";
        std::vector<uint64_t> out;
        for (const char *file : {"rxframes", "rxbytes", "rxerrors"}) {
            auto text = Read(dir + file);
            // One unreadable file makes the whole function nullopt, never a partial vector, which
            // is how the rows at 65 s read none for olk.
            if (!text) return std::nullopt;
            out.push_back(std::stoull(*text));
        }
        return out;
    }
};

TEST_F(CounterRestart, ResetAndReloadShowInNativeAndProcfsCounters) {
    using Counts = std::optional<std::vector<uint64_t>>;
    // Wraps three values in the optional, so each cell compares straight against what Native and
    // Legacy return.
    auto counts = [](uint64_t frames, uint64_t bytes, uint64_t errors) -> Counts {
        return std::vector<uint64_t>{frames, bytes, errors};
    };
    const Counts none;
    // Worked cell: native function 1 is reset at 20 s, so at 25 s it shows 5 s at 10 frames per
    // second, 50 frames and 50000 bytes, and its errors stay 0, since errors do not grow with
    // time.
    struct Row {
        int64_t at_s;
        Counts native0, native1, olk0, olk1;
    };
    // Bytes have no base: rate times the time counted.
    const Row rows[] = {
        {10, counts(1100, 100000, 3), counts(1100, 100000, 3), counts(550, 50000, 3), counts(550, 50000, 3)},
        {20, counts(1200, 200000, 3), counts(0, 0, 0), counts(600, 100000, 3), counts(600, 100000, 3)},
        {25, counts(1250, 250000, 3), counts(50, 50000, 0), counts(625, 125000, 3), counts(625, 125000, 3)},
        {30, counts(1300, 300000, 3), counts(100, 100000, 0), counts(0, 0, 0), counts(0, 0, 0)},
        {40, counts(1400, 400000, 3), counts(200, 200000, 0), counts(50, 50000, 0), counts(50, 50000, 0)},
        {45, counts(0, 0, 0), counts(0, 0, 0), counts(75, 75000, 0), counts(75, 75000, 0)},
        {50, counts(50, 50000, 0), counts(50, 50000, 0), counts(100, 100000, 0), counts(100, 100000, 0)},
        {65, counts(200, 200000, 0), counts(200, 200000, 0), none, none},
        {70, counts(250, 250000, 0), counts(250, 250000, 0), counts(0, 0, 0), counts(0, 0, 0)},
        // Loading a driver that is loaded changes nothing.
        {80, counts(350, 350000, 0), counts(350, 350000, 0), counts(50, 50000, 0), counts(50, 50000, 0)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "at " << r.at_s << " s");
        // Each row is read after every event up to its time: at 45 s the olkn reload has just
        // happened, so both native functions read 0 while olk keeps counting from its reset at 30
        // s.
        AdvanceTo(r.at_s);
        EXPECT_EQ(Native(0), r.native0);
        EXPECT_EQ(Native(1), r.native1);
        EXPECT_EQ(Legacy(0), r.olk0);
        EXPECT_EQ(Legacy(1), r.olk1);
    }
}

TEST_F(CounterRestart, TheRegisterDumpCountsFromTheResetToo) {
    // 5 s after the olk card's reset at 30 s.
    AdvanceTo(35);
    std::vector<uint8_t> dump = hostsim::legacy_register_dump(*host, 1, 0);
    const hostsim::LegacyDriverModel *m = hostsim::legacy_driver_model("olk");
    ASSERT_NE(m, nullptr);
    // The dump must hold the whole 4-byte word at index gprc before its bytes are read.
    ASSERT_GE(dump.size(), (m->gprc + 1) * 4u);
    // Joins the four bytes little-endian; the top byte is cast first, so shifting a byte of 128 or
    // more by 24 does not go through a signed int.
    uint32_t gprc = dump[m->gprc * 4] | dump[m->gprc * 4 + 1] << 8 | dump[m->gprc * 4 + 2] << 16 |
                    static_cast<uint32_t>(dump[m->gprc * 4 + 3]) << 24;
    EXPECT_EQ(gprc, 25u) << "5 s at 5 frames per second since the reset at 30 s";
}

TEST(CounterRestartScenario, EventsReadAndChecked) {
    // One card "a" with two functions, reused by the valid parse and by every failing case.
    const std::string card = R"({"name": "a", "bus": 3, "device": 0, "device_id": 1, "driver": "olkn", "functions": 2})";
    hostsim::Scenario s;
    std::string error;
    // A reset with no function takes the whole card, one with function 1 only that function, and
    // reload_driver needs just a driver.
    ASSERT_TRUE(hostsim::parse_scenario(R"({"cards": [)" + card + R"(], "events": [
        {"at": 5, "action": "reset_counters", "card": "a"},
        {"at": 6, "action": "reset_counters", "card": "a", "function": 1},
        {"at": 7, "action": "reload_driver", "driver": "olkn"}]})",
                                        s, error))
        << error;
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[1].function, 1);

    struct Case {
        std::string events;
        std::string error_start;
    };
    const Case cases[] = {
        {R"({"at": 5, "action": "reset_counters"})", "events[0].card: no card named \"\""},
        {R"({"at": 5, "action": "reset_counters", "card": "a", "function": 2})",
         "events[0].function: card \"a\" has no function 2"},
        {R"({"at": 5, "action": "reload_driver"})", "events[0].driver: missing"},
    };
    for (const auto &c : cases) {
        // s and error are reused across cases; each case must be refused.
        EXPECT_FALSE(hostsim::parse_scenario(R"({"cards": [)" + card + R"(], "events": [)" + c.events + "]}", s, error));
        // rfind at position 0 tests that error starts with error_start, so text after the prefix
        // may differ.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
}

}  // namespace
