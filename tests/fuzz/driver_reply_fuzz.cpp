// libFuzzer target for what the drivers answer: the whole agent runs on the
// simulated host of the built-in scenario (native and legacy cards, both
// regions, the management processor) for 70 s of host time, which covers its
// start-up, the boot data, one OCB refresh and a dozen thermal polls. Each
// reply a driver gives (a native driver's record, a legacy ioctl's record, an
// ethtool register dump or EEPROM read, a private request's data) first comes
// from the simulated driver and is then changed as the input says: kept,
// failed, or overwritten in part, always within the record the agent handed
// over (a memory read's bytes stay the memory's; it may fail). Whatever comes
// back, the agent must not crash, trip a sanitizer, end the process or hang,
// must stop when asked, and must keep the host's invariants.
//
// Input: a list of changes, each naming the reply it applies to by its number
// in the run (16 bits, modulo kReplies), then
// a kind byte: 0 fail; 1 an offset (16 bits, modulo the record's size), a
// length byte and the bytes to write there; 2 an offset and a 32-bit value
// from a small table of edge values (lengths and counts). Every other reply
// is kept; the empty input is the unchanged run.
#include <dlfcn.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent/agent_main.h"
#include "agent_run.h"
#include "fuzz_host.h"
#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"
#include "platform/host.h"
#include "platform/indrv_records.h"
#include "platform/legacy_request.h"
#include "platform/mgmt_signatures.h"
#include "standin/vmkmgmt/vmkmgmt.h"

namespace {

constexpr int64_t kRunNs = 70 * hostsim::kNsPerSecond;
constexpr int64_t kWallLimitMs = 20000;  // far beyond a run's real time: a hang
constexpr uint32_t kReplies = 512;  // a run gives some 400

// The changes an input asks for, by the number of the reply they apply to.
struct Change {
    uint8_t kind = 0;
    uint16_t offset = 0;
    std::string_view bytes;
    uint32_t value = 0;
};
std::map<uint32_t, Change> g_changes;
uint32_t g_replies = 0;  // replies given so far in this run
bool g_running = false;

void read_changes(fuzz::Reader &in) {
    static const uint32_t kEdges[] = {0,          1,          2,          7,
                                      0xFF,       0x100,      0xFFFF,     0x10000,
                                      0x1000,     0x1001,     0x7FFFFFFF, 0x80000000u,
                                      0xFFFFFFFFu, 0xFFFFFFFEu, 4095,      256};
    g_changes.clear();
    while (in.left() > 0) {
        const uint32_t reply = in.u16() % kReplies;
        Change c;
        c.kind = in.u8() % 3;
        if (c.kind != 0) c.offset = in.u16();
        if (c.kind == 1) c.bytes = in.chunk();
        if (c.kind == 2) c.value = kEdges[in.u8() % (sizeof kEdges / sizeof kEdges[0])];
        g_changes[reply] = c;
    }
}

enum class Step { Keep, Fail, Changed };

// Changes `size` bytes of the next reply at `rec` as the input says. A
// memory read may fail but its bytes stay the memory's: the regions are the
// region target's input, and the host judges the agent's writes against
// what memory truly holds.
Step apply_step(uint8_t *rec, size_t size, bool memory = false) {
    if (!g_running) return Step::Keep;
    auto it = g_changes.find(g_replies++);
    if (it == g_changes.end()) return Step::Keep;
    const Change &c = it->second;
    if (memory && c.kind != 0) return Step::Keep;
    switch (c.kind) {
    case 0:
        return Step::Fail;
    case 1: {
        if (size == 0) return Step::Keep;
        const size_t off = c.offset % size;
        const size_t n = std::min(c.bytes.size(), size - off);
        if (n != 0) memcpy(rec + off, c.bytes.data(), n);
        return Step::Changed;
    }
    default:
        if (size < sizeof c.value) return Step::Keep;
        memcpy(rec + c.offset % (size - 3), &c.value, sizeof c.value);
        return Step::Changed;
    }
}

// --- native drivers: each registered callback answers first, then the step.

struct NativeDriver {
    vmk_StandinKernelCallback callback = nullptr;
    void *ctx = nullptr;
};
std::map<std::string, NativeDriver> g_native;

int changed_native_reply(void *ctx, vmk_uint64 callbackId, vmk_uint64 deviceHandle, void *record,
                         size_t recordSize) {
    const NativeDriver &d = *static_cast<const NativeDriver *>(ctx);
    const int result = d.callback(d.ctx, callbackId, deviceHandle, record, recordSize);
    if (result != 0) return result;
    uint32_t cmd = 0;
    if (recordSize >= sizeof cmd) memcpy(&cmd, record, sizeof cmd);
    const bool memory = callbackId == INDRV_CB_ACCESS_5KB && cmd == INDRV_CMD_READ_MEM_BUF;
    return apply_step(static_cast<uint8_t *>(record), recordSize, memory) == Step::Fail ? 1 : 0;
}

}  // namespace

// The host registers its native drivers through here, so every reply passes
// the step above; the stand-in's own registration does the rest.
extern "C" int vmk_StandinRegisterApi(const vmk_MgmtApiSignature *signature, vmk_StandinKernelCallback callback,
                                      void *ctx) {
    using Register = int (*)(const vmk_MgmtApiSignature *, vmk_StandinKernelCallback, void *);
    static auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "vmk_StandinRegisterApi"));
    if (real == nullptr) abort();
    NativeDriver &d = g_native[std::string(signature->name.string, strnlen(signature->name.string,
                                                                           sizeof signature->name.string))];
    d.callback = callback;
    d.ctx = ctx;
    return real(signature, changed_native_reply, &d);
}

extern "C" int vmk_StandinRegisterDriver(const char *signatureName, vmk_StandinKernelCallback callback,
                                         void *ctx) {
    using Register = int (*)(const char *, vmk_StandinKernelCallback, void *);
    static auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "vmk_StandinRegisterDriver"));
    if (real == nullptr) abort();
    NativeDriver &d = g_native[signatureName];
    d.callback = callback;
    d.ctx = ctx;
    return real(signatureName, changed_native_reply, &d);
}

namespace {

// --- legacy ioctls: the record each request hands the driver, and its size.

struct Record {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    bool changeable = false;  // a write to memory carries nothing back
    bool memory = false;      // a memory read
};

Record record_of(unsigned long request, void *arg) {
    auto *ifr = static_cast<ifreq *>(arg);
    Record r;
    if (request == SIOCETHTOOL) {
        r.bytes = reinterpret_cast<uint8_t *>(ifr->ifr_data);
        uint32_t cmd;
        memcpy(&cmd, r.bytes, sizeof cmd);
        if (cmd == ETHTOOL_GDRVINFO) {
            r.size = sizeof(ethtool_drvinfo);
        } else if (cmd == ETHTOOL_GREGS) {
            r.size = sizeof(ethtool_regs) + reinterpret_cast<ethtool_regs *>(r.bytes)->len;
        } else if (cmd == ETHTOOL_GEEPROM) {
            r.size = sizeof(ethtool_eeprom) + reinterpret_cast<ethtool_eeprom *>(r.bytes)->len;
        } else {
            r.size = sizeof(ethtool_value);
        }
        r.changeable = true;
    } else if (request == ORVEKCIM_PRIVATE_IOCTL) {
        auto *req = reinterpret_cast<varne_orvekcim_ioctl_req *>(ifr->ifr_data);
        r.bytes = reinterpret_cast<uint8_t *>(req);
        r.size = sizeof *req;
        if (req->cmd == ORVEKCIM_CMD_READ_MEM) r.size += req->cmd_req.buf.len;
        if (req->cmd == ORVEKCIM_CMD_PCIE_ERROR_INFO) r.size = ORVEKCIM_PCIE_ERROR_REQ_SIZE;
        r.changeable = req->cmd != ORVEKCIM_CMD_WRITE_MEM;
        r.memory = req->cmd == ORVEKCIM_CMD_READ_MEM;
    } else if (request == SIOCGMIIREG || request == SIOCGMIIPHY) {
        r.bytes = reinterpret_cast<uint8_t *>(&ifr->ifr_ifru);
        r.size = sizeof ifr->ifr_ifru;
        r.changeable = true;
    }
    return r;
}

decltype(orvek_host_ops::ioctl) g_host_ioctl = nullptr;

int changed_ioctl(void *ctx, int fd, const char *path, unsigned long request, void *arg) {
    // Sized before the driver answers: the agent's allocation, not what the
    // driver claims.
    const Record r = record_of(request, arg);
    const int result = g_host_ioctl(ctx, fd, path, request, arg);
    if (result < 0 || !r.changeable || r.bytes == nullptr) return result;
    if (apply_step(r.bytes, r.size, r.memory) == Step::Fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

struct Run {
    std::unique_ptr<hostsim::Host> host;
    std::unique_ptr<hostsim::ManagementProcessor> mp;
};

}  // namespace

// Each input builds its host's tree afresh: in memory where the machine has it.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const hostsim::Scenario scenario = [] {
        hostsim::Scenario s = hostsim::default_scenario();
        s.events.clear();
        s.faults.clear();
        return s;
    }();
    Run run;
    std::string error;
    run.host = hostsim::Host::create(scenario, error);
    if (!run.host || !hostsim::install_legacy_drivers(*run.host, error)) {
        fprintf(stderr, "driver_reply_fuzz: %s\n", error.c_str());
        abort();
    }
    run.mp = std::make_unique<hostsim::ManagementProcessor>(*run.host);
    run.mp->start();
    run.host->set_time_limit(kRunNs);

    orvek_host_ops ops = *run.host->attach();
    g_host_ioctl = ops.ioctl;
    ops.ioctl = changed_ioctl;
    if (orvek_host_bind(&ops) != 0) abort();
    baseDriverId = -1;
    deviceHandle = INDRV_NO_DEVICE_HANDLE;

    fuzz::Reader in(data, size);
    read_changes(in);
    g_replies = 0;
    g_running = true;
    // The agent reaches the time limit, or ends by itself when the replies
    // leave it nothing to poll.
    const fuzz::AgentRun result = fuzz::run_agent_to_limit(*run.host, kWallLimitMs);
    if (result == fuzz::AgentRun::Hung) {
        fprintf(stderr, "driver_reply_fuzz: the agent did not reach the time limit or end\n");
        abort();
    }
    if (result == fuzz::AgentRun::EndedProcess) {
        fprintf(stderr, "driver_reply_fuzz: the agent ended the process (%d)\n", run.host->exit_status());
        abort();
    }
    g_running = false;

    // Whatever the drivers said, the agent wrote only its own bytes, inside
    // its windows, closed them, destroyed each handle once and asked nothing
    // malformed.
    run.host->cleanup_returned();
    const hostsim::InvariantReport report = run.host->check_invariants(true);
    if (!report.ok()) {
        fprintf(stderr, "driver_reply_fuzz: broken invariants:\n%s\n", report.text().c_str());
        abort();
    }

    run.host->detach();
    orvek_host_bind(nullptr);
    host_clear_stop();
    run.mp.reset();
    run.host.reset();
    return 0;
}
