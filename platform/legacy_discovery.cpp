// Finding the device node of a legacy driver that offers the private request.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/legacy_ioctl.h"
#include "platform/legacy_request.h"
#include "platform/pci_helpers.h"
#include "platform/phys_mem.h"

namespace {

constexpr const char *kNodePrefix = "/dev/char/vmkdriver/vmnic";
constexpr int kNodes = 32;

// Only these drivers carry the private request; the name must match exactly.
bool is_legacy_driver(const ethtool_drvinfo &info) {
    const size_t len = strnlen(info.driver, sizeof info.driver);
    return (len == 5 && memcmp(info.driver, "varne", 5) == 0) ||
           (len == 3 && memcmp(info.driver, "olk", 3) == 0);
}

bool get_driver_info(int fd, ethtool_drvinfo *info) {
    memset(info, 0, sizeof *info);
    info->cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_data = reinterpret_cast<char *>(info);
    return host_ioctl(fd, SIOCETHTOOL, &ifr) >= 0;
}

}  // namespace

namespace legacy {

BOOLEAN find_loaded_driver() {
    MallocPtr<varne_orvekcim_ioctl_req> probe(
        static_cast<varne_orvekcim_ioctl_req *>(calloc(1, sizeof(varne_orvekcim_ioctl_req))));
    if (!probe) return FALSE;

    for (int i = 0; i < kNodes; ++i) {
        char path[LEGACY_DEV_PATH_SIZE];
        snprintf(path, sizeof path, "%s%d", kNodePrefix, i);
        HostFd node(host_open(path, O_RDWR));
        if (!node.valid()) continue;

        // Fresh records for every node, so that nothing a previous node
        // answered is taken for this one's answer.
        ethtool_drvinfo info;
        if (!get_driver_info(node.get(), &info)) {
            host_log("Cannot get driver information for %s", path);
            continue;
        }
        if (!is_legacy_driver(info)) continue;

        memset(probe.get(), 0, sizeof *probe);
        probe->cmd = ORVEKCIM_CMD_GET_SMBIOS_EP;
        if (send_private_request(node.get(), probe.get()) < 0) continue;

        memcpy(dev_path, path, sizeof dev_path);
        return TRUE;
    }
    return FALSE;
}

}  // namespace legacy

QRX_STATUS GetDevicesList() { return 0; }
