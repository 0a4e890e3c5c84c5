// Inside of a Host: the state every part of the core shares. Not for the
// legacy drivers or the management processor, which use host_model.h.
#ifndef ORVEK_HOSTSIM_HOST_STATE_H
#define ORVEK_HOSTSIM_HOST_STATE_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/host_model.h"
#include "hostsim/host_stats.h"
#include "hostsim/invariants.h"

namespace hostsim {

// Sparse physical memory: 4096-byte pages created on first write; a page
// never written reads as zeros.
class PhysMemory {
public:
    explicit PhysMemory(uint64_t limit) : limit_(limit) {}
    bool in_range(uint64_t address, size_t length) const;
    bool read(uint64_t address, void *out, size_t length) const;
    bool write(uint64_t address, const void *data, size_t length);
    size_t pages() const { return pages_.size(); }

private:
    using Page = std::array<uint8_t, kPageSize>;
    uint64_t limit_;
    std::map<uint64_t, std::unique_ptr<Page>> pages_;
};

// The native driver behind one signature, as registered with the stand-in.
struct NativeDriverCtx {
    Host::State *state = nullptr;
    Host *host = nullptr;
    int driver_id = 0;
    std::string name;  // "olkn" / "varnen"
};

struct ScheduledEvent {
    int64_t at_ns;
    uint64_t seq;
    std::function<void()> fn;
};

struct Host::State {
    Host *host = nullptr;
    Scenario scenario;
    RegionLayout layout;
    std::string root;
    bool own_root = false;
    PhysMemory memory{0};
    std::vector<std::vector<uint8_t>> nvm;  // per card

    // clock and events
    int64_t now_ns = 0;
    uint64_t next_seq = 0;
    std::multimap<std::pair<int64_t, uint64_t>, std::function<void()>> events;
    int64_t time_limit_ns = 0;
    double speed = 0;

    // settling and waking (guarded by wait_mu, not the state mutex)
    std::mutex wait_mu;
    std::condition_variable wait_cv;
    bool at_limit = false;
    bool woken = false;
    bool exited = false;
    int exit_status = 0;
    std::function<void(int)> exit_handler;

    std::recursive_mutex state_mu;

    // log
    std::vector<LogLine> log;
    std::string log_ident;
    FILE *log_echo = nullptr;

    // faults: the fault and how many hits it still fails (-1 always)
    struct ActiveFault {
        Fault fault;
        int left;
        int skip;  // matching requests still to let through
    };
    std::vector<ActiveFault> faults;
    std::function<void(const Host::FaultQuery &, bool)> fault_observer;

    std::vector<NativeCall> native_calls;
    std::array<NativeDriverCtx, 2> drivers{};  // olkn, varnen
    bool attached = false;
    orvek_host_ops ops{};

    IoctlHandler ioctl_handler;
    CommandHandler command_handler;
    OpenHandler open_handler;
    std::map<FILE *, int> commands;  // open command streams and their wait status

    struct Watch {
        uint64_t address;
        size_t length;
        MemoryWatch fn;
    };
    std::vector<Watch> watches;
    std::vector<std::function<void(const HostChange &)>> listeners;

    // what the agent costs the host, from attach() on
    StatsTracker stats;
    // what must hold on every run, from attach() on
    InvariantChecker invariants;

    // host time owed for file activity seen through the stats, not yet passed
    int64_t cost_debt_ns = 0;
    bool charging = false;  // an advance for a cost is running its events

    AccessHook access_hook;
    uint64_t access_count = 0;
};

// Fills what a scenario leaves to the host (driver kind, MAC addresses,
// function version texts).
void complete_scenario(Scenario &scenario);

// Building blocks of Host::create.
bool build_firmware(Host::State &s, std::string &error);
std::array<uint8_t, 256> build_config_space(const Card &card, const Function &fn);
std::vector<uint8_t> build_nvm(const Card &card);
bool write_pci_files(Host &host, std::string &error);
bool write_file(const std::string &local_path, const void *data, size_t length, std::string &error);
bool make_dirs(const std::string &local_dir, std::string &error);

// Native driver entry registered with the driver-management stand-in.
int native_driver_callback(void *ctx, uint64_t callback_id, uint64_t device_handle, void *record,
                           size_t record_size);
// Registers a native driver's signature and callbacks with the stand-in.
int register_native_driver(NativeDriverCtx &ctx);
// The driver kind a driver name stands for.
DriverKind driver_kind_of(const std::string &driver);
int native_driver_id(const std::string &driver);  // 1, 2, or 0 when not native

// Host boundary table of a host.
orvek_host_ops make_host_ops(Host &host, Host::State &s);

// Little-endian stores and loads into byte buffers.
inline void put_le(uint8_t *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t get_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace hostsim

#endif
