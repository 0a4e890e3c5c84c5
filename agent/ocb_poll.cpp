// The OCB job: at the card's period, inside one window of the device-access
// semaphore, every port record, every function record and the device record
// with the PCI Express bus utilisation of the traffic since the last poll.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/device_identification.h"
#include "agent/ocb_card.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/legacy_ioctl.h"
#include "platform/native_channel.h"

namespace {

constexpr UINT8 kPowerResetState = 2;
constexpr long kDefaultPauseNs = 30L * 1000 * 1000;
// Polls in a row without the semaphore before that is logged.
constexpr uint16_t kSemaphoreTriesLogged = 8;

// Bits per second per lane by the Link Status register's speed code
// (2.5, 5, 8, 16, 32 and 64 GT/s); 0 for a code no link has.
int64_t lane_speed(unsigned code) {
    static const int64_t speeds[] = {0,           2500000000LL,  5000000000LL, 8000000000LL,
                                     16000000000LL, 32000000000LL, 64000000000LL};
    return code < sizeof speeds / sizeof speeds[0] ? speeds[code] : 0;
}

// The difference of a counter between two polls. A counter that went down
// was restarted (driver reload, reset) from 0.
uint64_t counter_delta(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }

// The link status word from the legacy driver's private request; negative
// errno when it cannot be had.
int legacy_link_status(const struct dev_info *di, uint16_t *status) {
    char path[256];
    interface_node_path(path, sizeof path, di->netdev_name);
    HostFd fd(host_open(path, O_RDONLY));
    if (!fd.valid()) {
        host_log("get_bus_speed: Cannot open control socket to %s\n", di->devaddr);
        return -EFAULT;
    }
    MallocPtr<varne_orvekcim_ioctl_req> req(
        static_cast<varne_orvekcim_ioctl_req *>(calloc(1, sizeof(varne_orvekcim_ioctl_req))));
    if (!req) return -ENOMEM;
    req->cmd = ORVEKCIM_CMD_LINK_STATUS;
    req->cmd_req.link_status = 0;
    // A driver that does not answer gives no speed, as a failed lookup.
    if (send_private_request(fd.get(), req.get()) < 0) return -EFAULT;
    *status = req->cmd_req.link_status;
    return 0;
}

}  // namespace

struct timespec semaphore_pause() {
    UINT32 w = GetWaitTimeForSemaphore();
    if (w == 0) return {0, kDefaultPauseNs};
    return {static_cast<time_t>(w / 1000), static_cast<long>(w % 1000) * 1000000L};
}

bool acquire_ocb_semaphore(COMMON_AGENT_HANDLE cah, int ocid) {
    struct timespec pause = semaphore_pause();
    if (AcquireOcbDeviceAccessSemaphore(cah, static_cast<UINT16>(ocid))) return true;
    if (host_sleep(&pause) != 0 && !host_stop_requested())
        host_log("acquire_ocb_semaphore: nanosleep returned error %d\n", errno);
    return AcquireOcbDeviceAccessSemaphore(cah, static_cast<UINT16>(ocid));
}

void update_port_data(struct ocb_dev_info *di, int port, const HP_OCB_LOW_PRIORITY_PORT_DATA *pd) {
    if (port < 0 || port >= OCB_MAX_PORTS) return;
    HP_OCB_LOW_PRIORITY_PORT_DATA &prev = di->port_info[port].prev;
    di->frames_received += counter_delta(pd->RxFramesReceived, prev.RxFramesReceived);
    di->bytes_received += counter_delta(pd->RxBytesReceived, prev.RxBytesReceived);
    di->frames_sent += counter_delta(pd->TxFramesSent, prev.TxFramesSent);
    di->bytes_sent += counter_delta(pd->TxBytesSent, prev.TxBytesSent);
    prev = *pd;
}

int64_t get_bus_speed(struct dev_info *di) {
    uint16_t status = 0;
    vmk_uint64 handle = 0;
    if (find_native_devaddr(di->devaddr, &handle)) {
        vmk_uint16 word = 0;
        if (GetLinkInfo(handle, baseDriverId, &word) != 0) {
            host_log("Cannot get PCI link status for %s", di->devaddr);
            return -EFAULT;
        }
        status = word;
    } else {
        int r = legacy_link_status(di, &status);
        if (r != 0) return r;
    }
    int64_t width = (status >> 4) & 0x3F;
    return width * lane_speed(status & 0xF);
}

uint8_t calc_bus_utilization(uint64_t frames, uint64_t bytes, uint64_t bps, const struct timespec *t) {
    int64_t ms = (static_cast<int64_t>(t->tv_nsec) + 500000) / 1000000 + static_cast<int64_t>(t->tv_sec) * 1000;
    // A failed speed lookup arrives as a negative number made unsigned.
    if (ms <= 0 || bps == 0 || static_cast<int64_t>(bps) < 0) return 0;
    // Each frame costs 32 bytes on the bus besides its own. q is twice the
    // percentage, so (q + 1) / 2 rounds it; in full width, as traffic sums
    // and fast links overflow 64 bits.
    using u128 = unsigned __int128;
    u128 load = (static_cast<u128>(frames) * 32 + bytes) * 1600000u;
    u128 q = load / (static_cast<u128>(bps) * static_cast<u128>(ms));
    u128 percent = (q + 1) / 2;
    return static_cast<uint8_t>(percent > 100 ? 100 : percent);
}

namespace {

// The device record from a link speed already looked up.
void fill_dev_data(HP_OCB_LOW_PRIORITY_DEVICE_DATA *lpdd, const struct ocb_dev_info *di, int64_t bps) {
    memset(lpdd, 0, sizeof *lpdd);
    lpdd->OcbRegionHdr.RegionSignature = OCB_SIGNATURE_LOPD;
    lpdd->OcbRegionHdr.Subcode = OCB_SUBCODE_LP_DEVICE;
    lpdd->DevicePowerResetState = kPowerResetState;
    uint64_t speed = static_cast<uint64_t>(bps);
    lpdd->PcieBusRxUtilization = calc_bus_utilization(di->frames_received, di->bytes_received, speed, &di->interval);
    lpdd->PcieBusTxUtilization = calc_bus_utilization(di->frames_sent, di->bytes_sent, speed, &di->interval);
}

// What one poll reads from the drivers, gathered before it asks for the
// semaphore so that the window holds only the clock read and the region
// writes. Each part keeps what its collection logged, to be said when that
// part is written, as if it had been collected there.
struct Collected {
    HP_OCB_LOW_PRIORITY_PORT_DATA ports[OCB_MAX_PORTS];
    int mtu[OCB_MAX_PORTS];  // as the port collection left it
    HP_OCB_LOW_PRIORITY_FUNC_DATA funcs[OCB_MAX_FUNCS];
    int64_t bps;
    host_log_hold port_log[OCB_MAX_PORTS];
    host_log_hold func_log[OCB_MAX_FUNCS];
    host_log_hold device_log;
};

void drop_collected(Collected *c) {
    for (auto &hold : c->port_log) host_log_drop_held(&hold);
    for (auto &hold : c->func_log) host_log_drop_held(&hold);
    host_log_drop_held(&c->device_log);
}

// Collects without changing the card's record: a poll that does not get the
// window leaves it as it was.
void collect(Collected *c, struct ocb_dev_info *di) {
    drop_collected(c);
    int ports = ocb_port_count(di);
    for (int p = 0; p < ports; ++p) {
        const int mtu = di->port_info[p].mtu;
        host_log_hold_set(&c->port_log[p]);
        get_port_data(di, p, &c->ports[p]);
        host_log_hold_set(nullptr);
        c->mtu[p] = di->port_info[p].mtu;
        di->port_info[p].mtu = mtu;
    }
    int funcs = ocb_func_count(di);
    for (int f = 0; f < funcs; ++f) {
        host_log_hold_set(&c->func_log[f]);
        get_func_data(&c->funcs[f], f, di);
        host_log_hold_set(nullptr);
    }
    host_log_hold_set(&c->device_log);
    c->bps = get_bus_speed(&di->dev);
    host_log_hold_set(nullptr);
}

// Two attempts at the window with one pause between, collecting before
// each, as the data must be as fresh as the attempt that gets the window.
bool collect_and_acquire(Collected *c, COMMON_AGENT_HANDLE cah, struct ocb_dev_info *di) {
    struct timespec pause = semaphore_pause();
    const UINT16 ocid = static_cast<UINT16>(di->dev.ocid);
    collect(c, di);
    if (AcquireOcbDeviceAccessSemaphore(cah, ocid)) return true;
    if (host_sleep(&pause) != 0 && !host_stop_requested())
        host_log("acquire_ocb_semaphore: nanosleep returned error %d\n", errno);
    collect(c, di);
    return AcquireOcbDeviceAccessSemaphore(cah, ocid);
}

}  // namespace

void get_dev_data(HP_OCB_LOW_PRIORITY_DEVICE_DATA *lpdd, struct ocb_dev_info *di) {
    fill_dev_data(lpdd, di, get_bus_speed(&di->dev));
}

void ocb_poll(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *arg) {
    auto *di = static_cast<struct ocb_dev_info *>(arg);
    // First, so that a poll that gives up still moves on by one period.
    time_incr(&pe->next_time, &pe->interval);

    Collected c;
    memset(static_cast<void *>(&c), 0, sizeof c);
    if (!collect_and_acquire(&c, cah, di)) {
        drop_collected(&c);
        if (++di->sem_tries > kSemaphoreTriesLogged) {
            host_log("Failed to get semaphore, fail poll\n");
            di->sem_tries = 0;
        }
        return;
    }
    di->sem_tries = 0;
    di->frames_received = di->bytes_received = di->frames_sent = di->bytes_sent = 0;

    if (host_clock_realtime(&pe->time_now) != 0) host_log("ocb_poll: clock_gettime failed with code: %d\n", errno);
    di->interval = time_diff(&pe->time_now, &di->last_time);
    di->last_time = pe->time_now;

    // All ports, then all functions, then the device: the library places the
    // function records after the port records.
    int ports = ocb_port_count(di);
    for (int p = 0; p < ports; ++p) {
        host_log_send_held(&c.port_log[p]);
        di->port_info[p].mtu = c.mtu[p];
        if (!WriteOcbLowPriorityPort(cah, di->dev.ocid, &c.ports[p]))
            host_log("WriteOcbLowPriorityPort failed ocid=%d, port=%d\n", di->dev.ocid, p);
        update_port_data(di, p, &c.ports[p]);
    }
    int funcs = ocb_func_count(di);
    for (int f = 0; f < funcs; ++f) {
        host_log_send_held(&c.func_log[f]);
        if (!WriteOcbLowPriorityFunc(cah, di->dev.ocid, &c.funcs[f]))
            host_log("WriteOcbLowPriorityFunc failed, ocid=%d, func=%d\n", di->dev.ocid, f);
    }
    host_log_send_held(&c.device_log);
    HP_OCB_LOW_PRIORITY_DEVICE_DATA device;
    fill_dev_data(&device, di, c.bps);
    if (!WriteOcbLowPriorityDevice(cah, di->dev.ocid, &device))
        host_log("WriteOcbLowPriorityDevice failed, ocid=%d\n", di->dev.ocid);

    ReleaseOcbDeviceAccessSemaphore(cah, di->dev.ocid);
    drop_collected(&c);
}
