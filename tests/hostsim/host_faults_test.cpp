// The host's own faults: its clock and sleeps, faults that strike the n-th
// request, and procfs and device-node faults counted per read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostsim/host_model.h"
#include "legacy_fixture.h"
#include "platform/host.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

using hostsim::Fault;
using hostsim::FaultEffect;
using hostsim::kNsPerSecond;
using legacytest::LegacyHost;

Fault host_fault(const char *op, FaultEffect effect, int times = -1) {
    Fault f;
    f.op = op;
    f.effect = effect;
    f.times = times;
    return f;
}

int64_t read_ns() {
    timespec t{};
    if (host_clock_realtime(&t) != 0) return -1;
    return int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec;
}

// Exact host times: the agent's requests cost none here.
class HostFaults : public LegacyHost {
protected:
    void SetUp() override {
        hostsim::Scenario s = legacytest::LegacyScenario();
        s.costs = hostsim::HostCosts::zero();
        Bind(s);
    }
};

TEST_F(HostFaults, ClockReadsFailOrJumpAsTheFaultSays) {
    const int64_t start = read_ns();
    ASSERT_GT(start, 0);

    // Fails twice after letting one read through, then reads true again.
    Fault fail = host_fault("clock", FaultEffect::Fail, 2);
    fail.skip = 1;
    host->add_fault(fail);
    timespec t{};
    EXPECT_EQ(host_clock_realtime(&t), 0);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(host_clock_realtime(&t), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(read_ns(), start);
    host->clear_faults();

    // A wall clock stepped back an hour and a half second, from 2 s to 4 s.
    Fault jump = host_fault("clock", FaultEffect::Jump);
    jump.offset_s = -3600.5;
    jump.from_s = 2;
    jump.until_s = 4;
    host->add_fault(jump);
    EXPECT_EQ(read_ns(), start);
    host->advance(3 * kNsPerSecond);
    EXPECT_EQ(read_ns(), start + 3 * kNsPerSecond - 3600500000000);
    ASSERT_EQ(host_clock_realtime(&t), 0);
    EXPECT_GE(t.tv_nsec, 0);
    EXPECT_LT(t.tv_nsec, kNsPerSecond);
    host->advance(kNsPerSecond);
    EXPECT_EQ(read_ns(), start + 4 * kNsPerSecond);
}

TEST_F(HostFaults, SleepsEndEarlyOrFailAfterTheirShare) {
    struct Row {
        FaultEffect effect;
        double fraction;
        int result;
        int64_t passed_ns;
    };
    const Row rows[] = {
        {FaultEffect::Fail, 0.5, -1, 2 * kNsPerSecond},
        {FaultEffect::Fail, 0, -1, 0},
        {FaultEffect::Short, 0.25, 0, kNsPerSecond},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fraction);
        host->clear_faults();
        Fault f = host_fault("sleep", r.effect, 1);
        f.fraction = r.fraction;
        host->add_fault(f);
        const int64_t before = host->now_ns();
        timespec d{4, 0};
        errno = 0;
        EXPECT_EQ(host_sleep(&d), r.result);
        if (r.result != 0) {
            EXPECT_EQ(errno, EINTR);
        }
        EXPECT_EQ(host->now_ns() - before, r.passed_ns);
        // Used up: the next sleep is whole.
        EXPECT_EQ(host_sleep(&d), 0);
        EXPECT_EQ(host->now_ns() - before, r.passed_ns + 4 * kNsPerSecond);
    }
}

TEST_F(HostFaults, AnyRequestFaultLeavesClockAndSleepAlone) {
    host->add_fault(host_fault("*", FaultEffect::Fail));
    timespec d{1, 0};
    EXPECT_EQ(host_sleep(&d), 0);
    EXPECT_GT(read_ns(), 0);
}

// The n-th request of a kind, exactly: a native request here.
TEST_F(HostFaults, SkipLetsTheFirstRequestsThrough) {
    Fault f = host_fault("port_info", FaultEffect::Fail, 1);
    f.skip = 2;
    host->add_fault(f);
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) {
        host->clear_native_calls();
        vmk_uint64 handle = 0;
        ASSERT_TRUE(find_native_device(3, 0, 0, &handle));
        indrv_DrvPortInfo info{};
        results.push_back(GetPortInfo(handle, INDRV_DRIVER_ID_OLKN, &info));
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_NE(results[2], 0);
    EXPECT_EQ(results[3], 0);
}

// Opens as the agent makes them, through the boundary.
bool opens(const std::string &path) {
    int fd = host_open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    host_close(fd);
    return true;
}

std::string read_through_boundary(const std::string &path) {
    std::string text;
    int fd = host_open(path.c_str(), O_RDONLY);
    if (fd < 0) return "(absent)";
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    host_close(fd);
    return text;
}

const std::string kInfo = "/proc/driver/olk/0000:04:00.0/info";

TEST_F(HostFaults, FileFaultsCountPerReadNotPerLayout) {
    Fault f;
    f.op = "file";
    f.path = kInfo + "/sensor_0/temp";
    f.effect = FaultEffect::Missing;
    f.times = 2;
    host->add_fault(f);
    // Host time passing lays the tree out anew; that spends no hit, and the
    // files show the fault that stands.
    for (int i = 0; i < 5; ++i) host->advance(kNsPerSecond);
    EXPECT_FALSE(Exists(f.path));
    EXPECT_FALSE(opens(f.path));
    host->advance(kNsPerSecond);
    EXPECT_FALSE(opens(f.path));
    EXPECT_EQ(read_through_boundary(f.path), "45\n") << "two reads spent the fault";
    EXPECT_TRUE(Exists(f.path));
    EXPECT_TRUE(opens(kInfo + "/sensor_0/location")) << "a neighbour never saw it";
}

TEST_F(HostFaults, FolderFaultCountsEachReadBeneathIt) {
    Fault f;
    f.op = "file";
    f.path = kInfo + "/sensor_0";
    f.effect = FaultEffect::Missing;
    f.times = 1;
    f.skip = 1;
    host->add_fault(f);
    EXPECT_TRUE(opens(kInfo + "/sensor_0/temp")) << "skipped";
    EXPECT_FALSE(opens(kInfo + "/sensor_0/location")) << "the folder is gone for this read";
    EXPECT_TRUE(opens(kInfo + "/sensor_0/location"));
    EXPECT_TRUE(opens(kInfo + "/sensor_0/temp"));
    // A folder opened as one counts as a read of it too.
    f.skip = 0;
    host->add_fault(f);
    EXPECT_EQ(host_opendir((kInfo + "/sensor_0").c_str()), nullptr);
    DIR *d = host_opendir((kInfo + "/sensor_0").c_str());
    ASSERT_NE(d, nullptr);
    closedir(d);
}

TEST_F(HostFaults, ShortFileAndStaleNodeLastForTheirOneRead) {
    Fault f;
    f.op = "file";
    f.path = kInfo + "/mtusize";
    f.effect = FaultEffect::Short;
    f.length = 2;
    f.times = 1;
    host->add_fault(f);
    EXPECT_EQ(read_through_boundary(f.path), "15");
    EXPECT_EQ(read_through_boundary(f.path), "1500\n");

    f.op = "node";
    f.path = "/dev/char/vmkdriver/vmnic2";
    f.effect = FaultEffect::Garbage;
    host->add_fault(f);
    ethtool_drvinfo info{};
    ifreq ifr{};
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    // The stale open stays stale while it is held, though host time passes.
    int fd = host_open(f.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    host->advance(kNsPerSecond);
    info.cmd = ETHTOOL_GDRVINFO;
    EXPECT_EQ(host_ioctl(fd, SIOCETHTOOL, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);
    host_close(fd);
    info.cmd = ETHTOOL_GDRVINFO;
    EXPECT_EQ(Ioctl(f.path, SIOCETHTOOL, &ifr), 0) << "the next open is a fresh one";
}

}  // namespace
