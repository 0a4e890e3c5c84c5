// Writing a card's OCBB instance: the ETOCs, boot data and RBAF once at
// start-up, the low-priority device, port and function records at every poll,
// and the queries the daemon sizes its work with.
//
// The instance size comes from firmware. A write that would end past the
// card's instance would land in the next card's instance, so it is refused.
#include <string.h>

#include "common_api/common_api_internals.h"
#include "platform/host.h"

namespace {

// Pairs the agent globals with the card node so the helpers below reach both the instance size and
// the card's addresses. oc is null when the OcId names no listed card, and ResolveCard does not
// check that itself.
struct Card {
    COMMON_AGENT_GLOBALS *g;
    OCB_OC *oc;
};

// Only looks the OcId up in the handle's globals, so every caller must test oc for null before
// touching the node.
Card ResolveCard(COMMON_AGENT_HANDLE handle, UINT16 ocId)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(handle);
    return Card{g, _FindOcbOc(g, ocId)};
}

// Whether `len` bytes at instance offset `offset` stay inside the card's
// instance; the first refusal for a card is logged.
bool FitsInstance(const Card &c, const char *who, UINT64 offset, UINT64 len)
{
    // In debug mode this is the fixed debug size; otherwise it is the size stored from the OCBB
    // header when the card list was built.
    const UINT32 size = _OcbInstanceSize(c.g);
    // Both operands are 64-bit, so the sum cannot wrap for any 32-bit offset or length. For
    // example, with a 4096-byte instance, offset 4000 and len 128 end at 4128 and are refused.
    if (offset + len <= size)
        return true;
    // Nothing in this file clears InstanceOverrunLogged. Later refusals for the same card still
    // return false, but print nothing.
    if (!c.oc->InstanceOverrunLogged) {
        c.oc->InstanceOverrunLogged = TRUE;
        host_log("%s: OcId 0x%X needs %llu bytes of its OCBB instance, which holds %u; "
                 "not written",
                 who, c.oc->OcId, static_cast<unsigned long long>(offset + len), size);
    }
    // The caller writes nothing when this returns false.
    return false;
}

// Sets only the signature, subcode and instance number; the reserved bytes keep whatever the
// caller's record already holds.
void SetRecordHeader(HP_OCB_REGION_SUBCODE_HDR *hdr, UINT32 signature, UINT8 subcode,
                     UINT8 instance)
{
    hdr->RegionSignature = signature;
    hdr->Subcode = subcode;
    hdr->SubcodeInstanceNumber = instance;
}

// Writes one low-priority record at `offset` bytes into the low-priority data
// block, if it fits the instance.
BOOLEAN WriteLpRecord(const Card &c, const char *who, UINT64 offset, const void *record,
                      UINT32 len)
{
    // The bound is checked in instance coordinates, while the write goes to the data block's own
    // physical address plus the same offset.
    const UINT64 instanceOffset = OCB_INSTANCE_OFFSET_LP_DATA + offset;
    if (!FitsInstance(c, who, instanceOffset, len))
        return FALSE;
    return _OcbWrite(c.g, c.oc->AddrLowPriorityData + offset, record, len);
}

}  // namespace

// Fills the caller's BootData in place from the card's capability row. It then writes both sets of
// ETOCs and the boot data in a fixed order, and finally the RBAF carrying the resulting state.
BOOLEAN WriteInitialOcb(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                        HP_OCB_BOOT_DATA *BootData)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    // Without a capability row there is nothing to size the instance check or the boot data from,
    // so nothing is written.
    if (c.oc == nullptr || BootData == nullptr || c.oc->DeviceCap == nullptr)
        return FALSE;
    const OC_DEVICE_CAP &cap = *c.oc->DeviceCap;

    // Everything this card will ever write must fit its instance.
    const UINT64 funcs = static_cast<UINT64>(cap.NumPorts) * cap.NumFuncs;
    // Room for the port data offset, one port record per port and one function record per function
    // of each port. For example, 2 ports with 4 functions each need room for 2 port records and 8
    // function records.
    const UINT64 need = OCB_INSTANCE_OFFSET_LP_PORT_DATA +
                        sizeof(HP_OCB_LOW_PRIORITY_PORT_DATA) * static_cast<UINT64>(cap.NumPorts) +
                        sizeof(HP_OCB_LOW_PRIORITY_FUNC_DATA) * funcs;
    // A refusal here returns before any region or the RBAF is written.
    if (!FitsInstance(c, "WriteInitialOcb", 0, need))
        return FALSE;

    SetRecordHeader(&BootData->OcbRegionHdr, OCB_SIGNATURE_BTCD, OCB_SUBCODE_BOOT, 0);
    BootData->OcbRegionHdr.Reserved0 = 0;
    BootData->OcbRegionHdr.Reserved1 = 0;
    BootData->NumberOfPorts = cap.NumPorts;
    BootData->FunctionPerPort = cap.NumFuncs;
    BootData->SriovCapable = 1;
    // The management processor expects the VF count in both bytes.
    BootData->MaxNumberVf = static_cast<UINT16>(cap.NumMaxVf * 256u + cap.NumMaxVf);
    BootData->MaxNumberVmqPerPort = cap.NumMaxVmqPerPort;
    BootData->MaxNumberVmqPerPf = cap.NumMaxVmqPerPf;
    BootData->PcieBusNumber = c.oc->PciBus;

    // These ETOCs are globals shared by every card, so each call rewrites their counts just before
    // they are written out below.
    g_OcbLpPortEtoc.OcbRegionHdr.SubcodeInstanceNumber = static_cast<UINT8>(cap.NumPorts);
    g_OcbLpFuncEtoc.OcbRegionHdr.SubcodeInstanceNumber = static_cast<UINT8>(funcs);

    // Each step pairs a destination with the RBAF state that reports its failure; the three
    // low-priority ETOC steps share one failure state.
    struct Step {
        QRX_PHYSICAL_ADDRESS addr;
        const void *data;
        UINT32 len;
        UINT8 stateOnFailure;
    };
    const QRX_PHYSICAL_ADDRESS lpEtoc = c.oc->AddrLowPriorityEtoc;
    // The first failing step stops the loop, so later regions stay unwritten and the state names
    // the step that failed first.
    const Step steps[] = {
        {c.oc->AddrBootEtoc, &g_OcbBootEtoc, sizeof g_OcbBootEtoc, OCB_REGION_STATE_FAIL_BOOT_ETOC},
        {c.oc->AddrBootData, BootData, sizeof *BootData, OCB_REGION_STATE_FAIL_BOOT_DATA},
        {lpEtoc, &g_OcbLpDeviceEtoc, sizeof g_OcbLpDeviceEtoc, OCB_REGION_STATE_FAIL_LP_ETOC},
        {lpEtoc + OCB_LP_ETOC_OFFSET_PORT, &g_OcbLpPortEtoc, sizeof g_OcbLpPortEtoc,
         OCB_REGION_STATE_FAIL_LP_ETOC},
        {lpEtoc + OCB_LP_ETOC_OFFSET_FUNC, &g_OcbLpFuncEtoc, sizeof g_OcbLpFuncEtoc,
         OCB_REGION_STATE_FAIL_LP_ETOC},
    };
    // This state survives only if every step succeeds.
    UINT8 state = OCB_REGION_STATE_INITIAL_WRITTEN;
    BOOLEAN ok = TRUE;
    for (const Step &s : steps) {
        if (!_OcbWrite(c.g, s.addr, s.data, s.len)) {
            state = s.stateOnFailure;
            ok = FALSE;
            break;
        }
    }

    // The RBAF goes out in every case: it tells the management processor
    // which step failed.
    c.oc->OcbRBAF.RegionUpdateState = state;
    // A failing RBAF write makes the call fail even when every region before it was written.
    if (!_OcbWrite(c.g, c.oc->AddrRBAF, &c.oc->OcbRBAF, sizeof c.oc->OcbRBAF))
        ok = FALSE;
    return ok;
}

// Writes the device record at offset 0 of the low-priority data block. On success it sets
// LpDeviceUpdated, which makes ReleaseOcbDeviceAccessSemaphore post the update state;
// AcquireOcbDeviceAccessSemaphore clears that flag again.
BOOLEAN WriteOcbLowPriorityDevice(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                                  HP_OCB_LOW_PRIORITY_DEVICE_DATA *LowPriorityDeviceData)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr || LowPriorityDeviceData == nullptr)
        return FALSE;
    SetRecordHeader(&LowPriorityDeviceData->OcbRegionHdr, OCB_SIGNATURE_LOPD,
                    OCB_SUBCODE_LP_DEVICE, 0);
    if (!WriteLpRecord(c, "WriteOcbLowPriorityDevice", 0, LowPriorityDeviceData,
                       sizeof *LowPriorityDeviceData))
        return FALSE;
    c.oc->LpDeviceUpdated = TRUE;
    return TRUE;
}

BOOLEAN WriteOcbLowPriorityPort(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                                HP_OCB_LOW_PRIORITY_PORT_DATA *LowPriorityPortData)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr || LowPriorityPortData == nullptr)
        return FALSE;
    // The slot counts the port records written since the last acquire, which resets it to 0.
    const UINT8 slot = c.oc->NumLpPortUpdate;
    SetRecordHeader(&LowPriorityPortData->OcbRegionHdr, OCB_SIGNATURE_LOPD, OCB_SUBCODE_LP_PORT,
                    slot);
    // Port records follow the device record. For example, slot 2 lands at one device record plus
    // two port records.
    const UINT64 offset = sizeof(HP_OCB_LOW_PRIORITY_DEVICE_DATA) +
                          sizeof(HP_OCB_LOW_PRIORITY_PORT_DATA) * static_cast<UINT64>(slot);
    if (!WriteLpRecord(c, "WriteOcbLowPriorityPort", offset, LowPriorityPortData,
                       sizeof *LowPriorityPortData))
        return FALSE;
    // The slot advances only after a successful write, so a refused record does not use one up.
    c.oc->NumLpPortUpdate = static_cast<UINT8>(slot + 1);
    return TRUE;
}

BOOLEAN WriteOcbLowPriorityFunc(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                                HP_OCB_LOW_PRIORITY_FUNC_DATA *LowPriorityFuncData)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr || LowPriorityFuncData == nullptr)
        return FALSE;
    // The function offset depends on the current port count, so every port record of a window must
    // be written before its first function record. A port written later would land on function
    // records already written.
    const UINT8 slot = c.oc->NumLpFuncUpdate;
    SetRecordHeader(&LowPriorityFuncData->OcbRegionHdr, OCB_SIGNATURE_LOPD, OCB_SUBCODE_LP_FUNC,
                    slot);
    // Function records follow the port records written in this window.
    const UINT64 offset = sizeof(HP_OCB_LOW_PRIORITY_DEVICE_DATA) +
                          sizeof(HP_OCB_LOW_PRIORITY_PORT_DATA) *
                              static_cast<UINT64>(c.oc->NumLpPortUpdate) +
                          sizeof(HP_OCB_LOW_PRIORITY_FUNC_DATA) * static_cast<UINT64>(slot);
    // For example, after 2 port records, function slot 1 goes at one device record plus two port
    // records plus one function record.
    if (!WriteLpRecord(c, "WriteOcbLowPriorityFunc", offset, LowPriorityFuncData,
                       sizeof *LowPriorityFuncData))
        return FALSE;
    c.oc->NumLpFuncUpdate = static_cast<UINT8>(slot + 1);
    return TRUE;
}

// Returns the interval from the node's copy of the RBAF, without reading the instance; an unknown
// card gives 0.
UINT8 GetLowPriorityUpdateInterval(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr)
        return 0;
    return c.oc->OcbRBAF.MinIntervalLowPriorityData;
}

BOOLEAN GetNumPorts(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId, UINT16 *NumPorts)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr || NumPorts == nullptr)
        return FALSE;
    // Without a capability row the output is set to 0 as well as returning FALSE.
    if (c.oc->DeviceCap == nullptr) {
        *NumPorts = 0;
        return FALSE;
    }
    *NumPorts = c.oc->DeviceCap->NumPorts;
    return TRUE;
}

BOOLEAN GetNumFuncs(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId, UINT16 *NumFuncs)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr || NumFuncs == nullptr)
        return FALSE;
    // Same handling as GetNumPorts: the output is zeroed when the node has no capability row.
    if (c.oc->DeviceCap == nullptr) {
        *NumFuncs = 0;
        return FALSE;
    }
    *NumFuncs = c.oc->DeviceCap->NumFuncs;
    return TRUE;
}

BOOLEAN GetPortSpeed(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId, UINT32 *PortSpeed)
{
    const Card c = ResolveCard(CommonAgentHandle, OcbOcId);
    if (c.oc == nullptr || PortSpeed == nullptr)
        return FALSE;
    if (c.oc->DeviceCap == nullptr) {
        *PortSpeed = 0;
        return FALSE;
    }
    // Maps the device family to a fixed speed value. Unknown families give 0 but still return
    // TRUE, so FALSE means only a missing card, pointer or capability row.
    switch (c.oc->DeviceCap->DeviceType) {
    case OC_BROMSEL:
        *PortSpeed = 10;
        break;
    case OC_TALVERN:
    case OC_QUENDRA:
        *PortSpeed = 100;
        break;
    default:
        *PortSpeed = 0;
        break;
    }
    return TRUE;
}
