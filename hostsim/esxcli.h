// The host's shell, as far as the agent uses it: "esxcli network nic list",
// optionally piped through grep, as a shell would run it.
#ifndef ORVEK_HOSTSIM_ESXCLI_H
#define ORVEK_HOSTSIM_ESXCLI_H

#include <cstdint>
#include <string>

#include "hostsim/host_model.h"

namespace hostsim {

// The NIC list as the platform prints it now: a heading, a rule, then one
// line per interface in interface order, its name first and its PCI address
// ("0000:bb:dd.f") second. An interface is listed while its card's driver
// is loaded (another maker's driver always) and its function is listed.
std::string esxcli_nic_list(Host &host);

// Runs a command line: "esxcli network nic list", then any number of
// "| grep [-i] [-v] [-F] [-E] [-w] PATTERN" stages (quotes as in sh; the
// pattern is a regular expression, basic unless -E, so '.' matches any
// character). The wait status is the last stage's, as for a shell pipeline:
// grep exits 0 when it printed a line, 1 when none matched, 2 on a usage
// error; an unknown command exits 127. False only when a fault keeps the
// command from starting.
bool run_host_command(Host &host, const std::string &command, std::string &output, int &wait_status,
                      uint64_t &noise_seed);

}  // namespace hostsim

#endif
