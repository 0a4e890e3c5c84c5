// Small fakes for the platform tests: native drivers registered with the
// driver-management stand-in, and a bound host with a temporary root, device
// nodes answering ethtool and private requests, canned command output and a
// log capture.
#ifndef ORVEK_TESTS_PLATFORM_FIXTURE_H
#define ORVEK_TESTS_PLATFORM_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/indrv_records.h"
#include "support/virtual_host.h"

namespace platform_test {

// One request a fake native driver received.
struct NativeCall {
    vmk_uint64 callback;
    UINT32 cmd;
    vmk_uint64 device;
    size_t recordSize;
    UINT64 addr;  // memory-buffer requests: the page address
};

// A native driver behind one signature. It answers callbacks 16 to 19 on the
// record in place from the state below.
class FakeNativeDriver {
public:
    explicit FakeNativeDriver(std::string signature);
    ~FakeNativeDriver();
    FakeNativeDriver(const FakeNativeDriver &) = delete;
    FakeNativeDriver &operator=(const FakeNativeDriver &) = delete;

    // Adds a device to the list; returns its handle.
    vmk_uint64 add_device(UINT8 bus, UINT8 device, UINT8 function, vmk_uint64 handle);

    std::vector<indrv_DrvDevice> devices;
    int devCountOverride = -1;  // >= 0: reported instead of devices.size()

    // Applied to every reply after the command ran.
    int invokeResult = 0;   // nonzero: the callback reports a failure
    int32_t status = 0;     // the reply's status
    vmk_uint64 faultCallback = 0;  // nonzero: the two above apply to this callback only

    // Per-device data.
    std::map<vmk_uint64, std::array<UINT8, 256>> config;
    std::map<UINT32, UINT32> registers;
    UINT16 miiValue = 0;
    UINT32 linkStatus = 0;
    indrv_DrvPortInfo portInfo{};
    indrv_DrvInfo drvInfo{};
    indrv_DrvPcieErrorInfo pcieErrors{};
    std::vector<UINT8> eeprom;
    std::vector<UINT8> regsDump;
    UINT32 regsReplyLen = 0;  // len the register-set reply claims

    // Physical memory, sparse by page.
    std::map<UINT64, std::array<UINT8, 4096>> pages;
    UINT8 peek(UINT64 addr) const;
    void poke(UINT64 addr, UINT8 value);

    std::vector<NativeCall> calls;
    std::vector<UINT8> lastRecordSent;  // bytes of the last record as received

    size_t count(vmk_uint64 callback, UINT32 cmd) const;

private:
    static int dispatch(void *ctx, vmk_uint64 callbackId, vmk_uint64 deviceHandle, void *record,
                        size_t recordSize);
    int answer(vmk_uint64 callbackId, vmk_uint64 deviceHandle, void *record, size_t recordSize);

    std::string signature_;
};

// A legacy interface node: what its driver answers.
struct LegacyNode {
    std::string driver;           // ethtool driver name
    bool driverInfoFails = false;
    bool privateFails = false;    // every private request fails
    std::vector<UINT32> privateCmds;  // private commands received
};

// The bound host: the shared virtual host on a temporary root (log lines in
// `lines`), with device nodes and commands.
class FakeHost : public test_support::VirtualHost {
public:
    FakeHost();

    std::map<std::string, LegacyNode> nodes;  // by host path
    std::map<std::string, std::string> commandOutput;
    bool commandsFail = false;
    std::vector<std::string> commands;
    int openCommands = 0;  // started and not yet closed

    // Physical memory the legacy private requests reach, sparse by byte.
    std::map<UINT64, UINT8> memory;
    size_t privateTransfers = 0;

    // A legacy node "/dev/char/vmkdriver/vmnic<i>" served by `driver`.
    LegacyNode &add_vmnic(int index, const std::string &driver);

    // Hooks of the binding.
    static int ioctl(void *ctx, int fd, const char *path, unsigned long request, void *arg);
    static FILE *command_open(void *ctx, const char *command);
    static int command_close(void *ctx, FILE *stream);

private:
    int answer_private(LegacyNode &node, void *request);
};

// Binds a FakeHost, resets the platform's process-wide state, and cleans
// everything up after each test.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    FakeHost host;
};

std::string hex(const void *data, size_t len);

}  // namespace platform_test

#endif
