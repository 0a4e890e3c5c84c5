// The adapters the agent supports, with the capabilities the OCBB boot data
// reports for them.
#ifndef ORVEK_COMMON_API_DEVICE_CAPS_H
#define ORVEK_COMMON_API_DEVICE_CAPS_H

#include "common_api/qrxtypes.h"

// Adapter family.
enum OC_DEVICE_TYPE : UINT32 {
    OC_TALVERN = 1,
    OC_BROMSEL = 2,
    OC_QUENDRA = 3,
};

typedef struct OC_DEVICE_CAP {
    UINT16 DeviceId;     // PCI device ID; 0 ends the table
    UINT16 SubDeviceId;  // PCI subsystem ID; 0xFFFF matches any
    OC_DEVICE_TYPE DeviceType;
    UINT16 NumPorts;  // ports of the card
    UINT16 NumFuncs;  // PCI functions per port
    UINT16 NumMaxVf;
    UINT16 NumMaxVmqPerPort;
    UINT16 NumMaxVmqPerPf;
    UINT16 NumNqVmq;
} OC_DEVICE_CAP;

#define OC_DEVICE_CAP_ROWS 13  // 12 devices and the all-zero terminator

// For each device ID the rows for specific subsystems stand before the
// wildcard row that catches the rest.
extern const OC_DEVICE_CAP g_DeviceCapabilityList[OC_DEVICE_CAP_ROWS];

// First row, in table order, for DeviceId whose subsystem is SubDeviceId or
// the wildcard; null when there is none. Rows live for the whole process.
const OC_DEVICE_CAP *_FindDeviceCap(UINT16 DeviceId, UINT16 SubDeviceId);

#endif
