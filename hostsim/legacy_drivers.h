// The legacy drivers "varne" and "olk" of the simulated host.
//
// A legacy driver shows itself to the agent in three ways, all built here from
// the host's scenario: its procfs tree under "/proc/driver/<name>" (one
// "info" directory per PCI function it serves, with sensor, port and function
// files), one character device "/dev/char/vmkdriver/vmnic<N>" per interface
// that answers ethtool, MII and the driver's private requests, and the
// interfaces it lists in "esxcli network nic list". Another maker's card with
// an interface gets a device node too, which answers only the driver
// information request with its own driver's name.
//
// install_legacy_drivers() hooks all of it into a Host: the tree is written
// under the host's root at once and rewritten whenever the host changes
// (time, cards, drivers, faults), and the host's ioctl and command handlers
// are set. The installation lives as long as the Host.
#ifndef ORVEK_HOSTSIM_LEGACY_DRIVERS_H
#define ORVEK_HOSTSIM_LEGACY_DRIVERS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/host_model.h"

namespace hostsim {

// What a legacy driver has that the scenario does not describe: the size of
// its ethtool register dump and where the dump keeps the status register and
// the traffic counters (as numbers of 32-bit words).
struct LegacyDriverModel {
    const char *name;
    uint32_t regdump_words;
    uint32_t status;  // word 1: bit 0 full duplex, bit 1 link up, bits 2-3 the port
    uint32_t gprc, mprc, bprc, gptc, mptc, bptc;
};

// The model of a legacy driver by name; null for any other driver.
const LegacyDriverModel *legacy_driver_model(std::string_view driver);

constexpr const char *kProcDriverDir = "/proc/driver/";
constexpr const char *kDeviceNodeDir = "/dev/char/vmkdriver/";

// Fault operation names the legacy side answers to (Fault::op). Requests
// that mean the same as a native one share its name, so one fault can hit
// both driver families; narrow it with Fault::driver when that is not meant.
namespace legacy_op {
constexpr const char *kDrvInfo = "drv_info";       // ETHTOOL_GDRVINFO
constexpr const char *kRegs = "regs_set";          // ETHTOOL_GREGS
constexpr const char *kEeprom = "nvm_read";        // ETHTOOL_GEEPROM
constexpr const char *kMii = "mii";                // SIOCGMIIREG
constexpr const char *kProbe = "smbios_probe";     // private command 3
constexpr const char *kMemWrite = "mem_write";     // private command 5
constexpr const char *kMemRead = "mem_read";       // private command 6
constexpr const char *kPcieError = "pcie_error";   // private command 7
constexpr const char *kLinkStatus = "link_info";   // private command 8
constexpr const char *kFile = "file";              // a procfs file or directory
constexpr const char *kNode = "node";              // a device node
constexpr const char *kEsxcli = "esxcli";          // the NIC list command
}  // namespace legacy_op

// A card function found by its interface name.
struct InterfaceRef {
    int card = -1;
    int function = -1;
    bool found() const { return card >= 0; }
};
InterfaceRef find_interface(const Scenario &scenario, std::string_view interface);

// Whether a legacy driver serves this function now: the card's driver is
// "varne" or "olk", that driver is loaded, and the function is listed.
bool legacy_serves(Host &host, int card, int function);

// Reply bytes as a fault leaves them: Garbage overwrites them with the
// fault's data (repeated) or, without data, with noise drawn from `seed`;
// Short keeps the first `length` bytes. Other effects leave them alone.
// Returns how many of the `length` bytes the reply keeps.
size_t apply_reply_fault(const Fault &fault, uint8_t *bytes, size_t length, uint64_t seed);
void apply_reply_fault(const Fault &fault, std::vector<uint8_t> &reply, uint64_t seed);

// Hooks the legacy drivers into `host` (see above). False and an error when
// the tree cannot be written under the host's root.
bool install_legacy_drivers(Host &host, std::string &error);

}  // namespace hostsim

#endif
