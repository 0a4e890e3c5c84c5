// The agent thread: start-up (driver discovery, the common agent library,
// the OCS and OCB sides) and then the scheduler.
#ifndef ORVEK_AGENT_AGENT_MAIN_H
#define ORVEK_AGENT_AGENT_MAIN_H

#include "common_api/common_api.h"

// The body of the agent thread. Returns after a stop request (see
// host_request_stop()), and at once when there is nothing to poll; it never
// ends the process.
void main_func();

// Appends to `drivers` each legacy driver whose directory opens.
void find_loaded_drivers();
// Appends to `drivers` each native driver that answers its management
// signature (olkn, then varnen).
void find_loaded_native_drivers();

// The OCS side: lists the OCSD cards, settles their sensor sources and adds
// the OCS job. 0, -19 (no usable device) or -12 (no memory).
int ocs_init(COMMON_AGENT_HANDLE cah);
// The OCB side: lists the OCBB cards, brings each up and adds one job per
// card that came up.
void ocb_init(COMMON_AGENT_HANDLE cah);

#endif
