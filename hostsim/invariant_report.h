// The outcome of the host's invariants for one run: each rule with how often
// it was broken and the first cases, and the lost write-backs measured beside
// them. Plain data, for the view, its table and JSON (invariants.h has the
// checker).
#ifndef ORVEK_HOSTSIM_INVARIANT_REPORT_H
#define ORVEK_HOSTSIM_INVARIANT_REPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

// The rules, in the order they are reported.
enum class Invariant {
    OwnBytes,          // the agent writes only its own bytes
    RecordsInWindow,   // record bytes only inside a granted window
    WindowsClosed,     // every window the agent opened is closed
    HandlesOnce,       // every driver-management handle destroyed once, none used after
    NoRequestAfterCleanup,
    WellFormedRequests,  // driver requests as the records define them
    NodeModes,         // device nodes used with the mode the legacy interface fixes
    ReadOnlyFiles,     // procfs files and PCI headers never written
};
constexpr size_t kInvariantCount = 8;
const char *invariant_name(Invariant rule);  // a phrase for the table
const char *invariant_key(Invariant rule);   // a JSON key: "own_bytes"

struct InvariantResult {
    Invariant rule = Invariant::OwnBytes;
    uint64_t violations = 0;
    std::vector<std::string> examples;  // the first few, with host time
};

struct InvariantReport {
    std::array<InvariantResult, kInvariantCount> results{};
    uint64_t lost_writebacks = 0;  // bytes put back over another writer's change
    uint64_t lost_writeback_pages = 0;  // page writes that put back at least one
    bool ok() const;
    // One line per rule ("ok" or the count and the examples), then the
    // lost write-backs.
    std::string text() const;
};

}  // namespace hostsim

#endif
