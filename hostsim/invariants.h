// What must hold on every run of the agent, whatever the scenario, and what
// the host measures beside it.
//
// The host feeds every memory access the agent makes through a driver, every
// request that reaches a hook, and the strict checks of its drivers and of
// the driver-management stand-in into one InvariantChecker; check() judges
// the run so far and names each broken rule with the first cases found.
//
// Which bytes are the agent's own: the sensor arrays of the OCSD elements of
// its cards (cards of our vendor), and in the OCBB instance of each of its
// cards the DataAccess word and the record area from the RBAF to the end of
// the instance. Anything else, anywhere in physical memory, is not. A write
// is judged by the bytes it means to write: a legacy transfer by its whole
// range, a native page write by the bytes it changes against the page as the
// agent last read it (the rest of the page is merely put back).
//
// The agent has a grant on a card from a read of its DataAccess word that
// found 0 until it writes 0xFFFFFFFF there (its release); a record write is
// inside a window when the agent has a grant or the word is 0 as it writes.
// The processor may revoke a grant meanwhile: the agent cannot see that
// without reading again, so it is not held against it. The agent holds a
// window from a legacy read of the word alone that found 0, or from its
// first record write, until its release.
//
// A native page write that puts back a byte someone else (the management
// processor, a scenario event) changed after the agent read the page is a
// lost write-back: counted and shown, not a broken rule, since the page
// transport cannot avoid it.
#ifndef ORVEK_HOSTSIM_INVARIANTS_H
#define ORVEK_HOSTSIM_INVARIANTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/host_model.h"
#include "hostsim/invariant_report.h"

namespace hostsim {

class PhysMemory;

// One device-node open as a request saw it.
struct NodeUse {
    std::string path;
    std::string request;  // the counter name of the request ("private_mem_write")
    int access = 0;       // O_RDONLY, O_WRONLY or O_RDWR
};

class InvariantChecker {
public:
    InvariantChecker();
    ~InvariantChecker();
    InvariantChecker(const InvariantChecker &) = delete;
    InvariantChecker &operator=(const InvariantChecker &) = delete;

    // Starts afresh for an agent about to be loaded: which bytes are the
    // agent's, from the firmware's layout and the scenario's cards.
    void start(const RegionLayout &layout, const Scenario &scenario);

    // A memory read the agent made through a driver, after the bytes were
    // read; `page` for a native page request.
    void agent_read(const PhysMemory &memory, uint64_t address, size_t length, bool page, int64_t now_ns);
    // A memory write the agent asked for, before it is carried out.
    void agent_write(const PhysMemory &memory, uint64_t address, const uint8_t *data, size_t length, bool page,
                     int64_t now_ns);

    // Any request of the agent that reached the host ("native invoke",
    // "ioctl", "clock", ...).
    void request(const char *what, int64_t now_ns);
    // The provider's clean-up has returned: no request may follow.
    void cleanup_returned(int64_t now_ns);

    // A broken rule seen by a hook (a malformed driver request, a device node
    // used with the wrong mode, a write to a read-only file, a handle misused).
    void violation(Invariant rule, int64_t now_ns, const std::string &detail);
    void node_used(const NodeUse &use, int64_t now_ns);
    const std::vector<NodeUse> &node_uses() const { return node_uses_; }

    // Watches the files under `root`/proc (procfs files and PCI headers): a
    // write to one breaks a rule. The host's own rewrites are taken out by
    // draining before and after them (`count` false after).
    void watch_files(const std::string &root);
    void drain_files(bool count, int64_t now_ns);

    // The run so far; with `final`, also what must hold at the end (every
    // window closed). Handle counts come from the stand-in, given here.
    InvariantReport report(bool final, int64_t now_ns) const;

private:
    enum class Owner : uint8_t { Foreign, Sensors, Access, Records };
    struct Instance {
        bool card = false;  // one of the agent's cards
        unsigned slot = 0;
        uint64_t base = 0;
        uint64_t end = 0;
        bool granted = false;
        bool held = false;
        int64_t held_since_ns = 0;
    };
    Owner owner_of(uint64_t address, size_t *instance) const;
    std::string describe(uint64_t address) const;
    void after_write(const PhysMemory &memory, uint64_t address, const uint8_t *data, size_t length);

    RegionLayout layout_;

    std::vector<std::pair<uint64_t, uint64_t>> sensor_arrays_;  // [begin, end)
    std::vector<Instance> instances_;
    // The agent's view of each page it read natively (what a write-back of
    // that page puts back), kept current with its own writes.
    std::map<uint64_t, std::vector<uint8_t>> seen_pages_;
    std::vector<NodeUse> node_uses_;
    std::array<InvariantResult, kInvariantCount> results_{};
    uint64_t lost_writebacks_ = 0;
    uint64_t lost_writeback_pages_ = 0;
    bool cleaned_up_ = false;
    void watch_dir(const std::string &relative);
    std::string root_;
    int inotify_fd_ = -1;
    std::map<int, std::string> watched_dirs_;  // watch -> host path of the folder
};

}  // namespace hostsim

#endif
