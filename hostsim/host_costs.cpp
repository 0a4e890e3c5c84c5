#include "hostsim/host_costs.h"

namespace hostsim {

namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;

// A function's static: scenarios may be built during static initialisation.
const std::vector<CostKind> &kinds() {
    static const std::vector<CostKind> table = {
    // esxcli starts an interpreter and asks the host daemon: about a second.
    {"shell.run", 1000 * kMs},
    // One crossing into the kernel's management channel each.
    {"mgmt.open", 20 * kUs},
    {"mgmt.invoke", 30 * kUs},
    {"mgmt.invoke.device_list", 100 * kUs},
    {"mgmt.invoke.pci_config", 0},
    {"mgmt.invoke.port_info", 0},
    {"mgmt.invoke.link_info", 0},
    {"mgmt.invoke.pcie_error", 0},
    {"mgmt.invoke.drv_info", 0},
    {"mgmt.invoke.reg_read", 0},
    {"mgmt.invoke.regs_set", 0},
    // The NVM sits behind the adapter's flash interface.
    {"mgmt.invoke.nvm_read", 1 * kMs},
    // A page of physical memory mapped, copied through the 5 KiB envelope
    // both ways and unmapped.
    {"mgmt.invoke.mem_read", 300 * kUs},
    {"mgmt.invoke.mem_write", 300 * kUs},
    // MDIO runs at a few MHz: a register read takes tens of microseconds.
    {"mgmt.invoke.mii", 50 * kUs},
    {"mgmt.invoke.diag_test", 0},
    {"node.open", 10 * kUs},
    {"node.read", 10 * kUs},
    {"node.ioctl", 20 * kUs},
    {"node.ioctl.ETHTOOL_GDRVINFO", 0},
    {"node.ioctl.ETHTOOL_GREGS", 0},
    {"node.ioctl.ETHTOOL_GEEPROM", 1 * kMs},
    {"node.ioctl.mii", 50 * kUs},
    {"node.ioctl.private_smbios", 0},
    {"node.ioctl.private_mem_read", 0},
    {"node.ioctl.private_mem_write", 0},
    {"node.ioctl.private_pcie_error", 0},
    {"node.ioctl.private_link_status", 0},
    // procfs and sysfs files are generated on open and read.
    {"file.open", 10 * kUs},
    {"file.opendir", 10 * kUs},
    {"file.read", 10 * kUs},
    // A legacy transfer maps and copies each page it touches.
    {"mem.legacy_page", 50 * kUs},
    {"clock.read", 1 * kUs},
    // A message to the system log daemon over its socket.
    {"log.line", 20 * kUs},
    };
    return table;
}

}  // namespace

const std::vector<CostKind> &cost_kinds() { return kinds(); }

bool is_cost_kind(std::string_view name) {
    for (const CostKind &k : kinds())
        if (name == k.name) return true;
    return false;
}

HostCosts HostCosts::defaults() {
    HostCosts c;
    for (const CostKind &k : kinds())
        if (k.default_ns > 0) c.ns[k.name] = k.default_ns;
    return c;
}

HostCosts HostCosts::zero() { return HostCosts{}; }

void HostCosts::set_all(int64_t cost_ns) {
    ns.clear();
    // The families alone ("mgmt.invoke", not "mgmt.invoke.mem_read"): a
    // family's cost set after this still reaches every request of it.
    for (const CostKind &k : kinds()) {
        const std::string_view name = k.name;
        if (name.find('.') == name.rfind('.')) ns[k.name] = cost_ns;
    }
}

int64_t HostCosts::of(std::string_view kind) const {
    for (;;) {
        auto it = ns.find(kind);
        if (it != ns.end()) return it->second;
        size_t dot = kind.rfind('.');
        // "mgmt.invoke.x" falls back to "mgmt.invoke", never to "mgmt".
        if (dot == std::string_view::npos || kind.find('.') == dot) return 0;
        kind = kind.substr(0, dot);
    }
}

}  // namespace hostsim
