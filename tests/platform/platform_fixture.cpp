#include "platform_fixture.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/legacy_request.h"
#include "platform/mgmt_signatures.h"
#include "platform/phys_mem.h"
#include "standin/vmkmgmt/vmkmgmt.h"

namespace platform_test {

namespace {

// Copies through memcpy so values can be read at any offset, such as a UINT64 at byte 4, without a
// misaligned or type-punned load. The caller must make sure offset plus sizeof(T) lies inside the
// buffer.
template <typename T>
T read_at(const UINT8 *p, size_t offset) {
    T v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

}  // namespace

// Each byte becomes two lowercase digits, high nibble first, with single spaces between bytes. For
// example {0x0A, 0xFF} gives "0a ff", and len 0 gives an empty string.
std::string hex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const UINT8 *>(data);
    for (size_t i = 0; i < len; ++i) {
        if (i) out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// ---- native driver ----

FakeNativeDriver::FakeNativeDriver(std::string signature) : signature_(std::move(signature)) {
    // Registers with this as the context that dispatch casts back. The destructor unregisters the
    // same signature, and copying is deleted so only one object owns the registration.
    EXPECT_EQ(vmk_StandinRegisterDriver(signature_.c_str(), dispatch, this), 0);
}

FakeNativeDriver::~FakeNativeDriver() { vmk_StandinUnregisterDriver(signature_.c_str()); }

vmk_uint64 FakeNativeDriver::add_device(UINT8 bus, UINT8 device, UINT8 function, vmk_uint64 handle) {
    indrv_DrvDevice d{};
    d.bus = bus;
    // Keeps the low 5 bits of device and the low 3 bits of function, so device 0x25 is stored as
    // 0x05.
    d.device = device & 0x1F;
    d.function = function & 0x07;
    d.handle = handle;
    devices.push_back(d);
    return handle;
}

UINT8 FakeNativeDriver::peek(UINT64 addr) const {
    // Pages are keyed by their 4096-aligned base, so address 0x1234 reads byte 0x234 of page
    // 0x1000. A missing page reads as 0 and is not created.
    auto it = pages.find(addr & ~UINT64{4095});
    return it == pages.end() ? 0 : it->second[addr & 4095];
}

void FakeNativeDriver::poke(UINT64 addr, UINT8 value) {
    // operator[] creates a missing page value-initialized, that is all zeros, before the one byte
    // is set.
    auto &page = pages[addr & ~UINT64{4095}];
    page[addr & 4095] = value;
}

// Only calls that match both the callback id and the command word taken from the record's first
// four bytes are counted.
size_t FakeNativeDriver::count(vmk_uint64 callback, UINT32 cmd) const {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const NativeCall &c) {
        return c.callback == callback && c.cmd == cmd;
    }));
}

int FakeNativeDriver::dispatch(void *ctx, vmk_uint64 callbackId, vmk_uint64 deviceHandle, void *record,
                               size_t recordSize) {
    return static_cast<FakeNativeDriver *>(ctx)->answer(callbackId, deviceHandle, record, recordSize);
}

int FakeNativeDriver::answer(vmk_uint64 callbackId, vmk_uint64 deviceHandle, void *record,
                             size_t recordSize) {
    auto *bytes = static_cast<UINT8 *>(record);
    lastRecordSent.assign(bytes, bytes + recordSize);
    // addr stays 0 unless a memory-buffer command sets it below.
    NativeCall call{callbackId, read_at<UINT32>(bytes, 0), deviceHandle, recordSize, 0};
    // A faultCallback of 0 applies invokeResult and status to every callback. A nonzero value
    // limits them to that one callback id, and all other callbacks get 0 and 0. The reply data
    // below is filled in either way, except for memory buffers.
    const bool faulted = faultCallback == 0 || faultCallback == callbackId;
    const int result = faulted ? invokeResult : 0;
    const int32_t replyStatus = faulted ? status : 0;

    switch (callbackId) {
        case INDRV_CB_ACCESS_100B: {
            // The record size must match the envelope type each callback id implies.
            EXPECT_EQ(recordSize, sizeof(indrv_Data100Bytes));
            auto *env = static_cast<indrv_Data100Bytes *>(record);
            if (env->cmd == INDRV_CMD_GET_LINK_INFO) env->cmdReq.linkInfo.linkStatus = linkStatus;
            if (env->cmd == INDRV_CMD_GET_MII_DATA) env->cmdReq.miiData.value = miiValue;
            if (env->cmd == INDRV_CMD_RW_REG) {
                // An unknown register address reads as 0.
                auto it = registers.find(env->cmdReq.registerAccess.address);
                env->cmdReq.registerAccess.value = it == registers.end() ? 0 : it->second;
            }
            break;
        }
        case INDRV_CB_ACCESS_500B: {
            EXPECT_EQ(recordSize, sizeof(indrv_Data500Bytes));
            auto *env = static_cast<indrv_Data500Bytes *>(record);
            if (env->cmd == INDRV_CMD_GET_PCIE_ERROR_INFO) env->cmdReq.pcieErrorInfo = pcieErrors;
            if (env->cmd == INDRV_CMD_GET_PCI_CONFIG) {
                // Config space is looked up by device handle. With no entry, the record's config
                // bytes stay as the caller sent them.
                auto it = config.find(deviceHandle);
                if (it != config.end())
                    memcpy(env->cmdReq.pciConfSpace.pciConfSpace, it->second.data(), 256);
            }
            if (env->cmd == INDRV_CMD_GET_PORT_INFO) env->cmdReq.portInfo = portInfo;
            if (env->cmd == INDRV_CMD_GET_DRV_INFO) env->cmdReq.drvInfo = drvInfo;
            break;
        }
        case INDRV_CB_ACCESS_3KB: {
            EXPECT_EQ(recordSize, sizeof(indrv_Data3Kbytes));
            auto *env = static_cast<indrv_Data3Kbytes *>(record);
            // At most INDRV_MAX_DEVICES entries are copied.
            size_t n = std::min<size_t>(devices.size(), INDRV_MAX_DEVICES);
            for (size_t i = 0; i < n; ++i) env->cmdReq.devices.devList[i] = devices[i];
            env->cmdReq.devices.devCount =
                static_cast<UINT8>(devCountOverride >= 0 ? devCountOverride : static_cast<int>(n));
            break;
        }
        case INDRV_CB_ACCESS_5KB: {
            EXPECT_EQ(recordSize, sizeof(indrv_Data5Kbytes));
            auto *env = static_cast<indrv_Data5Kbytes *>(record);
            if (env->cmd == INDRV_CMD_RW_DRV_NVM) {
                const indrv_DrvNvm &nvm = env->cmdReq.nvm;
                // Copies min(len, buffer size) bytes from eeprom starting at offset, and bytes
                // past its end read 0. With a 4-byte eeprom, offset 2 and len 4, you get two real
                // bytes, then two zeros.
                for (size_t i = 0; i < std::min<size_t>(nvm.len, INDRV_DATA_BUFFER_SIZE); ++i)
                    env->cmdReq.nvm.data[i] = nvm.offset + i < eeprom.size() ? eeprom[nvm.offset + i] : 0;
            }
            if (env->cmd == INDRV_CMD_READ_MEM_BUF || env->cmd == INDRV_CMD_WRITE_MEM_BUF) {
                call.addr = env->cmdReq.memBuf.addr;
                EXPECT_EQ(env->cmdReq.memBuf.len, 4096u);
                EXPECT_EQ(call.addr % 4096, 0u) << "page requests are page-aligned";
                // When the callback reports a failure, memory is neither read nor written. A write
                // creates the page if needed. A read of a missing page leaves the record's data as
                // sent.
                if (result == 0) {
                    if (env->cmd == INDRV_CMD_WRITE_MEM_BUF)
                        memcpy(pages[call.addr].data(), env->cmdReq.memBuf.data, 4096);
                    else if (auto it = pages.find(call.addr); it != pages.end())
                        memcpy(env->cmdReq.memBuf.data, it->second.data(), 4096);
                }
            }
            if (env->cmd == INDRV_CMD_GET_REGS_SET) {
                // len comes from regsReplyLen rather than from the bytes copied, so a test can
                // make the reply claim more or less than it carries.
                memcpy(env->cmdReq.regsSet.data, regsDump.data(),
                       std::min<size_t>(regsDump.size(), INDRV_DATA_BUFFER_SIZE));
                env->cmdReq.regsSet.len = regsReplyLen;
            }
            break;
        }
        default:
            // An unexpected callback fails the test but is still logged and still gets the status
            // written.
            ADD_FAILURE() << "unexpected callback " << callbackId;
    }
    calls.push_back(call);
    // The status goes into the last four bytes of the record after the command ran, overwriting
    // whatever was there. lastRecordSent was captured before any change.
    memcpy(bytes + recordSize - sizeof replyStatus, &replyStatus, sizeof replyStatus);
    return result;
}

// ---- host ----

FakeHost::FakeHost() {
    // A failed temporary root is reported but does not stop construction.
    if (!make_root("/tmp/orvek-platform-")) ADD_FAILURE() << "mkdtemp failed";
}

LegacyNode &FakeHost::add_vmnic(int index, const std::string &driver) {
    // Creates an empty file under the root and a node keyed by the same path. Calling again with
    // the same index returns the existing node with its driver replaced.
    std::string path = "/dev/char/vmkdriver/vmnic" + std::to_string(index);
    write_file(path, "");
    LegacyNode &node = nodes[path];
    node.driver = driver;
    return node;
}

int FakeHost::ioctl(void *ctx, int, const char *path, unsigned long request, void *arg) {
    auto *self = self_as<FakeHost>(ctx);
    auto it = self->nodes.find(path);
    if (it == self->nodes.end()) {
        errno = ENOTTY;
        return -1;
    }
    LegacyNode &node = it->second;
    auto *ifr = static_cast<struct ifreq *>(arg);
    if (request == SIOCETHTOOL) {
        // Only ETHTOOL_GDRVINFO is answered; other ethtool commands, or a node marked to fail,
        // give EOPNOTSUPP.
        auto *info = reinterpret_cast<ethtool_drvinfo *>(ifr->ifr_data);
        if (info->cmd != ETHTOOL_GDRVINFO || node.driverInfoFails) {
            errno = EOPNOTSUPP;
            return -1;
        }
        // A name as long as the field carries no terminator, as a driver may send it.
        memset(info->driver, 0, sizeof info->driver);
        memcpy(info->driver, node.driver.data(), std::min(node.driver.size(), sizeof info->driver));
        return 0;
    }
    if (request == ORVEKCIM_PRIVATE_IOCTL) return self->answer_private(node, ifr->ifr_data);
    // Any other request on a known node gives EINVAL.
    errno = EINVAL;
    return -1;
}

// Decodes the private request by its wire offsets: command at 0, address at
// 4, length at 12, data from 16.
int FakeHost::answer_private(LegacyNode &node, void *request) {
    auto *bytes = static_cast<UINT8 *>(request);
    const UINT32 cmd = read_at<UINT32>(bytes, 0);
    // The command is logged before the failure check, so privateCmds includes requests that
    // failed.
    node.privateCmds.push_back(cmd);
    if (node.privateFails) {
        errno = EIO;
        return -1;
    }
    if (cmd == ORVEKCIM_CMD_GET_SMBIOS_EP) {
        // Writes those four characters at offset 4 with no terminator.
        memcpy(bytes + 4, "_SM_", 4);
        return 0;
    }
    if (cmd == ORVEKCIM_CMD_READ_MEM || cmd == ORVEKCIM_CMD_WRITE_MEM) {
        const UINT64 addr = read_at<UINT64>(bytes, 4);
        const UINT32 len = read_at<UINT32>(bytes, 12);
        // Runs one byte at a time through the sparse map. Unset bytes read as 0, and len 0 touches
        // nothing but still counts as a transfer.
        for (UINT32 i = 0; i < len; ++i) {
            if (cmd == ORVEKCIM_CMD_READ_MEM) {
                auto it = memory.find(addr + i);
                bytes[16 + i] = it == memory.end() ? 0 : it->second;
            } else {
                memory[addr + i] = bytes[16 + i];
            }
        }
        ++privateTransfers;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

FILE *FakeHost::command_open(void *ctx, const char *command) {
    auto *self = self_as<FakeHost>(ctx);
    // The command is logged even when opening fails.
    self->commands.emplace_back(command);
    if (self->commandsFail) return nullptr;
    FILE *f = tmpfile();
    if (!f) return nullptr;
    auto it = self->commandOutput.find(command);
    // A command with no canned output gives an empty stream. rewind lets the reader start at the
    // beginning.
    if (it != self->commandOutput.end()) fputs(it->second.c_str(), f);
    rewind(f);
    // Counted only for streams actually returned, so each one is matched by one command_close.
    // TearDown expects the count back at 0.
    ++self->openCommands;
    return f;
}

int FakeHost::command_close(void *ctx, FILE *stream) {
    --self_as<FakeHost>(ctx)->openCommands;
    fclose(stream);
    return 0;
}

// ---- fixture ----

namespace {

void reset_platform_state() {
    // Clears the platform's process-wide globals so no driver id, device handle or node path
    // carries over between tests.
    baseDriverId = -1;
    deviceHandle = INDRV_NO_DEVICE_HANDLE;
    legacy::dev_path[0] = '\0';
}

}  // namespace

void PlatformTest::SetUp() {
    // Starts from the virtual host's ops and replaces only the three hooks this fixture fakes.
    orvek_host_ops ops = host.ops();
    ops.ioctl = FakeHost::ioctl;
    ops.command_open = FakeHost::command_open;
    ops.command_close = FakeHost::command_close;
    ASSERT_EQ(orvek_host_bind(&ops), 0);
    reset_platform_state();
    vmk_StandinResetChecks();
}

void PlatformTest::TearDown() {
    orvek_host_bind(nullptr);
    host_clear_stop();
    reset_platform_state();
    EXPECT_EQ(host.openCommands, 0) << "every command stream is closed";
    // Every request cycle, failed or not, destroys the handle it opened, once.
    vmk_StandinChecks checks{};
    // live is the number of handles opened and not destroyed, so it must be 0. Bad destroys and
    // bad invokes must also be 0.
    vmk_StandinGetChecks(&checks);
    EXPECT_EQ(checks.live, 0u) << checks.opened << " handles opened, " << checks.destroyed << " destroyed";
    EXPECT_EQ(checks.bad_destroys + checks.bad_invokes, 0u) << checks.first_problem;
}

}  // namespace platform_test
