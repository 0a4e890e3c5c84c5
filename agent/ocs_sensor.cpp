// Choosing each OCSD card's sensor source, and the periodic OCS job.
#include "agent/ocs_sensor.h"

#include <errno.h>
#include <stdlib.h>

#include "agent/agent_state.h"
#include "platform/host.h"
#include "platform/pci_helpers.h"

namespace {

constexpr int kMaxFunction = 3;

// Gives up function f of the card: its address and paths go, and the record
// owns nothing afterwards. The interface name stays: the next function's
// probe finds its own or works with this one.
void release_function(struct dev_info *di) {
    clean_dev_info(di);
    free(di->devaddr);
    di->devaddr = nullptr;
}

// Tries every present driver on the function in di->devaddr; true when one
// claims it (di->drv and di->mask then hold the claim).
bool claim_function(struct dev_info *di, const OPTION_CARD *oc) {
    for (int i = 0; i < ndrivers; ++i) {
        const struct driver_info *drv = drivers[i];
        di->drv = drv;
        if (get_dev_info(di, oc->Bus, oc->Device) != 0) continue;
        if (drv->pci_dev_ids != nullptr && !match_pci_id(drv->pci_dev_ids, di)) {
            clean_dev_info(di);
            continue;
        }
        int mask = drv->probe(di);
        if (mask > 0) {
            di->mask = mask;
            return true;
        }
        clean_dev_info(di);
    }
    return false;
}

}  // namespace

void find_sensor_driver(struct dev_info *di, const OPTION_CARD *oc) {
    for (int f = 0; f <= kMaxFunction; ++f) {
        // A port-swapped card carries its sensor on its highest function;
        // trying goes on upward from there. Only ever upward, so a device
        // that lists functions with gaps cannot send the search back.
        if (IsBitSwapEnabled(oc->Bus, oc->Device, f)) {
            int highest = FindMaxFunctionOfDevice(static_cast<UINT8>(oc->Bus), static_cast<UINT8>(oc->Device));
            if (highest > f) f = highest;
        }
        char *addr = get_devaddr_str(oc->Bus, oc->Device, f);
        if (addr == nullptr) continue;
        di->devaddr = addr;
        di->ocid = oc->OcId;
        if (claim_function(di, oc)) return;
        release_function(di);
    }
    di->drv = nullptr;
    host_log("Unclaimed device 0000:%02x:%02x\n", oc->Bus, oc->Device);
}

void ocs_poll(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *) {
    for (int i = 0; i < ocs_dev_count; ++i) {
        struct ocs_dev_info *od = &ocs_devs[i];
        if (od->dev.drv == nullptr) {
            host_log("No driver for OCS device %d", i);
            continue;
        }
        od->dev.drv->get_sensors(&od->dev, &od->values, od->dev.mask);
        WriteSosThermalInfo(cah, od->dev.ocid, &od->values);
    }

    if (host_clock_realtime(&pe->time_now) != 0) host_log("ocs_poll: clock_gettime failed with code: %d\n", errno);

    // Keep the phase: the next run is the first point on the job's grid of
    // periods that is not earlier than now; missed points are skipped.
    if (pe->interval.tv_sec <= 0 && pe->interval.tv_nsec <= 0) {
        pe->next_time = pe->time_now;  // no period: a grid would never advance
        return;
    }
    time_incr(&pe->next_time, &pe->interval);
    while (time_compare(&pe->next_time, &pe->time_now) < 0) time_incr(&pe->next_time, &pe->interval);
}
