#include "platform/host.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct FakeHost {
    std::string root;
    timespec now{1000, 0};
    std::vector<std::string> lines;
    std::vector<std::string> ioctl_paths;
    int exits = 0;

    static int clock(void *ctx, timespec *t) {
        *t = static_cast<FakeHost *>(ctx)->now;
        return 0;
    }
    static int sleep(void *ctx, const timespec *d) {
        auto *h = static_cast<FakeHost *>(ctx);
        h->now.tv_sec += d->tv_sec;
        h->now.tv_nsec += d->tv_nsec;
        return 0;
    }
    static void log(void *ctx, int, const char *text) {
        static_cast<FakeHost *>(ctx)->lines.emplace_back(text);
    }
    static int ioctl(void *ctx, int, const char *path, unsigned long, void *) {
        static_cast<FakeHost *>(ctx)->ioctl_paths.emplace_back(path);
        return 0;
    }

    orvek_host_ops ops() {
        orvek_host_ops o{};
        o.size = sizeof o;
        o.ctx = this;
        o.root = root.c_str();
        o.clock_realtime = clock;
        o.sleep = sleep;
        o.log_line = log;
        o.ioctl = ioctl;
        return o;
    }
};

class HostBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/orvek-host-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        host.root = dir;
        auto o = host.ops();
        ASSERT_EQ(orvek_host_bind(&o), 0);
    }
    void TearDown() override {
        orvek_host_bind(nullptr);
        host_clear_stop();
        std::string cmd = "rm -rf '" + host.root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    FakeHost host;
};

TEST_F(HostBoundary, PathsResolveUnderTheRootAndIoctlsSeeTheHostPath) {
    std::string dev = host.root + "/dev";
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    FILE *f = fopen((dev + "/node").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    int fd = host_open("/dev/node", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host_ioctl(fd, 0x89F8, nullptr), 0);
    host_close(fd);
    ASSERT_EQ(host.ioctl_paths.size(), 1u);
    EXPECT_EQ(host.ioctl_paths[0], "/dev/node");

    EXPECT_LT(host_open("/dev/missing", O_RDONLY), 0);
    DIR *d = host_opendir("/dev");
    ASSERT_NE(d, nullptr);
    closedir(d);
}

TEST_F(HostBoundary, ClockSleepAndLogGoToTheBinding) {
    timespec t{};
    ASSERT_EQ(host_clock_realtime(&t), 0);
    EXPECT_EQ(t.tv_sec, 1000);
    timespec d{5, 0};
    EXPECT_EQ(host_sleep(&d), 0);
    host_clock_realtime(&t);
    EXPECT_EQ(t.tv_sec, 1005);

    host_log("value %d\n", 7);
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0], "value 7\n");
}

TEST_F(HostBoundary, StopRequestCutsEverySleepShort) {
    host_request_stop();
    timespec d{60, 0};
    errno = 0;
    EXPECT_EQ(host_sleep(&d), -1);
    EXPECT_EQ(errno, EINTR);
    timespec t{};
    host_clock_realtime(&t);
    EXPECT_EQ(t.tv_sec, 1000) << "a stopped sleep must not pass host time";
}

TEST(HostBoundaryBinding, RejectsATableOfAnotherSize) {
    orvek_host_ops o{};
    o.size = sizeof o + 8;
    EXPECT_EQ(orvek_host_bind(&o), -1);
}

}  // namespace
