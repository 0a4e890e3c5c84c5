// Internals of the common agent library: the handle's globals, the card list
// nodes, debug memories, and the helpers the library's parts share.
#ifndef ORVEK_COMMON_API_COMMON_API_INTERNALS_H
#define ORVEK_COMMON_API_COMMON_API_INTERNALS_H

#include <stddef.h>

#include "common_api/common_api.h"
#include "common_api/device_caps.h"
#include "common_api/region_formats.h"

// g_Signature of a live handle.
#define COMMON_AGENT_SIGNATURE 0xDEADBEEFu

// Size of the ordinary memory standing in for a card instance in debug mode.
#define OCB_DEBUG_MEM_SIZE 8192u

// The most PCI addresses one AddDebugOc call takes.
#define MAX_DEBUG_OPTION_CARDS 4u

// Slot indices travel in the low 8 bits of an OcId, so a region entry past
// this index cannot be named and is never listed.
#define MAX_OPTION_CARD_SLOTS 256u

// Upper bound on the OCBB instances read in one go while listing cards
// (256 instances of 64 KiB). The instance size comes from firmware; a larger
// read is refused rather than sized by it.
#define MAX_OCBB_CARD_ARRAY_BYTES (16u * 1024u * 1024u)

struct SOS_DEBUG_MEM {
    HP_SOS_SENSOR_DATA SosSensorData;
};

struct OCB_DEBUG_MEM {
    UINT8 OcMem[OCB_DEBUG_MEM_SIZE];
};

// One OCSD card of the agent.
struct SOS_OC {
    SOS_OC *next;
    SOS_DEBUG_MEM *SosDebugMem;  // debug mode only
    QRX_PHYSICAL_ADDRESS AddrThermalInfo;  // element address + 64
    UINT16 OcId;
    UINT16 PciBus;
    UINT16 PciDevice;
};

// One OCBB card of the agent. In debug mode the address fields hold process
// addresses inside OcbDebugMem.
struct OCB_OC {
    OCB_OC *next;
    OCB_DEBUG_MEM *OcbDebugMem;  // debug mode only
    const OC_DEVICE_CAP *DeviceCap;
    HP_OCB_REGION_BASE_ADDRESS_HDR OcbRBAF;
    QRX_PHYSICAL_ADDRESS AddrOcHdr;
    QRX_PHYSICAL_ADDRESS AddrRBAF;
    QRX_PHYSICAL_ADDRESS AddrBootEtoc;
    QRX_PHYSICAL_ADDRESS AddrBootData;
    QRX_PHYSICAL_ADDRESS AddrLowPriorityEtoc;
    QRX_PHYSICAL_ADDRESS AddrLowPriorityData;
    QRX_PHYSICAL_ADDRESS AddrRegionUpdateState;
    QRX_PHYSICAL_ADDRESS AddrWriteSemaphore;
    UINT16 OcId;
    UINT16 PciBus;
    UINT16 PciDevice;
    UINT8 NumLpPortUpdate;
    UINT8 NumLpFuncUpdate;
    BOOLEAN LpDeviceUpdated;
    // A write that would run past the card's instance was refused and
    // logged; later refusals stay quiet.
    BOOLEAN InstanceOverrunLogged;
};

// What a COMMON_AGENT_HANDLE points at.
struct COMMON_AGENT_GLOBALS {
    SOS_OC *g_SosOc;
    OCB_OC *g_OcbOc;
    OPTION_CARD *g_SosOcArray;
    OPTION_CARD *g_OcbOcArray;
    QRX_PHYSICAL_ADDRESS g_AddrSosHdr;
    QRX_PHYSICAL_ADDRESS g_AddrOcbHdr;
    QRX_PHYSICAL_ADDRESS g_AddrSosUpdateInterval;
    UINT32 g_Signature;
    UINT32 g_NumSosDevices;
    UINT32 g_NumOcbDevices;
    UINT32 g_OcbShareMemoryInstanceSize;
    BOOLEAN g_CommonDebug;
};

// ---- Handle, lists and OcIds ----

COMMON_AGENT_GLOBALS *_GetCommonAgentGlobals(COMMON_AGENT_HANDLE CommonAgentHandle);
BOOLEAN _IsSosOcId(UINT16 OcId);
BOOLEAN _IsOcbOcId(UINT16 OcId);
SOS_OC *_FindSosOc(COMMON_AGENT_GLOBALS *Globals, UINT16 SosOcId);
OCB_OC *_FindOcbOc(COMMON_AGENT_GLOBALS *Globals, UINT16 OcbOcId);
void _InitOcbOc(OCB_OC *Oc, QRX_PHYSICAL_ADDRESS AddrBase);
// Appends a node at the tail of its list.
void _AppendSosOc(COMMON_AGENT_GLOBALS *Globals, SOS_OC *Oc);
void _AppendOcbOc(COMMON_AGENT_GLOBALS *Globals, OCB_OC *Oc);
// Empty a list (nodes and their debug memories) and its array; count 0.
void _FreeSosOcList(COMMON_AGENT_GLOBALS *Globals);
void _FreeOcbOcList(COMMON_AGENT_GLOBALS *Globals);
// Build the OPTION_CARD array of a list from its nodes; 0 when it cannot be
// allocated.
BOOLEAN _BuildSosOcArray(COMMON_AGENT_GLOBALS *Globals);
BOOLEAN _BuildOcbOcArray(COMMON_AGENT_GLOBALS *Globals);
// Capability row of a supported card, asking the native driver first.
const OC_DEVICE_CAP *_FindSupportedCard(UINT16 Bus, UINT16 Device);

// ---- Region discovery ----

// Finds both region header addresses through the SMBIOS data.
BOOLEAN _GetSosOcbAddresses(COMMON_AGENT_GLOBALS *Globals);
// Address after the first "$OCS" (SosFlag 1) or "$OCB" (SosFlag 0); 0 if none.
QRX_PHYSICAL_ADDRESS _FindSosOcbPointerFromBuffer(const UINT8 *Buffer, UINT32 BufferLength,
                                                  UINT32 SosFlag);
BOOLEAN _BuildSosOcList(COMMON_AGENT_GLOBALS *Globals, QRX_PHYSICAL_ADDRESS AddrSosHdr);
BOOLEAN _BuildOcbOcList(COMMON_AGENT_GLOBALS *Globals, QRX_PHYSICAL_ADDRESS AddrOcbHdr);

// ---- Thermal ----

void _FillThermalStructure(UINT16 PciBus, UINT16 PciDevice,
                           THERMAL_SENSOR_DATA *ThermalSensorData,
                           HP_SOS_SENSOR_DATA *SosSensorData);
UINT32 _CalcSosThermalChecksum(UINT16 PciBus, UINT16 PciDevice,
                               HP_SOS_OCS_SENSOR_FIELDS *SensorFields);
QRX_PHYSICAL_ADDRESS _GetSosUpdateIntervalAddr(QRX_PHYSICAL_ADDRESS AddrSosHdr);

// ---- OCBB ----

// Rounds an offset up to the next multiple of 8.
UINT32 _Align(UINT32 Offset);
// Size of the card's instance: the OCBB header's value, or the debug memory.
UINT32 _OcbInstanceSize(const COMMON_AGENT_GLOBALS *Globals);
// Copies into / out of a card's instance: physical memory, or the debug
// memory the address points into. 1 on success.
BOOLEAN _OcbWrite(const COMMON_AGENT_GLOBALS *Globals, QRX_PHYSICAL_ADDRESS Dest,
                  const void *Src, UINT32 Len);
BOOLEAN _OcbRead(const COMMON_AGENT_GLOBALS *Globals, void *Dest, QRX_PHYSICAL_ADDRESS Src,
                 UINT32 Len);

// ---- Dump printers (standard output) ----

void _RawHexDump(UINT8 *Mem, size_t Length, size_t Break);
void _PrintCharArray(CHAR *CharArray, size_t size);
void _PrintTerminator(HP_OCB_ETOC_ENTRY *Terminator);
void _PrintOcbRegionSubcodeHdr(HP_OCB_REGION_SUBCODE_HDR *Hdr);
void _PrintEtocEntryText(HP_OCB_ETOC_ENTRY_TEXT *Entry);
void _PrintOcbHdr(HP_OCB_OPTION_CARD_FIELDS *Hdr);
void _PrintOcbRBAF(HP_OCB_REGION_BASE_ADDRESS_HDR *Rbaf);
void _PrintOcbBootEtoc(HP_OCB_BOOT_ETOC *Etoc);
void _PrintOcbDeviceEtoc(HP_OCB_LOW_PRIORITY_DEVICE_ETOC *Etoc);
void _PrintOcbPortEtoc(HP_OCB_LOW_PRIORITY_PORT_ETOC *Etoc);
void _PrintOcbFuncEtoc(HP_OCB_LOW_PRIORITY_FUNC_ETOC *Etoc);
void _PrintOcbBootData(HP_OCB_BOOT_DATA *Data);
void _PrintOcbLpDeviceData(HP_OCB_LOW_PRIORITY_DEVICE_DATA *Data);
void _PrintOcbLpPortData(HP_OCB_LOW_PRIORITY_PORT_DATA *Data);
void _PrintOcbLpFuncData(HP_OCB_LOW_PRIORITY_FUNC_DATA *Data);

#endif
