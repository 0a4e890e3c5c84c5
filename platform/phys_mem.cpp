// Physical memory access: the legacy driver first, then the native driver.
#include "platform/phys_mem.h"

QRX_STATUS _ReadPhyMem(void *Dest, QRX_PHYSICAL_ADDRESS Src, UINT32 Len) {
    if (_EsxReadPhyMem(Dest, Src, Len) == 0) return 0;
    return _EsxnReadPhyMem(Dest, Src, Len);
}

QRX_STATUS _WritePhyMem(QRX_PHYSICAL_ADDRESS Dest, void *Src, UINT32 Len) {
    if (_EsxWritePhyMem(Dest, Src, Len) == 0) return 0;
    return _EsxnWritePhyMem(Dest, Src, Len);
}
