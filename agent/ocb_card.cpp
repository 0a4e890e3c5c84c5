#include "agent/ocb_card.h"

#include <stdlib.h>
#include <string.h>

#include "agent/device_identification.h"

// Card start-up is not built yet: every card is left out, so no OCB job is
// scheduled and the card's record stays as it was created (zero).
bool ocb_init_one(COMMON_AGENT_HANDLE cah, int i, OPTION_CARD *ocbd) {
    (void)cah;
    (void)i;
    (void)ocbd;
    return true;
}

// The low-priority poll is not built yet.
void ocb_poll(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *arg) {
    (void)pe;
    (void)cah;
    (void)arg;
}

void release_ocb_dev_info(struct ocb_dev_info *di) {
    if (di == nullptr) return;
    clean_dev_info(&di->dev);
    free(di->dev.devaddr);
    for (auto &port : di->port_info) free(port.port_path);
    memset(static_cast<void *>(di), 0, sizeof *di);
}
