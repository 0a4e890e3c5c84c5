// The common agent library: the agent's only way into the management
// processor's two shared-memory regions.
//
// The library finds the option-card sensor region (OCSD, "$OCS") and the
// option-card data region (OCBB, "$OCB") through the SMBIOS data, lists the
// option cards the agent supports, and writes thermal readings, boot data and
// low-priority records into them. Cards are named by an option-card
// identifier (OcId): the card's slot index in its region (low 8 bits) plus
// OC_ID_SOS_FLAG for an OCSD card or OC_ID_OCB_FLAG for an OCBB card.
//
// Every operation runs on the agent thread; nothing here locks. Results are
// BOOLEAN (1 success, 0 failure) or a count; nothing throws.
#ifndef ORVEK_COMMON_API_COMMON_API_H
#define ORVEK_COMMON_API_COMMON_API_H

#include <stddef.h>

#include "common_api/qrxtypes.h"
#include "common_api/region_formats.h"
#include "vpd/vpd.h"

// Opaque handle of the library; valid from CommonAgentInit or
// CommonAgentInitDebug until CommonAgentExit.
typedef void *COMMON_AGENT_HANDLE;

// OcId region marks.
#define OC_ID_SOS_FLAG 0x1000  // an OCSD card
#define OC_ID_OCB_FLAG 0x0100  // an OCBB card
#define OC_ID_INDEX_MASK 0x00FF

// One option card as the library reports it.
struct OPTION_CARD {
    UINT16 OcId;
    UINT16 Bus;     // PCI bus number
    UINT16 Device;  // PCI device number
};
static_assert(sizeof(OPTION_CARD) == 6);

// One sensor as the sensor poll delivers it.
struct THERMAL_DIODE_DATA {
    UINT8 location;  // location code; 0: no sensor in this slot
    UINT8 temp;
    UINT8 caution_thresh;
    UINT8 max_op_thresh;
};
static_assert(sizeof(THERMAL_DIODE_DATA) == 4);

// The three sensor slots of one card, in the order of the card's OCSD
// sensor fields.
#define THERMAL_SENSOR_SLOTS 3
struct THERMAL_SENSOR_DATA {
    THERMAL_DIODE_DATA diode[THERMAL_SENSOR_SLOTS];
};
static_assert(sizeof(THERMAL_SENSOR_DATA) == 12);

// Last-error codes of an initialisation (g_cae_errno).
#define CAE_ERROR_NONE 0
#define CAE_ERROR_PHYS_MEM_INIT 1  // never set by the library
#define CAE_ERROR_NO_MEMORY 2
#define CAE_ERROR_NO_REGION_ADDRESS 3
#define CAE_ERROR_SMBIOS_READ 4
#define CAE_ERROR_OCSD_HEADER_READ 5
#define CAE_ERROR_OCSD_CARDS_READ 6
#define CAE_ERROR_OCSD_ADD_CARD 7
#define CAE_ERROR_OCBB_HEADER_READ 8
#define CAE_ERROR_OCBB_CARDS_READ 9
#define CAE_ERROR_OCBB_ADD_CARD 10

// The library's last-error code: one for the whole process, 0 at start,
// set by a failing initialisation step and never cleared.
extern UINT32 g_cae_errno;

// ---- Handle and option-card discovery ----

// Sets *CommonAgentHandle to null, finds both regions and lists their
// supported cards; on success stores the new handle. A server lacking one of
// the regions still yields a handle whose list for that region is empty.
BOOLEAN CommonAgentInit(COMMON_AGENT_HANDLE *CommonAgentHandle);
// Builds an empty handle that works on ordinary memory instead of regions.
BOOLEAN CommonAgentInitDebug(COMMON_AGENT_HANDLE *CommonAgentHandle);
// Debug handles only: adds the supported cards among up to 4 PCI addresses.
BOOLEAN AddDebugOc(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 *Bus, UINT16 *Device,
                   UINT32 NumDevices);
// Count of OCSD (OCBB) cards; *SosOc (*OcbOc) receives a fresh copy of the
// card array, to be given back with FreeDevices, or null when the count is 0.
UINT32 GetSosDevices(COMMON_AGENT_HANDLE CommonAgentHandle, OPTION_CARD **SosOc);
UINT32 GetOcbDevices(COMMON_AGENT_HANDLE CommonAgentHandle, OPTION_CARD **OcbOc);
// Frees an array from GetSosDevices/GetOcbDevices (null allowed); always 1.
BOOLEAN FreeDevices(COMMON_AGENT_HANDLE CommonAgentHandle, OPTION_CARD *Oc);
// Frees both card lists, both arrays and the handle; 0 for an invalid handle.
BOOLEAN CommonAgentExit(COMMON_AGENT_HANDLE CommonAgentHandle);
UINT32 GetCommonAgentError();
// Message of the last-error code; a static string, not to be freed.
const char *GetCommonAgentErrorStr();

// ---- OCSD thermal sensors ----

// Merges the readings into the card's 96-byte sensor array and writes it
// back in one write.
BOOLEAN WriteSosThermalInfo(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 SosOcId,
                            THERMAL_SENSOR_DATA *ThermalSensorData);
// Reads the card's sensor array back (low 8 bits of each value).
BOOLEAN ReadSosThermalInfo(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 SosOcId,
                           THERMAL_SENSOR_DATA *ThermalSensorData);
// Update interval the management processor asks for, in milliseconds; 0 when
// there is none. Read afresh at every call.
UINT32 GetSosUpdateInterval(COMMON_AGENT_HANDLE CommonAgentHandle);

// ---- OCBB writing and the device-access semaphore ----

// 1 when the management processor grants access (DataAccess reads 0); opens a
// new write window.
BOOLEAN AcquireOcbDeviceAccessSemaphore(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId);
// Marks the low-priority data updated when the window wrote any record, then
// hands access back (DataAccess = 0xFFFFFFFF).
BOOLEAN ReleaseOcbDeviceAccessSemaphore(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId);
BOOLEAN GetOcbSemaphore(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                        UINT32 *DeviceAccess);
// Milliseconds to wait before trying to acquire again.
UINT32 GetWaitTimeForSemaphore();
// Completes the boot data (header and capability fields) and writes the
// ETOCs, the boot data and the RBAF.
BOOLEAN WriteInitialOcb(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                        HP_OCB_BOOT_DATA *BootData);
// Low-priority records; each sets the record's header before writing it.
BOOLEAN WriteOcbLowPriorityDevice(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                                  HP_OCB_LOW_PRIORITY_DEVICE_DATA *LowPriorityDeviceData);
BOOLEAN WriteOcbLowPriorityPort(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                                HP_OCB_LOW_PRIORITY_PORT_DATA *LowPriorityPortData);
BOOLEAN WriteOcbLowPriorityFunc(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                                HP_OCB_LOW_PRIORITY_FUNC_DATA *LowPriorityFuncData);
// Seconds between low-priority updates (60); 0 on failure.
UINT8 GetLowPriorityUpdateInterval(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId);
BOOLEAN GetNumPorts(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId, UINT16 *NumPorts);
BOOLEAN GetNumFuncs(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId, UINT16 *NumFuncs);
// Speed code by adapter family (10, 100, or 0).
BOOLEAN GetPortSpeed(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId, UINT32 *PortSpeed);
// Fills ProductName and SerialNumber from the parsed VPD; 1 on success.
UINT32 FillOcbVpdData(HP_OCB_BOOT_DATA *BootData, VPD *VpdData);
// Fixed-width copy: slen bytes, blank-padded to dlen, or the first dlen
// bytes; never a NUL.
void _CopyFill(CHAR *dest, size_t dlen, const CHAR *src, size_t slen);

// ---- Diagnostics (standard output) ----

// Prints the card's whole OCBB instance, raw and decoded; 1 when it could be
// read.
BOOLEAN DumpOcbPhyMem(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId);
// 1 when the handle has an OCSD card with this OcId; prints nothing.
BOOLEAN DumpSosPhyMem(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 SosOcId);

#endif
