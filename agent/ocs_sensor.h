// Thermal sensors of the OCSD option cards: choosing each card's sensor
// source at start-up, reading the sources, and the periodic OCS job.
#ifndef ORVEK_AGENT_OCS_SENSOR_H
#define ORVEK_AGENT_OCS_SENSOR_H

#include <net/if.h>
#include <stddef.h>

#include "agent/device_identification.h"
#include "agent/driver_tables.h"
#include "agent/poll_scheduler.h"
#include "common_api/common_api.h"

// One OCSD option card. Zero when created; `values` keeps the last readings
// from one poll to the next.
struct ocs_dev_info {
    struct dev_info dev;
    THERMAL_SENSOR_DATA values;
};

// Settles the claiming driver, the function, the sensor mask and the OcId of
// one card into a zero record; drv stays null when no driver claims it.
void find_sensor_driver(struct dev_info *di, const OPTION_CARD *oc);

// Legacy sensor files.
int probe_varne_sensors(struct dev_info *di);  // the sensor mask, or -2
int get_varne_sensors(struct dev_info *di, THERMAL_SENSOR_DATA *sdp, int mask);  // always 0
bool check_sensor(int snum, char *path, size_t *slen, size_t *remain);
void get_sensor(UINT8 *data, char *path, size_t len, size_t remain, const char *sstr);

// PHY sensor: native driver's port information, or MII registers.
int probe_phy_sensor(struct dev_info *di);  // 1, -1 or -19
int get_phy_sensors(struct dev_info *di, THERMAL_SENSOR_DATA *sdp, int mask);  // 0 or -1
int get_phy_sensor_native(struct dev_info *di, int *temp, int *thresh, int *warn);
int get_phy_sensor(struct dev_info *di, int *temp, int *thresh, int *warn);
int get_phy_value(int fd, struct ifreq *ifr, int phy_id, int reg_num, int *value);
// Bits 8 to 15 of a PHY temperature register as a signed 8-bit number.
int convert_phy_sensor(int temp);

// The OCS job: reads every claimed card and writes it into the OCSD, then
// moves the entry's due time forward by whole periods past the present.
void ocs_poll(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *v);

#endif
