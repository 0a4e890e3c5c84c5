// The library handle: creation, debug mode, the card lists and the
// OPTION_CARD arrays handed to the daemon, and the last-error code.
#include <stdlib.h>
#include <string.h>

#include "common_api/common_api_internals.h"
#include "platform/pci_helpers.h"

// Process-wide last error code shared by every handle. In this file it is set only when
// CommonAgentInit cannot allocate, and CommonAgentInit reads it after a failed list build to tell
// a missing region from a hard failure.
UINT32 g_cae_errno = CAE_ERROR_NONE;

namespace {

// calloc zeroes every field, so both lists start empty with counts 0 and arrays null; the
// signature is what lets the block pass _GetCommonAgentGlobals.
COMMON_AGENT_GLOBALS *NewGlobals()
{
    auto *g = static_cast<COMMON_AGENT_GLOBALS *>(calloc(1, sizeof(COMMON_AGENT_GLOBALS)));
    if (g != nullptr) {
        g->g_Signature = COMMON_AGENT_SIGNATURE;
        g->g_CommonDebug = FALSE;
    }
    return g;
}

void FreeGlobals(COMMON_AGENT_GLOBALS *g)
{
    _FreeSosOcList(g);
    _FreeOcbOcList(g);
    // A freed handle must not pass the signature check if it is used again.
    g->g_Signature = 0;
    free(g);
}

// The caller owns the copy and releases it with FreeDevices; both callers return before this when
// the count is 0.
OPTION_CARD *CopyCards(const OPTION_CARD *cards, UINT32 count)
{
    auto *copy = static_cast<OPTION_CARD *>(malloc(sizeof(OPTION_CARD) * count));
    if (copy != nullptr)
        memcpy(copy, cards, sizeof(OPTION_CARD) * count);
    return copy;
}

}  // namespace

// A handle is accepted only when it is non-null and carries the signature that NewGlobals stored.
COMMON_AGENT_GLOBALS *_GetCommonAgentGlobals(COMMON_AGENT_HANDLE CommonAgentHandle)
{
    auto *g = static_cast<COMMON_AGENT_GLOBALS *>(CommonAgentHandle);
    if (g == nullptr || g->g_Signature != COMMON_AGENT_SIGNATURE)
        return nullptr;
    return g;
}

// A flag bit in the id tells which region a card belongs to; AddDebugOc builds both ids of one
// card from the same index.
BOOLEAN _IsSosOcId(UINT16 OcId) { return (OcId & OC_ID_SOS_FLAG) != 0; }

BOOLEAN _IsOcbOcId(UINT16 OcId) { return (OcId & OC_ID_OCB_FLAG) != 0; }

// An id without the SOS flag fails before the list walk; otherwise the first card with that id is
// returned.
SOS_OC *_FindSosOc(COMMON_AGENT_GLOBALS *Globals, UINT16 SosOcId)
{
    if (Globals == nullptr || !_IsSosOcId(SosOcId))
        return nullptr;
    for (SOS_OC *oc = Globals->g_SosOc; oc != nullptr; oc = oc->next) {
        if (oc->OcId == SosOcId)
            return oc;
    }
    return nullptr;
}

OCB_OC *_FindOcbOc(COMMON_AGENT_GLOBALS *Globals, UINT16 OcbOcId)
{
    if (Globals == nullptr || !_IsOcbOcId(OcbOcId))
        return nullptr;
    for (OCB_OC *oc = Globals->g_OcbOc; oc != nullptr; oc = oc->next) {
        if (oc->OcId == OcbOcId)
            return oc;
    }
    return nullptr;
}

// Every address of a card's OCBB instance is a fixed offset from its base. In debug mode the base
// is the card's own OcMem buffer, so the same offsets land in process memory.
void _InitOcbOc(OCB_OC *Oc, QRX_PHYSICAL_ADDRESS AddrBase)
{
    Oc->AddrOcHdr = AddrBase + OCB_INSTANCE_OFFSET_OC_HDR;
    Oc->AddrRBAF = AddrBase + OCB_INSTANCE_OFFSET_RBAF;
    Oc->AddrBootEtoc = AddrBase + OCB_INSTANCE_OFFSET_BOOT_ETOC;
    Oc->AddrBootData = AddrBase + OCB_INSTANCE_OFFSET_BOOT_DATA;
    Oc->AddrLowPriorityEtoc = AddrBase + OCB_INSTANCE_OFFSET_LP_ETOC;
    Oc->AddrLowPriorityData = AddrBase + OCB_INSTANCE_OFFSET_LP_DATA;
    Oc->AddrRegionUpdateState = AddrBase + OCB_INSTANCE_OFFSET_REGION_UPDATE_STATE;
    Oc->AddrWriteSemaphore = AddrBase + OCB_INSTANCE_OFFSET_DATA_ACCESS;
    Oc->OcbRBAF = OCB_RBAF_INITIAL;
}

// Walks to the tail on each append, so the list keeps insertion order, which the arrays built from
// it follow.
void _AppendSosOc(COMMON_AGENT_GLOBALS *Globals, SOS_OC *Oc)
{
    Oc->next = nullptr;
    SOS_OC **tail = &Globals->g_SosOc;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = Oc;
}

void _AppendOcbOc(COMMON_AGENT_GLOBALS *Globals, OCB_OC *Oc)
{
    Oc->next = nullptr;
    OCB_OC **tail = &Globals->g_OcbOc;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = Oc;
}

// Leaves the list empty, the count 0 and the array null, so calling it again frees nothing twice,
// as when AddDebugOc's failure path is later followed by CommonAgentExit.
void _FreeSosOcList(COMMON_AGENT_GLOBALS *Globals)
{
    SOS_OC *oc = Globals->g_SosOc;
    while (oc != nullptr) {
        SOS_OC *next = oc->next;
        free(oc->SosDebugMem);
        free(oc);
        oc = next;
    }
    Globals->g_SosOc = nullptr;
    free(Globals->g_SosOcArray);
    Globals->g_SosOcArray = nullptr;
    Globals->g_NumSosDevices = 0;
}

void _FreeOcbOcList(COMMON_AGENT_GLOBALS *Globals)
{
    OCB_OC *oc = Globals->g_OcbOc;
    while (oc != nullptr) {
        OCB_OC *next = oc->next;
        free(oc->OcbDebugMem);
        free(oc);
        oc = next;
    }
    Globals->g_OcbOc = nullptr;
    free(Globals->g_OcbOcArray);
    Globals->g_OcbOcArray = nullptr;
    Globals->g_NumOcbDevices = 0;
}

// Takes at most g_NumSosDevices entries in list order. The old array is freed only after the new
// one exists, so a failed allocation leaves the previous array in place.
BOOLEAN _BuildSosOcArray(COMMON_AGENT_GLOBALS *Globals)
{
    auto *cards = static_cast<OPTION_CARD *>(malloc(sizeof(OPTION_CARD) * Globals->g_NumSosDevices));
    if (cards == nullptr)
        return FALSE;
    UINT32 n = 0;
    for (SOS_OC *oc = Globals->g_SosOc; oc != nullptr && n < Globals->g_NumSosDevices; oc = oc->next)
        cards[n++] = OPTION_CARD{oc->OcId, oc->PciBus, oc->PciDevice};
    free(Globals->g_SosOcArray);
    Globals->g_SosOcArray = cards;
    return TRUE;
}

// The same for the OCB list and its count.
BOOLEAN _BuildOcbOcArray(COMMON_AGENT_GLOBALS *Globals)
{
    auto *cards = static_cast<OPTION_CARD *>(malloc(sizeof(OPTION_CARD) * Globals->g_NumOcbDevices));
    if (cards == nullptr)
        return FALSE;
    UINT32 n = 0;
    for (OCB_OC *oc = Globals->g_OcbOc; oc != nullptr && n < Globals->g_NumOcbDevices; oc = oc->next)
        cards[n++] = OPTION_CARD{oc->OcId, oc->PciBus, oc->PciDevice};
    free(Globals->g_OcbOcArray);
    Globals->g_OcbOcArray = cards;
    return TRUE;
}

// The native lookup wins; _IsBusDeviceOurs is asked only when it returns null.
const OC_DEVICE_CAP *_FindSupportedCard(UINT16 Bus, UINT16 Device)
{
    const OC_DEVICE_CAP *cap = _NativeIsBusDeviceOurs(Bus, Device);
    if (cap == nullptr)
        cap = _IsBusDeviceOurs(Bus, Device);
    return cap;
}

// The out handle is cleared first, so every failure leaves it null. A missing region address or an
// unreadable header is tolerated for both regions. With the OCSD the update-interval address stays
// 0, so a host with neither region still gets a handle. Any other failure frees the globals and
// returns FALSE with g_cae_errno as the failed step left it.
BOOLEAN CommonAgentInit(COMMON_AGENT_HANDLE *CommonAgentHandle)
{
    if (CommonAgentHandle == nullptr)
        return FALSE;
    *CommonAgentHandle = nullptr;

    COMMON_AGENT_GLOBALS *g = NewGlobals();
    if (g == nullptr) {
        g_cae_errno = CAE_ERROR_NO_MEMORY;
        return FALSE;
    }
    if (!_GetSosOcbAddresses(g)) {
        FreeGlobals(g);
        return FALSE;
    }

    if (_BuildSosOcList(g, g->g_AddrSosHdr)) {
        g->g_AddrSosUpdateInterval = _GetSosUpdateIntervalAddr(g->g_AddrSosHdr);
    } else if (g_cae_errno == CAE_ERROR_OCSD_HEADER_READ ||
               g_cae_errno == CAE_ERROR_NO_REGION_ADDRESS) {
        // No usable OCSD region: go on with the OCBB alone.
        g->g_AddrSosUpdateInterval = 0;
    } else {
        FreeGlobals(g);
        return FALSE;
    }

    if (!_BuildOcbOcList(g, g->g_AddrOcbHdr) && g_cae_errno != CAE_ERROR_OCBB_HEADER_READ &&
        g_cae_errno != CAE_ERROR_NO_REGION_ADDRESS) {
        FreeGlobals(g);
        return FALSE;
    }
    *CommonAgentHandle = g;
    return TRUE;
}

// Reads no platform memory: the handle starts with empty lists and debug mode on, ready for
// AddDebugOc. When allocation fails it leaves *CommonAgentHandle and g_cae_errno untouched.
BOOLEAN CommonAgentInitDebug(COMMON_AGENT_HANDLE *CommonAgentHandle)
{
    if (CommonAgentHandle == nullptr)
        return FALSE;
    COMMON_AGENT_GLOBALS *g = NewGlobals();
    if (g == nullptr)
        return FALSE;
    g->g_CommonDebug = TRUE;
    *CommonAgentHandle = g;
    return TRUE;
}

BOOLEAN AddDebugOc(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 *Bus, UINT16 *Device,
                   UINT32 NumDevices)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    // Only debug handles accept cards, and at most MAX_DEBUG_OPTION_CARDS per call.
    if (g == nullptr || !g->g_CommonDebug || Bus == nullptr || Device == nullptr ||
        NumDevices > MAX_DEBUG_OPTION_CARDS)
        return FALSE;
    if (NumDevices == 0)
        return TRUE;

    // Unsupported pairs are skipped, but ids come from the input index, so they can have gaps:
    // with only pairs 0 and 2 supported, the SOS ids are the flag plus 0 and the flag plus 2.
    UINT32 supported = 0;
    for (UINT32 i = 0; i < NumDevices; i++) {
        const OC_DEVICE_CAP *cap = _FindSupportedCard(Bus[i], Device[i]);
        if (cap == nullptr)
            continue;

        auto *sos = static_cast<SOS_OC *>(calloc(1, sizeof(SOS_OC)));
        auto *sosMem = static_cast<SOS_DEBUG_MEM *>(calloc(1, sizeof(SOS_DEBUG_MEM)));
        auto *ocb = static_cast<OCB_OC *>(calloc(1, sizeof(OCB_OC)));
        auto *ocbMem = static_cast<OCB_DEBUG_MEM *>(calloc(1, sizeof(OCB_DEBUG_MEM)));
        // Any allocation failure frees this card's four blocks and then both whole lists, cards
        // from earlier calls included, leaving the handle with no cards.
        if (sos == nullptr || sosMem == nullptr || ocb == nullptr || ocbMem == nullptr) {
            free(sos);
            free(sosMem);
            free(ocb);
            free(ocbMem);
            _FreeSosOcList(g);
            _FreeOcbOcList(g);
            return FALSE;
        }
        sos->SosDebugMem = sosMem;
        sos->OcId = static_cast<UINT16>(OC_ID_SOS_FLAG + i);
        sos->PciBus = Bus[i];
        sos->PciDevice = Device[i];
        _AppendSosOc(g, sos);

        ocb->OcbDebugMem = ocbMem;
        ocb->DeviceCap = cap;
        ocb->OcId = static_cast<UINT16>(OC_ID_OCB_FLAG + i);
        ocb->PciBus = Bus[i];
        ocb->PciDevice = Device[i];
        // The OCB instance addresses point into ocbMem->OcMem, so this card's OCBB reads and
        // writes go to that buffer.
        _InitOcbOc(ocb, reinterpret_cast<QRX_PHYSICAL_ADDRESS>(ocbMem->OcMem));
        _AppendOcbOc(g, ocb);
        supported++;
    }

    // The counts grow by the new cards and the arrays are rebuilt from the whole lists, so cards
    // from earlier calls stay listed.
    g->g_NumSosDevices += supported;
    g->g_NumOcbDevices += supported;
    if (supported != 0 && (!_BuildSosOcArray(g) || !_BuildOcbOcArray(g))) {
        _FreeSosOcList(g);
        _FreeOcbOcList(g);
        return FALSE;
    }
    return TRUE;
}

// Returns a fresh copy for FreeDevices. It returns 0 with *SosOc null for an unrecognised handle,
// no cards, or a failed copy.
UINT32 GetSosDevices(COMMON_AGENT_HANDLE CommonAgentHandle, OPTION_CARD **SosOc)
{
    if (SosOc == nullptr)
        return 0;
    *SosOc = nullptr;
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    if (g == nullptr || g->g_SosOcArray == nullptr || g->g_NumSosDevices == 0)
        return 0;
    *SosOc = CopyCards(g->g_SosOcArray, g->g_NumSosDevices);
    return *SosOc != nullptr ? g->g_NumSosDevices : 0;
}

UINT32 GetOcbDevices(COMMON_AGENT_HANDLE CommonAgentHandle, OPTION_CARD **OcbOc)
{
    if (OcbOc == nullptr)
        return 0;
    *OcbOc = nullptr;
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    if (g == nullptr || g->g_OcbOcArray == nullptr || g->g_NumOcbDevices == 0)
        return 0;
    *OcbOc = CopyCards(g->g_OcbOcArray, g->g_NumOcbDevices);
    return *OcbOc != nullptr ? g->g_NumOcbDevices : 0;
}

// Frees a copy from GetSosDevices or GetOcbDevices; the handle is not consulted.
BOOLEAN FreeDevices(COMMON_AGENT_HANDLE /*CommonAgentHandle*/, OPTION_CARD *Oc)
{
    free(Oc);
    return TRUE;
}

BOOLEAN CommonAgentExit(COMMON_AGENT_HANDLE CommonAgentHandle)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    if (g == nullptr)
        return FALSE;
    FreeGlobals(g);
    return TRUE;
}

UINT32 GetCommonAgentError() { return g_cae_errno; }

// Messages are indexed by code, so their order must follow the CAE_ERROR_ values from
// CAE_ERROR_NONE up; a code past the end reads as unknown.
const char *GetCommonAgentErrorStr()
{
    static const char *const messages[] = {
        "No Error",
        "Cannot initialize physical memory access",
        "Cannot allocate memory",
        "Cannot retrieve OCSD/OCBB physical addresss",
        "Cannot read SMBIOS table",
        "Cannot read OCSD Header",
        "Cannot read OCSD Option Card structure",
        "Cannot add new OCSD Option Card",
        "Cannot read OCBB Header",
        "Cannot read OCBB Option Card structure",
        "Cannot add new OCBB Option Card",
    };
    if (g_cae_errno < sizeof messages / sizeof messages[0])
        return messages[g_cae_errno];
    return "Unknown Error";
}
