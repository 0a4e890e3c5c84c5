// The OCS side of the agent's start-up: one record per OCSD card and the
// thermal job.
#include <stdlib.h>

#include "agent/agent_main.h"
#include "agent/agent_state.h"
#include "agent/ocs_sensor.h"
#include "agent/poll_scheduler.h"
#include "platform/host.h"

namespace {

int settle_ocs_cards(COMMON_AGENT_HANDLE cah, const OPTION_CARD *list, UINT32 count) {
    // The region asks in milliseconds; the job runs in whole seconds.
    UINT32 seconds = GetSosUpdateInterval(cah) / 1000;
    if (seconds == 0) {
        host_log("OCS poll disabled");
        return 0;
    }

    auto *devs = static_cast<struct ocs_dev_info *>(calloc(count, sizeof(struct ocs_dev_info)));
    if (devs == nullptr) return -12;

    int claimed = 0;
    for (UINT32 i = 0; i < count; ++i) {
        find_sensor_driver(&devs[i].dev, &list[i]);
        if (devs[i].dev.drv != nullptr) ++claimed;
    }
    if (claimed == 0) {
        host_log("No OCS sensors found. Aborting.\n");
        // Records without a driver own nothing.
        free(devs);
        return -19;
    }

    ocs_devs = devs;
    ocs_dev_count = static_cast<int>(count);
    struct timespec period{static_cast<time_t>(seconds), 0};
    add_poll_entry(ocs_poll, &period, nullptr);
    return 0;
}

}  // namespace

int ocs_init(COMMON_AGENT_HANDLE cah) {
    OPTION_CARD *list = nullptr;
    UINT32 count = GetSosDevices(cah, &list);
    int result;
    if (count == 0) {
        host_log("No Orvek OCS devices found. Aborting.");
        result = -19;
    } else {
        result = settle_ocs_cards(cah, list, count);
    }
    if (list != nullptr) FreeDevices(cah, list);
    if (result != 0) {
        host_log("ocs_init failed, no OCS polling");
        ocs_dev_count = 0;
    }
    return result;
}
