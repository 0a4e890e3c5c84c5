// Physical memory access through the network drivers.
//
// Nothing maps physical memory: a driver copies the bytes. Each access tries
// the legacy driver's private request first and, when that fails, the native
// driver's page requests. Results are QRX_STATUS: 0 success; PHYS_MEM_EINVAL
// (-22) when no driver could be reached or a legacy transfer failed; 1 when a
// native page request failed.
#ifndef ORVEK_PLATFORM_PHYS_MEM_H
#define ORVEK_PLATFORM_PHYS_MEM_H

#include "common_api/qrxtypes.h"

#define PHYS_MEM_EINVAL ((QRX_STATUS)-22)
#define PHYS_MEM_PAGE_SIZE 4096u

// The entry points of the common agent library.
QRX_STATUS _ReadPhyMem(void *Dest, QRX_PHYSICAL_ADDRESS Src, UINT32 Len);
QRX_STATUS _WritePhyMem(QRX_PHYSICAL_ADDRESS Dest, void *Src, UINT32 Len);

// Legacy transport: the whole range in one private request on the node in
// legacy::dev_path (found again by discovery when it cannot be opened).
QRX_STATUS _EsxReadPhyMem(void *Dest, QRX_PHYSICAL_ADDRESS Src, UINT32 Len);
QRX_STATUS _EsxWritePhyMem(QRX_PHYSICAL_ADDRESS Dest, void *Src, UINT32 Len);

// Native transport: page by page through the first device of the first
// native driver that lists one (which becomes the current native device).
UINT32 _EsxnReadPhyMem(void *Dest, QRX_PHYSICAL_ADDRESS Src, UINT32 Len);
QRX_STATUS _EsxnWritePhyMem(QRX_PHYSICAL_ADDRESS Dest, void *Src, UINT32 Len);

// One 4096-byte page at a page-aligned address, through the current native
// device: 0, or 1 on failure.
QRX_STATUS _EsxReadMemoryBuffer(UINT8 *Dest, QRX_PHYSICAL_ADDRESS Address);
QRX_STATUS _EsxWriteMemoryBuffer(QRX_PHYSICAL_ADDRESS Dest, void *Src);

namespace legacy {
// Device node of the legacy driver that answered the discovery probe; empty
// until one did. Kept for the life of the process, replaced by a later
// successful discovery.
#define LEGACY_DEV_PATH_SIZE 256
extern char dev_path[LEGACY_DEV_PATH_SIZE];
}  // namespace legacy

#endif
