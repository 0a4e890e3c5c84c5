// Ethtool request lists against a legacy driver's per-interface device file.
#include "agent/ethtool_lists.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host.h"
#include "platform/host_guards.h"

static_assert(sizeof(struct ethtool_drvinfo) == 196);
static_assert(offsetof(struct ethtool_drvinfo, driver) == 4);
static_assert(offsetof(struct ethtool_drvinfo, bus_info) == 100);
static_assert(offsetof(struct ethtool_drvinfo, regdump_len) == 192);
static_assert(sizeof(struct ethtool_regs) == 12, "the dump follows a 12-byte head");
static_assert(offsetof(struct ethtool_regs, data) == 12);

int ethtool_ioctl(int fd, struct ifreq *ifreq, union ethtools e, uint32_t cmd) {
    memcpy(e.raw, &cmd, sizeof cmd);  // every ethtool record starts with its command
    ifreq->ifr_data = static_cast<char *>(e.raw);
    return host_ioctl(fd, SIOCETHTOOL, ifreq);
}

int get_eth_drv_info(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *, int) {
    memset(&ii->dinfo, 0, sizeof ii->dinfo);
    union ethtools e;
    e.drvinfo = &ii->dinfo;
    return ethtool_ioctl(fd, ifreq, e, ETHTOOL_GDRVINFO);
}

int get_regs(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *, int) {
    uint32_t len = ii->dinfo.regdump_len;
    // The length comes from the driver; a corrupt one must not size the
    // allocation.
    if (len > MAX_REGDUMP_LEN) return -1;
    auto *regs = static_cast<struct ethtool_regs *>(calloc(1, sizeof(struct ethtool_regs) + len));
    if (regs == nullptr) return -1;
    regs->len = len;
    union ethtools e;
    e.regs = regs;
    if (ethtool_ioctl(fd, ifreq, e, ETHTOOL_GREGS) < 0) {
        free(regs);
        return -1;
    }
    // The driver reports how much it wrote; never more than the buffer holds,
    // so readers can index by regs->len.
    if (regs->len > len) regs->len = len;
    free(ii->regs);
    ii->regs = regs;
    return 0;
}

int do_ioctl_list(struct ioctl_info *ii, const struct ioctl_list *il, void *di, const char *ifname,
                  int port, bool not_first) {
    memset(ii, 0, sizeof *ii);
    struct ifreq ifr;
    // The name stays empty: the opened device file already selects the
    // interface.
    memset(&ifr, 0, sizeof ifr);

    HostFd fd(host_open(ifname, O_RDWR));
    if (!fd.valid()) return -1;

    for (const struct ioctl_list *row = il; row->func != nullptr; ++row) {
        if (not_first && row->once_only) continue;
        int err = row->func(ii, fd.get(), &ifr, di, port);
        if (err < 0) {
            host_log("%s failed: %s (%d)\n", ifname, row->name, err);
            return err;
        }
    }
    return 0;
}

int get_drv_info_ioctl_data(struct ioctl_info *ii, const char *ifname) {
    static const struct ioctl_list ioctls[] = {
        {get_eth_drv_info, "get_eth_drv_info", false},
        {nullptr, nullptr, false},
    };
    return do_ioctl_list(ii, ioctls, nullptr, ifname, 0, false);
}

int get_regs_ioctl_data(struct ioctl_info *ii, const char *ifname) {
    static const struct ioctl_list ioctls[] = {
        {get_eth_drv_info, "get_eth_drv_info", false},
        {get_regs, "get_regs", false},
        {nullptr, nullptr, false},
    };
    return do_ioctl_list(ii, ioctls, nullptr, ifname, 0, false);
}

void free_ioctl_mem(struct ioctl_info *ii) {
    free(ii->strs);
    ii->strs = nullptr;
    free(ii->stats);
    ii->stats = nullptr;
    free(ii->regs);
    ii->regs = nullptr;
}
