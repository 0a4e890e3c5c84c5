// The legacy drivers' character devices "/dev/char/vmkdriver/vmnic<N>": the
// requests they answer for their interface.
//
//   SIOCETHTOOL (ifr_data -> ethtool record)
//     ETHTOOL_GDRVINFO  driver, version, fw_version, bus_info ("0000:bb:dd.f"),
//                       eedump_len, regdump_len
//     ETHTOOL_GREGS     the register dump, cut to the caller's len; word 1
//                       carries the port in bits 2-3
//     ETHTOOL_GEEPROM   EEPROM bytes [offset, offset + len), refused past the
//                       EEPROM's end
//   SIOCGMIIREG (mii_ioctl_data inside the ifreq) the PHY's registers
//   0x89F8 (ifr_data -> private request)
//     3 SMBIOS entry point, 5 / 6 physical memory write / read,
//     7 PCI Express error registers, 8 link status word
//
// Another maker's node answers ETHTOOL_GDRVINFO only. Every answer is 0, or
// -1 with errno as the ioctl would set it.
#ifndef ORVEK_HOSTSIM_LEGACY_DEVICE_NODES_H
#define ORVEK_HOSTSIM_LEGACY_DEVICE_NODES_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hostsim/host_model.h"

namespace hostsim {

// PHY address and registers of the copper PHY's temperature sensor.
constexpr uint16_t kPhySensorAddress = 0x801e;  // clause 45, port 0, device 30
constexpr uint16_t kPhyTempRegister = 0xc820;
constexpr uint16_t kPhyThreshRegister = 0xc421;
constexpr uint16_t kPhyWarnRegister = 0xc423;

// Private request of the legacy drivers.
constexpr unsigned long kPrivateRequest = 0x89F8;

struct NodeContext {
    Host &host;
    const std::set<std::string> &stale_nodes;  // nodes that answer nothing
    uint64_t &noise_seed;
};

int answer_node_ioctl(NodeContext &ctx, const std::string &path, unsigned long request, void *arg);

// The register dump a legacy driver gives for a card function.
std::vector<uint8_t> legacy_register_dump(Host &host, int card, int function);

}  // namespace hostsim

#endif
