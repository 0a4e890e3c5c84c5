// The OCB side of the agent's start-up: one record per OCBB card and one
// low-priority job per card that came up.
#include <stdlib.h>

#include "agent/agent_main.h"
#include "agent/agent_state.h"
#include "agent/ocb_card.h"
#include "agent/poll_scheduler.h"
#include "platform/host.h"

namespace {

// The region's minimum interval when it names none.
constexpr UINT8 kDefaultLowPriorityInterval = 60;

}  // namespace

void ocb_init(COMMON_AGENT_HANDLE cah) {
    OPTION_CARD *list = nullptr;
    UINT32 count = GetOcbDevices(cah, &list);
    if (count == 0) {
        host_log("No Orvek OCB devices found. Aborting.\n");
        if (list != nullptr) FreeDevices(cah, list);
        host_log("ocb_init failed, no ocb polling\n");
        ocb_dev_count = 0;
        return;
    }

    auto *devs = static_cast<struct ocb_dev_info *>(calloc(count, sizeof(struct ocb_dev_info)));
    if (devs == nullptr) {
        FreeDevices(cah, list);
        host_log("ocb_init failed, no ocb polling\n");
        ocb_dev_count = 0;
        return;
    }
    ocb_devs = devs;
    // Counted before the cards come up, so a record that start-up filled is
    // released with the others even when its card is left out.
    ocb_dev_count = static_cast<int>(count);

    for (UINT32 i = 0; i < count; ++i) {
        // A stop request during start-up brings no further card up.
        if (host_stop_requested() || poll_table_failed) break;
        if (ocb_init_one(cah, static_cast<int>(i), list)) continue;  // left out: no job
        UINT8 seconds = GetLowPriorityUpdateInterval(cah, ocb_devs[i].dev.ocid);
        if (seconds == 0) seconds = kDefaultLowPriorityInterval;
        struct timespec period{static_cast<time_t>(seconds), 0};
        add_poll_entry(ocb_poll, &period, &ocb_devs[i]);
    }
    FreeDevices(cah, list);
}
