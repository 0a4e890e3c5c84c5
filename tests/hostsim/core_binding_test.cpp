// The host boundary as the simulated host binds it: virtual clock and sleep
// with timed events, the time limit, pacing, log capture, exit, commands,
// ioctls and the procfs view of PCI.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <thread>

#include "common_api/orvek_ids.h"
#include "core_fixture.h"
#include "platform/host.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

using coretest::BoundHost;
using coretest::MakeCard;
using coretest::MakeScenario;
using hostsim::kNsPerSecond;

// Builds a duration of whole seconds with no nanoseconds, the form host_sleep takes.
timespec seconds(time_t s) { return timespec{s, 0}; }

// Events due at the same time run in the order they were scheduled, whatever was scheduled before
// them: c@3 goes in first but runs last, and a@1 precedes b@1. An advance of 2 s runs everything
// due at or before 2 s and leaves c@3 waiting.
TEST(CoreClock, EventsRunInTimeThenSchedulingOrder) {
    std::string error;
    auto host = hostsim::Host::create(MakeScenario({}), error);
    ASSERT_TRUE(host) << error;
    std::vector<std::string> order;
    host->schedule(3 * kNsPerSecond, [&] { order.push_back("c@3"); });
    host->schedule(1 * kNsPerSecond, [&] { order.push_back("a@1"); });
    host->schedule(1 * kNsPerSecond, [&] {
        order.push_back("b@1");
        // An event scheduling into the past runs within the same advance.
        host->schedule(0, [&] { order.push_back("late"); });
    });
    host->advance(2 * kNsPerSecond);
    EXPECT_EQ(order, (std::vector<std::string>{"a@1", "b@1", "late"}));
    EXPECT_EQ(host->now_ns(), 2 * kNsPerSecond);
    // The clock moves from 2 s to 3 s, and c@3, due exactly at 3 s, runs: an advance includes its
    // end point.
    host->advance(kNsPerSecond);
    EXPECT_EQ(order.back(), "c@3") << "due exactly at the end of the advance";
}

class CoreBinding : public BoundHost {};

TEST_F(CoreBinding, SleepPassesHostTimeAndRunsScenarioEvents) {
    hostsim::Card c = MakeCard("n", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA);
    c.sensors = {hostsim::Sensor{0, true, 1, 40, 80, 90}};
    hostsim::Scenario s = MakeScenario({c});
    s.clock_start_s = 1000;
    hostsim::EventSpec e;
    e.at_s = 5;
    e.action = "set_sensor";
    e.card = "n";
    e.sensor = 0;
    e.value = 66;
    s.events = {e};
    Bind(s);

    timespec now{};
    ASSERT_EQ(host_clock_realtime(&now), 0);
    EXPECT_EQ(now.tv_sec, 1000);
    timespec d = seconds(4);
    ASSERT_EQ(host_sleep(&d), 0);
    vmk_uint64 h = 0;
    // The handle of the card on bus 3, used for the driver's port information.
    ASSERT_TRUE(find_native_device(3, 0, 0, &h));
    indrv_DrvPortInfo info{};
    GetPortInfo(h, INDRV_DRIVER_ID_OLKN, &info);
    // Unary plus promotes the field to int, so the low byte is masked and compared as a number.
    EXPECT_EQ(+info.tempStats[0] & 0xFF, 40u);

    d = timespec{1, 500000000};
    ASSERT_EQ(host_sleep(&d), 0);
    host_clock_realtime(&now);
    EXPECT_EQ(now.tv_sec, 1005);
    EXPECT_EQ(now.tv_nsec, 500000000);
    GetPortInfo(h, INDRV_DRIVER_ID_OLKN, &info);
    EXPECT_EQ(+info.tempStats[0] & 0xFF, 66u) << "the event at 5 s ran during the sleep";
}

// Each 4 s sleep returns 0, so the loop keeps sleeping: 4 s, 8 s, then a sleep that stops at the
// 10 s limit and stays blocked there. wait_until_settled returns once the thread is parked. Only
// host_request_stop wakes it, with -1 and EINTR, and once stopped any further sleep fails at once
// without moving the clock.
TEST_F(CoreBinding, ASleepStopsAtTheTimeLimitUntilWoken) {
    Bind(MakeScenario({}));
    host->set_time_limit(10 * kNsPerSecond);
    int result = 0, err = 0;
    std::thread agent([&] {
        timespec d = seconds(4);
        while ((result = host_sleep(&d)) == 0) {
        }
        err = errno;
    });
    ASSERT_TRUE(host->wait_until_settled(10000));
    EXPECT_TRUE(host->at_time_limit());
    EXPECT_EQ(host->now_ns(), 10 * kNsPerSecond) << "4 + 4 + the 2 left before the limit";
    host_request_stop();
    agent.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINTR);
    timespec d = seconds(1);
    EXPECT_EQ(host_sleep(&d), -1) << "stopped: no further sleep";
    EXPECT_EQ(host->now_ns(), 10 * kNsPerSecond);
}

TEST_F(CoreBinding, APacedSleepIsCutShortByTheWakeUp) {
    Bind(MakeScenario({}));
    // At this speed a 60 s sleep would take 60000 wall seconds.
    host->set_speed(0.001);  // one host second takes 1000 wall seconds
    int result = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread agent([&] {
        timespec d = seconds(60);
        result = host_sleep(&d);
    });
    // Thirty milliseconds of wall time is about thirty microseconds of host time, far under the
    // one second the test allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    host_request_stop();
    agent.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(host->now_ns(), kNsPerSecond) << "only the host time that passed in wall time";
}

// At speed 1000 the hour-long sleep would take 3.6 s of wall time, but the 2 s limit is reached
// after about 2 ms. Pacing stops there, so the thread parks well inside the 2 s wall-time bound
// until the stop request.
TEST_F(CoreBinding, PacingOnlyWaitsUpToTheLimit) {
    Bind(MakeScenario({}));
    host->set_speed(1000);
    host->set_time_limit(2 * kNsPerSecond);
    auto start = std::chrono::steady_clock::now();
    std::thread agent([] {
        timespec d = seconds(3600);  // an hour of host time: 3.6 s of wall time if paced whole
        host_sleep(&d);
    });
    ASSERT_TRUE(host->wait_until_settled(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(host->now_ns(), 2 * kNsPerSecond);
    host_request_stop();
    agent.join();
}

TEST_F(CoreBinding, LogLinesCarryTheHostTime) {
    Bind(MakeScenario({}));
    // The ident given here is what log_ident reports later.
    host_openlog("DIR_Uvodo", LOG_CONS | LOG_PID, LOG_USER);
    // Each line keeps its text as formatted, a trailing newline included, and is stamped with the
    // host time of the call: 0 s here, 3 s after the sleep. host_log records LOG_ERR as its
    // priority.
    host_log("first %d", 1);
    timespec d = seconds(3);
    host_sleep(&d);
    host_log("second\n");
    auto lines = host->log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(host->log_ident(), "DIR_Uvodo");
    EXPECT_EQ(lines[0].text, "first 1");
    EXPECT_EQ(lines[0].time_ns, 0);
    EXPECT_EQ(lines[1].text, "second\n");
    EXPECT_EQ(lines[1].time_ns, 3 * kNsPerSecond);
    EXPECT_EQ(lines[1].priority, LOG_ERR);
}

// host_exit records the request and status, calls the exit handler and never returns, so the
// thread is detached instead of joined. The handler may run after the host settles, so the test
// polls up to 100 times at 5 ms for it.
TEST_F(CoreBinding, ExitIsRecordedAndTheThreadNeverReturns) {
    Bind(MakeScenario({}));
    int handled = -1;
    host->set_exit_handler([&](int status) { handled = status; });
    std::thread agent([] { host_exit(1); });
    agent.detach();  // parked for good, as a process about to end
    ASSERT_TRUE(host->wait_until_settled(10000));
    EXPECT_TRUE(host->exit_requested());
    EXPECT_EQ(host->exit_status(), 1);
    for (int i = 0; i < 100 && handled < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(handled, 1);
    // The parked thread holds the handler's reference; keep `handled` alive.
    host->set_exit_handler(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Without a command handler the command prints nothing and the buffer keeps its text.
// FindInterfaceName builds a grep for bus 04, device 00, function 1 and takes the first word of
// the output, "vmnic3". A handler that returns false makes the command fail, which the product
// logs. An ioctl with no handler fails with ENOTTY; a handler receives the path the descriptor was
// opened on.
TEST_F(CoreBinding, CommandsAndIoctlsGoToTheirHandlers) {
    Bind(MakeScenario({}));
    char buf[32] = "untouched";
    ScanResponseOfCommand(const_cast<char *>("esxcli network nic list"), buf, sizeof buf);
    EXPECT_STREQ(buf, "untouched") << "no handler: the command prints nothing";

    std::string seen;
    host->set_command_handler([&](const std::string &cmd, std::string &out, int &status) {
        seen = cmd;
        out = "vmnic3  0000:04:00.1  olk\nvmnic4 other\n";
        status = 0;
        return true;
    });
    FindInterfaceName(4, 0, 1, buf);
    EXPECT_EQ(seen, "esxcli network nic list | grep 04:00.1");
    EXPECT_STREQ(buf, "vmnic3");

    host->set_command_handler([](const std::string &, std::string &, int &) { return false; });
    ScanResponseOfCommand(const_cast<char *>("false"), buf, sizeof buf);
    auto lines = host->log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "ScanResponseOfCommand: Command 'false' execution failed!");

    int fd = host_open("/dev/char/mem/smbios", O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(host_ioctl(fd, 0x8946, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::string path;
    host->set_ioctl_handler([&](int, const std::string &p, unsigned long, void *) {
        path = p;
        return 0;
    });
    EXPECT_EQ(host_ioctl(fd, 0x8946, nullptr), 0);
    EXPECT_EQ(path, "/dev/char/mem/smbios");
    host_close(fd);
}

// Bus 3 holds a card of ours, bus 5 a card with another vendor id, bus 7 nothing, and bus 6 a
// config file cut to 40 bytes by a Short fault. Only bus 3 yields a device; the short read on bus
// 6 is the one that logs.
TEST_F(CoreBinding, ProcfsConfigurationSpace) {
    hostsim::Card ours = MakeCard("ours", 3, "olk", ORVEK_DEVICE_ID_QUENDRA);
    hostsim::Card other = MakeCard("other", 5, "xnic", 0x1A2B);
    other.vendor_id = 0xE4C2;
    hostsim::Card cut = MakeCard("cut", 6, "olk", ORVEK_DEVICE_ID_QUENDRA);
    hostsim::Scenario s = MakeScenario({ours, other, cut});
    hostsim::Fault f;
    f.op = "pci_file";
    f.bus = 6;
    f.effect = hostsim::FaultEffect::Short;
    f.length = 40;
    s.faults = {f};
    Bind(s);

    EXPECT_NE(_IsBusDeviceOurs(3, 0), nullptr);
    EXPECT_EQ(_IsBusDeviceOurs(5, 0), nullptr) << "another maker's card";
    EXPECT_EQ(_IsBusDeviceOurs(7, 0), nullptr) << "no such file";
    EXPECT_EQ(_IsBusDeviceOurs(6, 0), nullptr);
    auto lines = host->log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Unable to read PCI config space information");

    // The capability list leads to the PCI Express capability and its link status.
    auto space = host->config_space(0, 0);
    EXPECT_EQ(space[0x0B], 0x02) << "network controller";
    int cap = space[0x34], link = -1;
    // Each capability has its id at its offset and the next pointer one byte on; id 0x10 marks PCI
    // Express. The limit of 8 hops ends the walk even if the list loops.
    for (int hops = 0; cap != 0 && hops < 8; ++hops) {
        if (space[static_cast<size_t>(cap)] == 0x10) link = space[static_cast<size_t>(cap) + 0x12];
        cap = space[static_cast<size_t>(cap) + 1];
    }
    EXPECT_EQ(link, 0x82);
}

}  // namespace
