// Ethtool requests to the legacy drivers, issued from small constant lists
// of request functions run against one interface's device file.
#ifndef ORVEK_AGENT_ETHTOOL_LISTS_H
#define ORVEK_AGENT_ETHTOOL_LISTS_H

#include <net/if.h>
#include <linux/ethtool.h>
#include <stddef.h>
#include <stdint.h>

// Results of one run of an ioctl list; every run starts it zeroed.
struct ioctl_info {
    struct ethtool_cmd einfo;
    struct ethtool_drvinfo dinfo;  // driver-information reply
    struct ethtool_value linfo;
    struct ethtool_wolinfo winfo;
    struct ethtool_pauseparam pinfo;
    struct ethtool_ringparam rinfo;
    struct ethtool_value rxcsum_info;
    struct ethtool_regs *regs;  // owned: the register dump; regs->len never exceeds what was allocated
    struct ethtool_gstrings *strs;  // owned
    struct ethtool_stats *stats;    // owned
    short flags;
    uint8_t hwaddr[6];
    uint8_t perm_hwaddr[6];
    uint8_t maclla1[6];
};

// Any one ethtool record; its first 32-bit word is the command.
union ethtools {
    struct ethtool_cmd *ecmd;
    struct ethtool_drvinfo *drvinfo;
    struct ethtool_value *value;
    struct ethtool_wolinfo *wolinfo;
    struct ethtool_pauseparam *pauseparam;
    struct ethtool_ringparam *ringparam;
    struct ethtool_regs *regs;
    struct ethtool_gstrings *gstrings;
    struct ethtool_stats *stats;
    struct ethtool_perm_addr *perm_addr;
    struct ethtool_eeprom *eeprom;
    void *raw;
};

typedef int (*ioctl_func_t)(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *di, int port);

// One row of an ioctl list; a row with a null func ends the list.
struct ioctl_list {
    ioctl_func_t func;   // negative result: failure
    const char *name;    // the function's name, for messages
    const bool once_only;  // runs only until the port's first complete run
};

// Largest register dump the agent accepts from a driver. Drivers report the
// dump length themselves; a larger (corrupt) length fails the request instead
// of sizing an allocation.
constexpr uint32_t MAX_REGDUMP_LEN = 256 * 1024;

// 0, the first negative row result, or -1 when ifname does not open.
int do_ioctl_list(struct ioctl_info *ii, const struct ioctl_list *il, void *di, const char *ifname,
                  int port, bool not_first);

// The driver-information request alone.
int get_drv_info_ioctl_data(struct ioctl_info *ii, const char *ifname);
// Driver information, then the register dump sized by it.
int get_regs_ioctl_data(struct ioctl_info *ii, const char *ifname);

// Stores cmd in the record's first word and issues SIOCETHTOOL with it.
int ethtool_ioctl(int fd, struct ifreq *ifreq, union ethtools e, uint32_t cmd);

// Releases strs, stats and regs where set, and nulls them.
void free_ioctl_mem(struct ioctl_info *ii);

// List rows.
int get_eth_drv_info(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *di, int port);
int get_regs(struct ioctl_info *ii, int fd, struct ifreq *ifreq, void *di, int port);

#endif
