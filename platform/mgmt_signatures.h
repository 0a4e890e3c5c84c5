// The management API signatures of the native drivers, their shared callback
// table, and the process-wide selection of the current native device.
#ifndef ORVEK_PLATFORM_MGMT_SIGNATURES_H
#define ORVEK_PLATFORM_MGMT_SIGNATURES_H

#include "platform/indrv_records.h"
#include "standin/vmkmgmt/vmkmgmt.h"

// Version and vendor every driver registers its signature with.
#define INDRV_MGMT_API_VERSION 0x01000001
#define INDRV_MGMT_VENDOR "Orvek Corporation"

// One row per driver identifier, in identifier order. The names match what
// each driver registers, byte for byte. Not const: the library takes them by
// plain pointer.
extern vmk_MgmtApiSignature indrv_MgmtSignatures[INDRV_DRIVER_ID_NUMBER_OF_DRIVERS];

// The four kernel callbacks every signature offers, callbacks 16 to 19 in
// order; parameter 2 of each is the envelope of its size class.
extern vmk_MgmtCallbackInfo indrv_MgmtCallbacks[INDRV_CB_NUMBER_OF_CALLBACKS];

// One per driver identifier, filled by the agent's native-driver discovery.
struct QRX_OS_SPEC_BASE_DRIVER_INTERFACE {
    char BaseDriverName[256];
    vmk_MgmtUserHandle Handle;
    vmk_uint64 Cookie;  // 0; the cookie passed when opening
    vmk_MgmtApiSignature *Signature;
    indrv_DrvDevices Devices;  // not filled
};

extern QRX_OS_SPEC_BASE_DRIVER_INTERFACE BaseDriverInterfaces[INDRV_DRIVER_ID_NUMBER_OF_DRIVERS];

// The current native device: set by every successful device search and read
// by the requests that address "the current device" (MII reads, memory
// pages). Agent thread only.
extern int baseDriverId;              // -1 until a search succeeds
extern vmk_uint64 deviceHandle;       // all ones: no device selected yet
extern vmk_MgmtUserHandle driverHandle;  // declared for the drivers' API; unused

#define INDRV_NO_DEVICE_HANDLE 0xFFFFFFFFFFFFFFFFULL

#endif
