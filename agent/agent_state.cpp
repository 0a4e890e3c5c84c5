#include "agent/agent_state.h"

#include <stdlib.h>

#include "agent/device_identification.h"
#include "agent/ocb_card.h"
#include "agent/ocs_sensor.h"
#include "agent/poll_scheduler.h"

const struct driver_info *drivers[MAX_LOADED_DRIVERS] = {};
int ndrivers = 0;

struct ocs_dev_info *ocs_devs = nullptr;
int ocs_dev_count = 0;

struct ocb_dev_info *ocb_devs = nullptr;
int ocb_dev_count = 0;

COMMON_AGENT_HANDLE agent_handle = nullptr;

void release_agent_state() {
    // A record without a driver owns nothing: the claim search releases the
    // paths and the address text of every function it gives up on.
    for (int i = 0; i < ocs_dev_count; ++i) {
        struct dev_info *dev = &ocs_devs[i].dev;
        if (dev->drv == nullptr) continue;
        clean_dev_info(dev);
        free(dev->devaddr);
        dev->devaddr = nullptr;
    }
    free(ocs_devs);
    ocs_devs = nullptr;
    ocs_dev_count = 0;

    for (int i = 0; i < ocb_dev_count; ++i) release_ocb_dev_info(&ocb_devs[i]);
    free(ocb_devs);
    ocb_devs = nullptr;
    ocb_dev_count = 0;

    clear_poll_entries();

    for (auto &slot : drivers) slot = nullptr;
    ndrivers = 0;
}
