// Copies into and out of a card's OCBB instance: physical memory through the
// drivers, or, in debug mode, the ordinary memory the node's addresses point
// into.
#include <stdint.h>
#include <string.h>

#include "common_api/common_api_internals.h"
#include "platform/phys_mem.h"

UINT32 _Align(UINT32 Offset) { return (Offset + 7u) & ~7u; }

UINT32 _OcbInstanceSize(const COMMON_AGENT_GLOBALS *Globals)
{
    return Globals->g_CommonDebug ? OCB_DEBUG_MEM_SIZE : Globals->g_OcbShareMemoryInstanceSize;
}

BOOLEAN _OcbWrite(const COMMON_AGENT_GLOBALS *Globals, QRX_PHYSICAL_ADDRESS Dest, const void *Src,
                  UINT32 Len)
{
    if (Globals->g_CommonDebug) {
        memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(Dest)), Src, Len);
        return TRUE;
    }
    return _WritePhyMem(Dest, const_cast<void *>(Src), Len) == 0;
}

BOOLEAN _OcbRead(const COMMON_AGENT_GLOBALS *Globals, void *Dest, QRX_PHYSICAL_ADDRESS Src,
                 UINT32 Len)
{
    if (Globals->g_CommonDebug) {
        memcpy(Dest, reinterpret_cast<const void *>(static_cast<uintptr_t>(Src)), Len);
        return TRUE;
    }
    return _ReadPhyMem(Dest, Src, Len) == 0;
}
