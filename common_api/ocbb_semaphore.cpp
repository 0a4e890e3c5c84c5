// The OCBB device-access semaphore: the DataAccess word of a card's instance,
// shared with the management processor. The agent writes only after it has
// found the word at 0 and hands access back by storing all ones.
#include "common_api/common_api_internals.h"

namespace {

// Milliseconds the daemon waits before trying to acquire again.
constexpr UINT32 SEMAPHORE_WAIT_MS = 100;

OCB_OC *ResolveCard(COMMON_AGENT_HANDLE handle, UINT16 ocId, COMMON_AGENT_GLOBALS **globals)
{
    *globals = _GetCommonAgentGlobals(handle);
    OCB_OC *oc = _FindOcbOc(*globals, ocId);
    if (oc == nullptr || oc->AddrWriteSemaphore == 0)
        return nullptr;
    return oc;
}

}  // namespace

BOOLEAN AcquireOcbDeviceAccessSemaphore(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId)
{
    COMMON_AGENT_GLOBALS *g;
    OCB_OC *oc = ResolveCard(CommonAgentHandle, OcbOcId, &g);
    if (oc == nullptr)
        return FALSE;
    if (!g->g_CommonDebug) {
        UINT32 access = 0;
        if (!_OcbRead(g, &access, oc->AddrWriteSemaphore, sizeof access))
            return FALSE;
        if (access != OCB_DATA_ACCESS_FREE)
            return FALSE;
    }
    // A new window: records are placed from slot 0 again.
    oc->NumLpPortUpdate = 0;
    oc->NumLpFuncUpdate = 0;
    oc->LpDeviceUpdated = FALSE;
    return TRUE;
}

BOOLEAN ReleaseOcbDeviceAccessSemaphore(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId)
{
    COMMON_AGENT_GLOBALS *g;
    OCB_OC *oc = ResolveCard(CommonAgentHandle, OcbOcId, &g);
    if (oc == nullptr)
        return FALSE;
    if (oc->LpDeviceUpdated || oc->NumLpPortUpdate != 0 || oc->NumLpFuncUpdate != 0) {
        // The update mark goes out before access is handed back, so the
        // management processor never sees the window closed without it. Its
        // outcome does not decide the release.
        const UINT8 state = OCB_REGION_STATE_LP_DATA_UPDATED;
        _OcbWrite(g, oc->AddrRegionUpdateState, &state, sizeof state);
    }
    const UINT32 released = OCB_DATA_ACCESS_RELEASED;
    return _OcbWrite(g, oc->AddrWriteSemaphore, &released, sizeof released);
}

BOOLEAN GetOcbSemaphore(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId,
                        UINT32 *DeviceAccess)
{
    COMMON_AGENT_GLOBALS *g;
    OCB_OC *oc = ResolveCard(CommonAgentHandle, OcbOcId, &g);
    if (oc == nullptr || DeviceAccess == nullptr)
        return FALSE;
    return _OcbRead(g, DeviceAccess, oc->AddrWriteSemaphore, sizeof *DeviceAccess);
}

UINT32 GetWaitTimeForSemaphore() { return SEMAPHORE_WAIT_MS; }
