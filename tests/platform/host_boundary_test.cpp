/*
 * Tests the host boundary. orvek_host_bind takes a table of host operations, paths given to
 * host_open and host_opendir resolve beneath a temporary root, ioctls reach the bound ioctl with
 * the host-side path, and clock, sleep and log calls go through the binding. The fixture binds in
 * SetUp. In TearDown it unbinds, clears any stop request and removes the root, so a stop requested
 * in one test does not reach the next.
 */
#include "platform/host.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/virtual_host.h"

namespace {

// The shared virtual host, with every ioctl's host path recorded.
struct FakeHost : test_support::VirtualHost {
    std::vector<std::string> ioctl_paths;

    // Records the path each ioctl names and always reports success, so a test can check which path
    // crossed the boundary.
    static int ioctl(void *ctx, int, const char *path, unsigned long, void *) {
        self_as<FakeHost>(ctx)->ioctl_paths.emplace_back(path);
        return 0;
    }

    // Starts from the shared host's table and replaces only its ioctl entry; every other operation
    // stays the shared host's.
    orvek_host_ops ops() {
        orvek_host_ops o = VirtualHost::ops();
        o.ioctl = ioctl;
        return o;
    }
};

class HostBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.make_root("/tmp/orvek-host-"));
        auto o = host.ops();
        ASSERT_EQ(orvek_host_bind(&o), 0);
    }
    void TearDown() override {
        // Passing null unbinds, and the stop request is cleared here because
        // StopRequestCutsEverySleepShort sets it and never clears it.
        orvek_host_bind(nullptr);
        host_clear_stop();
        ASSERT_TRUE(host.remove_root());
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
    // Succeeds whatever the request number, because FakeHost::ioctl returns 0 for every call.
    EXPECT_EQ(host_ioctl(fd, 0x89F8, nullptr), 0);
    host_close(fd);
    ASSERT_EQ(host.ioctl_paths.size(), 1u);
    // The recorded path is the one the caller gave, not its location beneath the temporary root.
    EXPECT_EQ(host.ioctl_paths[0], "/dev/node");

    EXPECT_LT(host_open("/dev/missing", O_RDONLY), 0);
    DIR *d = host_opendir("/dev");
    ASSERT_NE(d, nullptr);
    closedir(d);
}

TEST_F(HostBoundary, ClockSleepAndLogGoToTheBinding) {
    timespec t{};
    ASSERT_EQ(host_clock_realtime(&t), 0);
    // The virtual clock starts at 1000 seconds, and a 5-second sleep moves it to 1005 instead of
    // waiting.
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
    // With a stop requested, a 60-second sleep returns at once with -1 and EINTR.
    EXPECT_EQ(host_sleep(&d), -1);
    EXPECT_EQ(errno, EINTR);
    timespec t{};
    host_clock_realtime(&t);
    EXPECT_EQ(t.tv_sec, 1000) << "a stopped sleep must not pass host time";
}

TEST(HostBoundaryBinding, RejectsATableOfAnotherSize) {
    orvek_host_ops o{};
    // A size field 8 bytes larger than the table the library expects makes the bind fail with -1.
    o.size = sizeof o + 8;
    EXPECT_EQ(orvek_host_bind(&o), -1);
}

}  // namespace
