// State of the agent thread: the drivers found present and the records of
// the option cards it serves. Touched by the agent thread only.
#ifndef ORVEK_AGENT_AGENT_STATE_H
#define ORVEK_AGENT_AGENT_STATE_H

#include "common_api/common_api.h"

struct driver_info;   // agent/driver_tables.h
struct ocs_dev_info;  // agent/ocs_sensor.h
struct ocb_dev_info;  // agent/ocb_card.h

// Three legacy rows and two native rows at most.
#define MAX_LOADED_DRIVERS 5

// The drivers found present, in discovery order: the present legacy rows in
// table order, then the native rows.
extern const struct driver_info *drivers[MAX_LOADED_DRIVERS];
extern int ndrivers;

// One record per OCSD card; the count is 0 when the OCS side is off.
extern struct ocs_dev_info *ocs_devs;
extern int ocs_dev_count;

// One record per OCBB card; the count is 0 when the OCB side is off.
extern struct ocb_dev_info *ocb_devs;
extern int ocb_dev_count;

// The agent's common agent library handle (null when the library could not
// be opened).
extern COMMON_AGENT_HANDLE agent_handle;

// Releases the card records and the job table and forgets the drivers, so a
// new agent starts from nothing. Does not close the library handle.
void release_agent_state();

#endif
