// Sending a legacy driver's private request.
#ifndef ORVEK_PLATFORM_LEGACY_IOCTL_H
#define ORVEK_PLATFORM_LEGACY_IOCTL_H

#include <net/if.h>
#include <string.h>

#include "platform/host.h"
#include "platform/legacy_request.h"

// Passes `request` to the driver behind `fd` with the private ioctl: a zeroed
// interface request (no interface name) whose data pointer is the request.
// The ioctl's own result is the only answer; the request carries no status.
inline int send_private_request(int fd, void *request) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_data = static_cast<char *>(request);
    return host_ioctl(fd, ORVEKCIM_PRIVATE_IOCTL, &ifr);
}

#endif
