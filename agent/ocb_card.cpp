// Bringing up one OCBB card at start-up: its driver, ports, functions and
// interface names, the port directories, the boot data written under the
// device-access semaphore, and the first port snapshot.
#include "agent/ocb_card.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/agent_state.h"
#include "agent/device_identification.h"
#include "agent/ocs_sensor.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"

namespace {

// The semaphore wait logs that it is still waiting after this many seconds.
constexpr time_t kWaitMessageSeconds = 30;

void map_function(struct ocb_dev_info *di, int func, uint32_t port) {
    if (port >= OCB_MAX_PORTS) port = static_cast<uint32_t>(func);
    di->func2port[func] = static_cast<uint16_t>(port);
    di->port_info[port].func = static_cast<uint8_t>(func);
}

// The port a native function serves, from its register set; false when the
// driver does not answer.
bool native_port_of(vmk_uint64 handle, int id, const struct register_access *ra, uint32_t *port) {
    indrv_DrvInfo info;
    memset(&info, 0, sizeof info);
    if (GetDrvInfo(handle, id, &info) != 0) return false;
    MallocPtr<indrv_DrvRegsSet> regs(static_cast<indrv_DrvRegsSet *>(calloc(1, sizeof(indrv_DrvRegsSet))));
    if (!regs) return false;
    regs->len = 10;
    if (GetRegsData(handle, id, regs.get()) != 0) return false;
    if (ra == nullptr || ra->status >= regs->len) return false;
    *port = (static_cast<uint32_t>(regs->data[ra->status]) >> ra->port_shift) & ra->port_mask;
    return true;
}

void native_map(struct ocb_dev_info *di, const OPTION_CARD *oc) {
    const struct register_access *ra = di->dev.drv != nullptr ? di->dev.drv->reg_access : nullptr;
    MallocPtr<indrv_DrvDevices> list(static_cast<indrv_DrvDevices *>(calloc(1, sizeof(indrv_DrvDevices))));
    if (!list) return;
    for (int id = INDRV_DRIVER_ID_OLKN; id <= INDRV_DRIVER_ID_VARNEN; ++id) {
        memset(list.get(), 0, sizeof *list);
        int n = GetDevicesListByDriverId(id, list.get());
        if (n <= 0) continue;
        if (n > INDRV_MAX_DEVICES) n = INDRV_MAX_DEVICES;
        for (int i = 0; i < n; ++i) {
            const indrv_DrvDevice e = list->devList[i];
            for (int f = 0; f < ocb_port_count(di); ++f) {
                if (e.bus != oc->Bus || e.device != oc->Device || e.function != f) continue;
                // The identity only when the register read fails: set first,
                // it would overwrite what an earlier function of a
                // port-swapped card said about this port.
                uint32_t port = 0;
                if (!native_port_of(e.handle, id, ra, &port)) port = static_cast<uint32_t>(f);
                map_function(di, f, port);
                FindInterfaceName(e.bus, e.device, f, di->port_info[di->func2port[f]].netdev_name);
            }
        }
    }
}

void legacy_map(struct ocb_dev_info *di, const OPTION_CARD *oc) {
    const struct register_access *ra = di->dev.drv != nullptr ? di->dev.drv->reg_access : nullptr;
    for (int f = 0; f < ocb_port_count(di); ++f) {
        MallocPtr<char> addr(get_devaddr_str(oc->Bus, oc->Device, f));
        if (!addr) continue;
        char path[256];
        int found = find_legacy_interface(addr.get(), path, sizeof path);
        if (found < 0) continue;  // keeps what the native pass gave it

        uint32_t port = 0;
        if (legacy_interface_port(path, ra, &port)) {
            map_function(di, f, port);
        } else {
            host_log("get_regs_ioctl_data failed\n");
            map_function(di, f, static_cast<uint32_t>(f));
        }
        // The interface was found either way: its name goes with the port.
        char name[sizeof di->dev.netdev_name];
        snprintf(name, sizeof name, "vmnic%d", found);
        uint16_t mapped = di->func2port[f];
        if (mapped == 0) memcpy(di->dev.netdev_name, name, sizeof name);
        memcpy(di->port_info[mapped].netdev_name, name, sizeof name);
    }
}

// Reads the clock into *t, logging a failure with the step's tag.
void read_clock(struct timespec *t, int step) {
    if (host_clock_realtime(t) != 0)
        host_log("ocb_init_one(%d): clock_gettime failed with code: %d\n", step, errno);
}

// Waits, with no limit, until the management processor grants the
// semaphore. False only when a stop request ended the wait.
bool wait_for_semaphore(COMMON_AGENT_HANDLE cah, struct ocb_dev_info *di) {
    while (!AcquireOcbDeviceAccessSemaphore(cah, di->dev.ocid)) {
        if (host_stop_requested()) return false;
        struct timespec now = di->last_time;
        read_clock(&now, 2);
        struct timespec waited = time_diff(&now, &di->last_time);
        if (waited.tv_sec > kWaitMessageSeconds) {
            host_log("Waiting for semaphore, dev %s\n", di->dev.devaddr);
            di->last_time = now;
        }
        struct timespec pause = semaphore_pause();
        if (host_sleep(&pause) != 0) {
            if (host_stop_requested()) return false;
            host_log("acquire_ocb_semaphore: nanosleep returned error %d\n", errno);
        }
    }
    return true;
}

}  // namespace

// The map gives functions 0 to ports - 1 a port each.
static_assert(OCB_MAX_PORTS <= OCB_MAX_FUNCS, "every mapped function has a func2port entry");

int ocb_port_count(const struct ocb_dev_info *di) {
    return di->num_ports < OCB_MAX_PORTS ? di->num_ports : OCB_MAX_PORTS;
}

int ocb_func_count(const struct ocb_dev_info *di) {
    int funcs = di->num_ports * di->num_funcs;
    return funcs < OCB_MAX_FUNCS ? funcs : OCB_MAX_FUNCS;
}

void get_port_func_netdev_map(struct ocb_dev_info *di, const OPTION_CARD *oc) {
    // Both passes, always: on a native host the legacy device files do not
    // answer, on a legacy host the native device lists are empty.
    native_map(di, oc);
    legacy_map(di, oc);
}

void get_port_path(struct ocb_dev_info *di, uint16_t bus, uint16_t dev, int func) {
    if (func < 0 || func >= OCB_MAX_FUNCS) return;
    uint16_t port = di->func2port[func];
    if (port >= OCB_MAX_PORTS) return;
    MallocPtr<char> addr(get_devaddr_str(bus, dev, func));
    if (!addr) return;
    char text[256];
    size_t len = sizeof text;
    if (!get_dev_path(&di->dev, addr.get(), text, &len)) return;
    auto *path = static_cast<char *>(calloc(1, len + OCB_PORT_PATH_SPARE));
    if (path == nullptr) return;
    memcpy(path, text, len);
    struct ocb_port_info &pi = di->port_info[port];
    free(pi.port_path);  // two functions mapped to one port: the last one's
    pi.port_path = path;
    pi.path_length = len;
    pi.path_remain = OCB_PORT_PATH_SPARE;
}

int get_mtu(struct ocb_port_info *pi) { return static_cast<int>(get_port_value(pi, "/mtusize")); }

bool ocb_init_one(COMMON_AGENT_HANDLE cah, int i, OPTION_CARD *ocbd) {
    struct ocb_dev_info *di = &ocb_devs[i];
    const OPTION_CARD *oc = &ocbd[i];

    find_sensor_driver(&di->dev, oc);
    if (di->dev.drv == nullptr) return true;

    if (!GetNumPorts(cah, di->dev.ocid, &di->num_ports)) {
        di->num_ports = 0;
        host_log("GetNumPorts for %s failed\n", di->dev.devaddr);
    }
    if (!GetNumFuncs(cah, di->dev.ocid, &di->num_funcs)) {
        di->num_funcs = 0;
        host_log("GetNumFuncs for %s failed\n", di->dev.devaddr);
    }
    int ports = ocb_port_count(di);

    get_port_func_netdev_map(di, oc);
    for (int p = 0; p < ports; ++p) {
        get_port_path(di, oc->Bus, oc->Device, di->port_info[p].func);
        if (di->port_info[p].port_path != nullptr) di->port_info[p].mtu = get_mtu(&di->port_info[p]);
    }

    vmk_uint64 handle = 0;
    if (find_native_device(static_cast<UINT8>(oc->Bus), static_cast<UINT8>(oc->Device), 0, &handle)) {
        HP_OCB_BOOT_DATA &bd = di->boot_data;
        // Packed fields: through locals, which keep the fields' values when
        // the device cannot be reached.
        UINT16 vendor = bd.VendorId, device = bd.DeviceId, subvendor = bd.SubVendorId,
               subdevice = bd.SubDeviceId;
        Get4PartId(oc->Bus, oc->Device, &vendor, &device, &subvendor, &subdevice);
        bd.VendorId = vendor;
        bd.DeviceId = device;
        bd.SubVendorId = subvendor;
        bd.SubDeviceId = subdevice;
    }
    get_boot_data(di);

    read_clock(&di->last_time, 1);
    if (!wait_for_semaphore(cah, di)) return true;  // stopping: the card is left out

    di->sem_tries = 0;
    BOOLEAN ok = WriteInitialOcb(cah, di->dev.ocid, &di->boot_data);
    read_clock(&di->last_time, 3);
    // The window holds only the region writes: the release comes before the
    // snapshot, with nothing between them that lets host time pass, and what
    // the release logs goes out after what the snapshot logs.
    host_log_hold release_log{};
    host_log_hold_set(&release_log);
    ReleaseOcbDeviceAccessSemaphore(cah, di->dev.ocid);
    host_log_hold_set(nullptr);
    // The base of the first poll's traffic counts; nothing is written here.
    for (int p = 0; p < ports; ++p) {
        HP_OCB_LOW_PRIORITY_PORT_DATA record;
        get_port_data(di, p, &record);
        di->port_info[p].prev = record;
    }
    host_log_send_held(&release_log);
    host_log_drop_held(&release_log);

    if (ok) return false;
    host_log("WriteInitialOCB failed with %d\n", 0);
    return true;
}

void release_ocb_dev_info(struct ocb_dev_info *di) {
    if (di == nullptr) return;
    clean_dev_info(&di->dev);
    free(di->dev.devaddr);
    for (auto &port : di->port_info) free(port.port_path);
    memset(static_cast<void *>(di), 0, sizeof *di);
}
