// Internals of the VPD parser shared by its source files and its tests.
#ifndef ORVEK_VPD_VPD_PRIV_H
#define ORVEK_VPD_VPD_PRIV_H

#include "vpd/vpd.h"

// Resource tags the parser knows. The end tag is the only small resource.
#define VPD_TAG_ID_STRING 0x82
#define VPD_TAG_VPDR 0x90
#define VPD_TAG_VPDW 0x91
#define VPD_TAG_END 0x78

// Byte i of the image: the low byte of word i/2 for even i, the high byte
// for odd i, the other way round in a byte-reversed image. Bytes past the
// image read as 0, so no caller can reach outside vpd_image.
inline UINT8 vpd_byte(const VPD *pv, unsigned i)
{
    if (i >= VPD_MAX_SIZE_BYTES) {
        return 0;
    }
    const UINT16 word = pv->vpd_image[i / 2];
    const bool high = ((i & 1u) != 0) != (pv->is_byte_reversed != 0);
    return static_cast<UINT8>(high ? word >> 8 : word & 0xFFu);
}

// Trace hook for the parser's diagnostics. They are discarded unless a
// receiver is installed (tests install one to read them).
typedef void (*vpd_trace_receiver)(const char *text);
void vpd_set_trace_receiver(vpd_trace_receiver receiver);  // null: discard
void vpddbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
