// The strict host: the driver-management stand-in held to the driver's
// registered signature and counting handles, native requests held to their
// records, and the invariants judging the agent's memory writes, windows,
// late requests and device-node modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "hostsim/invariants.h"
#include "legacy_fixture.h"
#include "platform/mgmt_signatures.h"
#include "platform/native_channel.h"
#include "platform/phys_mem.h"

namespace {

using coretest::BoundHost;
using hostsim::Host;
using hostsim::Invariant;
using hostsim::InvariantReport;

constexpr int kOlkn = INDRV_DRIVER_ID_OLKN;

uint64_t Broken(const InvariantReport &r, Invariant rule) { return r.results[static_cast<size_t>(rule)].violations; }

// Every rule held but the ones listed, each broken the given number of times.
void ExpectOnly(const InvariantReport &r, std::vector<std::pair<Invariant, uint64_t>> broken) {
    for (size_t i = 0; i < hostsim::kInvariantCount; ++i) {
        const Invariant rule = static_cast<Invariant>(i);
        uint64_t want = 0;
        for (const auto &[b, n] : broken)
            if (b == rule) want = n;
        EXPECT_EQ(Broken(r, rule), want) << hostsim::invariant_name(rule) << "\n" << r.text();
    }
}

// Our native card "a" (bus 3) in slot 0 of both regions, another maker's
// card "x" (bus 7) in slot 1. Default layout: OCSD header 0x1000, elements
// from 0x1040 (160 bytes); OCBB header 0x2000, instances of 4 KiB from 0x3000.
hostsim::Scenario OursAndAnother() {
    hostsim::Card a = coretest::MakeCard("a", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA, 1);
    hostsim::Card x = coretest::MakeCard("x", 7, "xnic", 0x1111, 1);
    x.vendor_id = 0x1AB0;
    return coretest::MakeScenario({a, x});
}

constexpr uint64_t kOcsdElement0 = 0x1040, kOcsdElement1 = 0x10E0, kSensors = 64;
constexpr uint64_t kInstance0 = 0x3000, kInstance1 = 0x4000, kDataAccess = 16;

class StrictHost : public BoundHost {
protected:
    void SetUp() override {
        check_channel_ = false;
        Bind(OursAndAnother());
    }

    void SetDataAccess(uint64_t instance, uint32_t value) {
        uint8_t b[4];
        memcpy(b, &value, 4);
        ASSERT_TRUE(host->mem_write(instance + kDataAccess, b, 4));
    }

    // One request on the olkn signature with a record built by hand.
    int Invoke(uint64_t callback, std::vector<uint8_t> &record, vmk_uint64 device) {
        vmk_MgmtUserHandle user = nullptr;
        int rc = vmk_MgmtUserInit(&indrv_MgmtSignatures[kOlkn], 0, &user);
        if (rc != 0) return rc;
        rc = vmk_MgmtUserCallbackInvokeInt(user, 0, callback, 2, &device, record.data());
        vmk_MgmtUserDestroy(user);
        return rc;
    }
    static std::vector<uint8_t> PageRequest(uint32_t cmd, uint64_t address, uint32_t length) {
        std::vector<uint8_t> r(5008, 0);
        memcpy(&r[0], &cmd, 4);
        memcpy(&r[4], &address, 8);
        memcpy(&r[12], &length, 4);
        return r;
    }
    static int32_t Status(const std::vector<uint8_t> &r) {
        int32_t s;
        memcpy(&s, &r[r.size() - 4], 4);
        return s;
    }
    vmk_uint64 Device() const { return Host::device_handle(kOlkn, 3, 0, 0); }
};

// A user whose signature differs from the driver's in any field of the
// signature or of a callback row cannot open it; the product's own can.
TEST_F(StrictHost, AnOpenMustPresentTheDriversWholeSignature) {
    struct Case {
        const char *name;
        void (*change)(vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *);
    } cases[] = {
        {"version", [](vmk_MgmtApiSignature &s, vmk_MgmtCallbackInfo *) { s.version = 0x01000002; }},
        {"vendor", [](vmk_MgmtApiSignature &s, vmk_MgmtCallbackInfo *) { s.vendor.string[0] = 'X'; }},
        {"callback count", [](vmk_MgmtApiSignature &s, vmk_MgmtCallbackInfo *) { s.numCallbacks = 3; }},
        {"record size", [](vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *c) { c[1].parmSizes[1] = 500; }},
        {"handle size", [](vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *c) { c[2].parmSizes[0] = 4; }},
        {"parameter type", [](vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *c) { c[3].parmTypes[1] = 1; }},
        {"asynchronous", [](vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *c) { c[0].synchronous = 0; }},
        {"user-side location", [](vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *c) { c[0].location = 0; }},
        {"callback id", [](vmk_MgmtApiSignature &, vmk_MgmtCallbackInfo *c) { c[3].callbackId = 20; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vmk_MgmtCallbackInfo rows[4];
        memcpy(rows, indrv_MgmtCallbacks, sizeof rows);
        vmk_MgmtApiSignature sig = indrv_MgmtSignatures[kOlkn];
        sig.callbacks = rows;
        c.change(sig, rows);
        vmk_MgmtUserHandle user = nullptr;
        EXPECT_EQ(vmk_MgmtUserInit(&sig, 0, &user), VMK_STANDIN_ERR_SIGNATURE);
    }
    const InvariantReport r = host->check_invariants();
    ExpectOnly(r, {{Invariant::WellFormedRequests, std::size(cases)}});
    EXPECT_NE(r.text().find("open of olkn_DrvMgmtToKernel: version 0x01000002"), std::string::npos) << r.text();

    indrv_DrvDevices list{};
    EXPECT_EQ(GetDevicesListByDriverId(kOlkn, &list), 1) << "the product's own signature opens";
}

TEST_F(StrictHost, HandlesAreCountedAndMisuseIsReported) {
    indrv_DrvDevices list{};
    ASSERT_EQ(GetDevicesListByDriverId(kOlkn, &list), 1);
    ExpectOnly(host->check_invariants(), {});

    vmk_MgmtUserHandle leaked = nullptr, twice = nullptr;
    ASSERT_EQ(vmk_MgmtUserInit(&indrv_MgmtSignatures[kOlkn], 0, &leaked), 0);
    ExpectOnly(host->check_invariants(false), {});  // still open is fine mid-run
    ExpectOnly(host->check_invariants(true), {{Invariant::HandlesOnce, 1}});

    ASSERT_EQ(vmk_MgmtUserInit(&indrv_MgmtSignatures[kOlkn], 0, &twice), 0);
    EXPECT_EQ(vmk_MgmtUserDestroy(twice), 0);
    EXPECT_EQ(vmk_MgmtUserDestroy(twice), VMK_STANDIN_ERR_BAD_HANDLE) << "a second destroy is refused";
    vmk_uint64 device = 0;
    std::vector<uint8_t> record(3008, 0);
    EXPECT_EQ(vmk_MgmtUserCallbackInvokeInt(twice, 0, 18, 2, &device, record.data()), VMK_STANDIN_ERR_BAD_HANDLE);
    EXPECT_NE(vmk_MgmtUserCallbackInvokeInt(leaked, 7, 18, 2, &device, record.data()), 0)
        << "our drivers register no instance 7";
    const InvariantReport r = host->check_invariants(true);
    ExpectOnly(r, {{Invariant::HandlesOnce, 4}});  // the double destroy, two bad invocations, the leak
    EXPECT_NE(r.text().find("destroy of a handle that is not open"), std::string::npos) << r.text();
    EXPECT_NE(r.text().find("1 never destroyed"), std::string::npos) << r.text();
    EXPECT_EQ(vmk_MgmtUserDestroy(leaked), 0);
}

TEST_F(StrictHost, NativeRequestsAreHeldToTheirRecords) {
    struct Case {
        const char *name;
        uint64_t callback;
        std::vector<uint8_t> record;
        bool on_device;  // the device's handle, else 0
        bool refused;    // answered with a nonzero status
        bool broken;
    };
    std::vector<uint8_t> stray_link(108, 0), stray_status(508, 0), nvm_config(5008, 0), list(3008, 0);
    stray_link[40] = 1;
    stray_status[504] = 1;
    stray_status[0] = 3;  // drv_info
    nvm_config[8] = 1;    // config
    Case cases[] = {
        {"page read", 19, PageRequest(2, 0x3000, 4096), true, false, false},
        {"page read off a page address", 19, PageRequest(2, 0x3010, 4096), true, true, true},
        {"short read", 19, PageRequest(2, 0x3000, 100), true, true, true},
        {"page write off a page address", 19, PageRequest(1, 0x3004, 4096), true, true, true},
        {"device list on a device", 18, list, true, true, true},
        {"device list on handle 0", 18, list, false, false, false},
        {"stray byte in a link request", 16, stray_link, true, false, true},
        {"status word set on arrival", 17, stray_status, true, false, true},
        {"NVM read with a configuration", 19, nvm_config, true, false, true},
    };
    uint64_t expected = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string("NVM read with a configuration")) {
            const uint32_t cmd = 0, nvm = 11, len = 16;
            memcpy(&c.record[0], &cmd, 4);
            memcpy(&c.record[4], &nvm, 4);
            memcpy(&c.record[16], &len, 4);
        }
        // A page write off a page address must leave memory alone.
        std::vector<uint8_t> before(8192);
        ASSERT_TRUE(host->mem_read(0x3000, before.data(), before.size()));
        if (c.callback == 19 && c.record[0] == 1) memset(&c.record[16], 0xA5, 4096);
        EXPECT_EQ(Invoke(c.callback, c.record, c.on_device ? Device() : 0), 0);
        EXPECT_EQ(Status(c.record) != 0, c.refused);
        expected += c.broken;
        EXPECT_EQ(Broken(host->check_invariants(), Invariant::WellFormedRequests), expected)
            << host->check_invariants().text();
        std::vector<uint8_t> after(8192);
        ASSERT_TRUE(host->mem_read(0x3000, after.data(), after.size()));
        EXPECT_EQ(after, before);
    }
}

// The product's own memory writes (natively: a read-modify-write of whole
// pages) judged byte by byte against what is the agent's own.
TEST_F(StrictHost, TheAgentWritesOnlyItsOwnBytes) {
    struct Case {
        const char *name;
        uint64_t address;
        uint32_t length;
        uint32_t data_access;  // instance 0's DataAccess before the write
        std::vector<std::pair<Invariant, uint64_t>> broken;
    } cases[] = {
        {"our card's sensor array", kOcsdElement0 + kSensors, 96, 1, {}},
        {"our card's OCSD option-card fields", kOcsdElement0 + 4, 4, 1, {{Invariant::OwnBytes, 1}}},
        {"the OCSD header", 0x1000 + 8, 4, 1, {{Invariant::OwnBytes, 1}}},
        {"another maker's sensor array", kOcsdElement1 + kSensors, 32, 1, {{Invariant::OwnBytes, 1}}},
        {"the OCBB header", 0x2000 + 56, 4, 0, {{Invariant::OwnBytes, 1}}},
        {"our instance's option-card flags", kInstance0 + 20, 4, 0, {{Invariant::OwnBytes, 1}}},
        {"records inside a window", kInstance0 + 1259, 114, 0, {{Invariant::WindowsClosed, 1}}},
        {"records with access held", kInstance0 + 1259, 114, 1, {{Invariant::RecordsInWindow, 1}}},
        {"another maker's instance", kInstance1 + 1259, 8, 0, {{Invariant::OwnBytes, 1}}},
        {"memory outside the regions", 0x100000, 16, 0, {{Invariant::OwnBytes, 1}}},
        {"across a page: our records and the next instance", kInstance0 + 4090, 12, 0,
         {{Invariant::OwnBytes, 1}, {Invariant::WindowsClosed, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bind(OursAndAnother());
        SetDataAccess(kInstance0, c.data_access);
        std::vector<uint8_t> bytes(c.length, 0xA5);
        ASSERT_EQ(_WritePhyMem(c.address, bytes.data(), c.length), 0u);
        ExpectOnly(host->check_invariants(), c.broken);
    }
}

TEST_F(StrictHost, AWindowIsClosedByItsRelease) {
    SetDataAccess(kInstance0, 0);
    std::vector<uint8_t> record(114, 0x5A);
    ASSERT_EQ(_WritePhyMem(kInstance0 + 1259, record.data(), 114), 0u);
    ExpectOnly(host->check_invariants(false), {});
    uint32_t released = 0xFFFFFFFFu;
    ASSERT_EQ(_WritePhyMem(kInstance0 + kDataAccess, &released, 4), 0u);
    ExpectOnly(host->check_invariants(true), {});
}

// The processor changes its flags between the agent's page read and the
// page's write-back: the write-back puts the old flags back.
TEST_F(StrictHost, AWriteBackOverTheProcessorsChangeIsCounted) {
    SetDataAccess(kInstance0, 0);
    std::vector<uint8_t> read = PageRequest(2, kInstance0, 4096);
    ASSERT_EQ(Invoke(19, read, Device()), 0);
    const uint8_t flag = 0x77;
    ASSERT_TRUE(host->mem_write(kInstance0 + 20, &flag, 1));

    std::vector<uint8_t> write = PageRequest(1, kInstance0, 4096);
    memcpy(&write[16], &read[16], 4096);
    write[16 + 1259] = 0x42;  // the agent's own change, inside its window
    write[16 + kDataAccess] = 0xFF;  // and its release
    write[16 + kDataAccess + 1] = 0xFF;
    write[16 + kDataAccess + 2] = 0xFF;
    write[16 + kDataAccess + 3] = 0xFF;
    ASSERT_EQ(Invoke(19, write, Device()), 0);
    uint8_t now = 0;
    ASSERT_TRUE(host->mem_read(kInstance0 + 20, &now, 1));
    EXPECT_EQ(now, 0) << "the processor's change is lost";

    const InvariantReport r = host->check_invariants();
    ExpectOnly(r, {});
    EXPECT_EQ(r.lost_writebacks, 1u);
    EXPECT_EQ(r.lost_writeback_pages, 1u);
    EXPECT_NE(r.text().find("over another writer's change: 1 page, 1 byte"), std::string::npos) << r.text();
}

// The processor revokes a grant after the agent's acquire: the agent cannot
// tell before it writes, so its records still count as inside the window;
// its page write-back then undoes the revoke, which is counted.
TEST_F(StrictHost, ARevokeAfterTheAcquireIsNotHeldAgainstTheAgent) {
    SetDataAccess(kInstance0, 0);
    std::vector<uint8_t> read = PageRequest(2, kInstance0, 4096);
    ASSERT_EQ(Invoke(19, read, Device()), 0);  // the acquire: DataAccess 0
    SetDataAccess(kInstance0, 1);               // revoked
    std::vector<uint8_t> write = PageRequest(1, kInstance0, 4096);
    memcpy(&write[16], &read[16], 4096);
    write[16 + 1259] = 0x42;
    ASSERT_EQ(Invoke(19, write, Device()), 0);
    const InvariantReport r = host->check_invariants(false);
    ExpectOnly(r, {});
    EXPECT_EQ(r.lost_writebacks, 1u) << "the revoke's byte put back to 0";
    ExpectOnly(host->check_invariants(true), {{Invariant::WindowsClosed, 1}});
}

TEST_F(StrictHost, NoRequestMayFollowTheCleanUp) {
    indrv_DrvDevices list{};
    ASSERT_EQ(GetDevicesListByDriverId(kOlkn, &list), 1);
    host->cleanup_returned();
    ExpectOnly(host->check_invariants(), {});
    timespec now{};
    host_clock_realtime(&now);
    GetDevicesListByDriverId(kOlkn, &list);
    const InvariantReport r = host->check_invariants();
    EXPECT_EQ(Broken(r, Invariant::NoRequestAfterCleanup), 3u) << r.text();  // clock, open, request
    EXPECT_NE(r.text().find("clock read after the clean-up"), std::string::npos) << r.text();
}

// The legacy interface fixes each node's mode: read-only for the link
// status and PCI error requests, read-write for everything else.
class StrictLegacy : public legacytest::LegacyHost {};

TEST_F(StrictLegacy, DeviceNodesAreHeldToTheirModes) {
    struct Case {
        uint32_t command;
        int flags;
        bool broken;
    } cases[] = {
        {6, O_RDWR, false}, {6, O_RDONLY, true}, {8, O_RDONLY, false}, {8, O_RDWR, true}, {7, O_RDONLY, false},
    };
    uint64_t expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << " flags " << c.flags);
        std::vector<uint8_t> request(64 + 36, 0);
        memcpy(&request[0], &c.command, 4);
        const uint32_t len = 4, regs = 7;
        if (c.command == 6) memcpy(&request[12], &len, 4);
        if (c.command == 7) memcpy(&request[4], &regs, 4);
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char *>(request.data());
        EXPECT_EQ(Ioctl("/dev/char/vmkdriver/vmnic2", 0x89F8, &ifr, c.flags), 0) << strerror(errno);
        expected += c.broken;
        EXPECT_EQ(Broken(host->check_invariants(), Invariant::NodeModes), expected)
            << host->check_invariants().text();
    }
    const auto uses = host->node_uses();
    ASSERT_EQ(uses.size(), std::size(cases));
    EXPECT_EQ(uses[1].path, "/dev/char/vmkdriver/vmnic2");
    EXPECT_EQ(uses[1].request, "private_mem_read");
    EXPECT_EQ(uses[1].access, O_RDONLY);
}

// procfs files and PCI headers are read-only: their mode refuses a write
// where permissions bind, and the host reports every write that lands (as
// root, where they do not); its own rewrites of the tree are no such write.
TEST_F(StrictLegacy, ProcfsFilesAndPciHeadersAreReadOnly) {
    const std::string rxframes = "/proc/driver/olk/0000:04:00.0/info/rxframes", header = "/proc/bus/pci/04/00.0";
    for (const std::string &path : {rxframes, header}) {
        struct stat st {};
        ASSERT_EQ(stat(host->local_path(path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0444u) << path;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(host->state_mutex());
        host->scenario().cards[1].functions[0].port_data.rate.rx_frames = 100;
    }
    host->advance(2 * hostsim::kNsPerSecond);  // the host rewrites the counters
    ASSERT_EQ(Read(rxframes), "200\n");
    ExpectOnly(host->check_invariants(), {});

    for (const std::string &path : {rxframes, header}) {
        int fd = host_open(path.c_str(), O_RDWR);
        if (fd < 0) continue;  // refused by its mode
        EXPECT_EQ(write(fd, "0", 1), 1);
        host_close(fd);
    }
    const InvariantReport r = host->check_invariants();
    if (geteuid() == 0) {
        ExpectOnly(r, {{Invariant::ReadOnlyFiles, 2}});
        EXPECT_NE(r.text().find(rxframes + " written"), std::string::npos) << r.text();
        EXPECT_NE(r.text().find(header + " written"), std::string::npos) << r.text();
    } else {
        ExpectOnly(r, {});
    }
}

}  // namespace
