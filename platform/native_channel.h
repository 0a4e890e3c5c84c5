// Requests to the native drivers over the driver-management channel.
//
// Every request is one self-contained cycle: open a user handle on the
// driver's signature, invoke one callback with the device handle and one
// envelope, release the handle. Results: 0 on success, otherwise the nonzero
// result of the library call that failed (see each function for the rest).
// `BaseDriverId` is INDRV_DRIVER_ID_OLKN or INDRV_DRIVER_ID_VARNEN; another
// value fails at the open step with -1.
#ifndef ORVEK_PLATFORM_NATIVE_CHANNEL_H
#define ORVEK_PLATFORM_NATIVE_CHANNEL_H

#include "common_api/qrxtypes.h"
#include "platform/indrv_records.h"
#include "platform/mgmt_signatures.h"

// 32-bit register read: sends the caller's cmd, address and value; on success
// the reply's value is stored. 0, or -1 on any failure (logged).
int GetRegisterValue(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_RegisterAccess *RegisterAccess);

// The device's 256-byte configuration space into 128 words. A nonzero reply
// status leaves the buffer untouched and returns 0.
int GetPciConfSpace(vmk_uint64 DeviceHandle, int BaseDriverId, UINT16 *PciConfSpaceBuffer);

// MII register of the current device (baseDriverId, deviceHandle): sends
// phyID and regNum, stores value on success with a zero status.
int GetMiiData(indrv_DrvMiiData *MiiData);

// Port information: the whole record in both directions; status not examined.
int GetPortInfo(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvPortInfo *PortInfo);

// Link state: the low 16 bits of the reply's linkStatus, written whenever the
// handle could be opened (0 when the driver returned nothing).
int GetLinkInfo(vmk_uint64 DeviceHandle, int BaseDriverId, vmk_uint16 *LinkInfo);

// PCI Express error registers: the whole record in both directions, copied
// back only with a zero status.
int GetPciErrorInfo(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvPcieErrorInfo *PcieErrorInfo);

// Driver information, copied back only with a zero status.
int GetDrvInfo(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvInfo *DriverInfo);

// Register dump: sends cmd, version and len; always copies len bytes (at most
// the 4096 the record holds) of the reply's data into the caller's data, zeros
// where the driver wrote nothing, even when the handle cannot be opened.
int GetRegsData(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvRegsSet *DrvRegsSet);

// EEPROM read of len bytes (at most 4096) at offset; data copied only with a
// zero status (a nonzero status returns 0 and leaves the data as it was).
int ReadEepromData(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvNvm *DrvReadEeprom);

// The driver's device list: all 256 entries of devList are copied (devCount
// is not written). Result: the device count, or -1 on any failure including a
// nonzero status.
int GetDevicesListByDriverId(int BaseDriverId, indrv_DrvDevices *DevicesList);

// Searches drivers 1 then 2 for the function at bus/dev/func; on a match
// stores its handle and makes it the current native device.
bool find_native_device(UINT8 bus, UINT8 dev, UINT8 func, vmk_uint64 *DeviceHandle);

namespace native {
// Makes device 0 of the first driver (1, then 2) that lists a device the
// current native device; false when neither lists one. (The legacy layer has
// its own find_loaded_driver, in namespace legacy.)
bool find_loaded_driver();
}  // namespace native

#endif
