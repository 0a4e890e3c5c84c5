// Host time that each kind of host operation takes.
//
// The agent shares the host with its guests: every request it makes costs the
// host some time, and that time passes on the host's clock while the request
// runs, so events and the management processor's work that fall due meanwhile
// happen before the request is answered. Kinds are named like the counters of
// host_stats.h ("shell.run", "mgmt.invoke.mem_read", "node.ioctl.mii"); a
// kind without a cost of its own takes its family's ("mgmt.invoke.port_info"
// takes "mgmt.invoke"). The defaults are estimates; docs/scenario.md says
// where each comes from.
#ifndef ORVEK_HOSTSIM_HOST_COSTS_H
#define ORVEK_HOSTSIM_HOST_COSTS_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

struct HostCosts {
    std::map<std::string, int64_t, std::less<>> ns;  // kind -> nanoseconds

    // The estimates of a real host; every family has one.
    static HostCosts defaults();
    // Every operation at once: host time passes only in sleeps.
    static HostCosts zero();
    // The kind's own cost, else its family's, else 0.
    int64_t of(std::string_view kind) const;
    // Every family at this cost, no request with a cost of its own.
    void set_all(int64_t cost_ns);
};

// The kinds a scenario may give a cost: the families and, for the driver
// requests and device-node requests, each request by name.
struct CostKind {
    const char *name;
    int64_t default_ns;  // 0 for a single request: its family's cost applies
};
const std::vector<CostKind> &cost_kinds();
bool is_cost_kind(std::string_view name);

}  // namespace hostsim

#endif
