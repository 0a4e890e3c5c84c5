// The legacy drivers: their models, shared helpers, and their installation
// into a Host.
#include "hostsim/legacy_drivers.h"

#include <string.h>

#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "hostsim/esxcli.h"
#include "hostsim/legacy_device_nodes.h"
#include "hostsim/legacy_procfs.h"

namespace hostsim {

namespace {

// "varne" (10-gigabit) keeps its statistics high in a long dump, "olk"
// (1-gigabit) low in a short one. Word 1 is the status register in both.
constexpr std::array<LegacyDriverModel, 2> kModels{{
    {"varne", 1139, 1, 0x3aa, 0x3ac, 0x3ab, 0x3ad, 0x3cb, 0x3cc},
    {"olk", 128, 1, 0x50, 0x52, 0x51, 0x53, 0x6c, 0x6d},
}};

uint64_t next_noise(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// What an installation keeps for the life of its Host.
struct Installation {
    explicit Installation(Host &h) : host(h), writer(h.root()) {}
    Host &host;
    TreeWriter writer;
    std::set<std::string> stale_nodes;
    TreeReads reads;
    uint64_t noise_seed = 0x6C656761637921ull;
    std::string last_error;

    bool render(std::string &error) {
        std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
        return lay_out(legacy_tree(host), error);
    }

    // An open of a path in the trees is one read: its faults count a hit
    // now, and the files show this open what the hit does.
    void opened(const std::string &path) {
        std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
        Tree tree = legacy_tree(host);
        if (!count_tree_read(host, tree, path, reads)) return;
        lay_out(std::move(tree), last_error);
        // What let this read through looks clean for it alone.
        std::erase_if(reads, [](const auto &entry) { return !entry.second.has_value(); });
    }

private:
    bool lay_out(Tree tree, std::string &error) {
        stale_nodes = apply_tree_faults(host, tree, noise_seed, reads);
        host.host_files_begin();
        bool ok = writer.sync(tree, error);
        host.host_files_end();
        return ok;
    }
};

}  // namespace

const LegacyDriverModel *legacy_driver_model(std::string_view driver) {
    for (const LegacyDriverModel &m : kModels)
        if (driver == m.name) return &m;
    return nullptr;
}

InterfaceRef find_interface(const Scenario &scenario, std::string_view interface) {
    if (interface.empty()) return {};
    for (size_t c = 0; c < scenario.cards.size(); ++c) {
        const auto &fns = scenario.cards[c].functions;
        for (size_t f = 0; f < fns.size(); ++f)
            if (fns[f].interface == interface) return {static_cast<int>(c), static_cast<int>(f)};
    }
    return {};
}

bool legacy_serves(Host &host, int card, int function) {
    std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
    const auto &cards = host.scenario().cards;
    if (card < 0 || static_cast<size_t>(card) >= cards.size()) return false;
    const Card &c = cards[static_cast<size_t>(card)];
    if (function < 0 || static_cast<size_t>(function) >= c.functions.size()) return false;
    return legacy_driver_model(c.driver) != nullptr && host.driver_loaded(c.driver) &&
           c.functions[static_cast<size_t>(function)].listed;
}

size_t apply_reply_fault(const Fault &fault, uint8_t *bytes, size_t length, uint64_t seed) {
    if (fault.effect == FaultEffect::Short) return length < fault.length ? length : fault.length;
    if (fault.effect != FaultEffect::Garbage) return length;
    if (!fault.data.empty()) {
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(fault.data[i % fault.data.size()]);
    } else {
        uint64_t state = seed;
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(next_noise(state));
    }
    return length;
}

void apply_reply_fault(const Fault &fault, std::vector<uint8_t> &reply, uint64_t seed) {
    reply.resize(apply_reply_fault(fault, reply.data(), reply.size(), seed));
}

bool install_legacy_drivers(Host &host, std::string &error) {
    auto inst = std::make_shared<Installation>(host);
    if (!inst->render(error)) return false;
    // Memory writes change nothing the drivers publish; everything else
    // (time for the counters, cards, drivers, faults) may.
    host.add_listener([inst](const HostChange &change) {
        if (change.kind == HostChange::Kind::Memory) return;
        inst->render(inst->last_error);
    });
    host.set_ioctl_handler([inst](int, const std::string &path, unsigned long request, void *arg) {
        std::lock_guard<std::recursive_mutex> lock(inst->host.state_mutex());
        NodeContext ctx{inst->host, inst->stale_nodes, inst->noise_seed};
        return answer_node_ioctl(ctx, path, request, arg);
    });
    host.set_open_handler([inst](const std::string &path, int) { inst->opened(path); });
    host.set_command_handler([inst](const std::string &command, std::string &output, int &wait_status) {
        std::lock_guard<std::recursive_mutex> lock(inst->host.state_mutex());
        return run_host_command(inst->host, command, output, wait_status, inst->noise_seed);
    });
    return true;
}

}  // namespace hostsim
