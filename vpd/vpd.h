// Parser for a PCI Vital Product Data image (the resource format of the PCI
// Local Bus standard) and lookup of its items. Read-only: the parser
// never changes VPD.
#ifndef ORVEK_VPD_VPD_H
#define ORVEK_VPD_VPD_H

#include "common_api/qrxtypes.h"

#define VPD_MAX_SIZE_BYTES 256
#define VPD_MAX_WORDS (VPD_MAX_SIZE_BYTES / 2)
#define VPD_MAX_FIELDS 128

// Result codes of LoadVPDFromBuffer and FindVPDField.
#define VPD_SUCCESS 0
#define VPD_ERR_BAD_ARGUMENT 4  // missing record, buffer or key; bad word count; value too long
#define VPD_ERR_MALFORMED 6     // the image does not follow the resource format
#define VPD_ERR_NOT_FOUND 7     // no item of the requested kind

// Kind of a dissected item.
enum VPD_TYPE : UINT32 {
    TYPE_LSTRING = 1,        // identifier string (large resource 0x82)
    TYPE_VPDR_HEADER = 2,    // read-only keyword area (large resource 0x90)
    TYPE_VPDW_HEADER = 3,    // read/write keyword area (large resource 0x91)
    TYPE_VPDR_FIELD = 4,     // keyword in the read-only area
    TYPE_VPDW_FIELD = 5,     // keyword in the read/write area
    TYPE_VPDR_CHECKSUM = 6,  // "RV" in the read-only area
    TYPE_END = 7,            // end tag (small resource 0x78)
};

typedef void *QRX_ADAPTER_HANDLE;

// One dissected item, in image order.
struct internal_field {
    VPD_TYPE type;
    UINT8 key[2];     // keyword characters; 0 for resources
    UINT16 length;    // bytes of data
    UINT16 offset;    // image offset of the data (of the tag itself for TYPE_END)
    UINT8 checksum;   // first data byte for TYPE_VPDR_CHECKSUM, else 0
};

// A parsed image. Owned by the caller; filled by LoadVPDFromBuffer.
struct VPD {
    BOOLEAN is_modified;       // stays 0
    BOOLEAN is_buffer;         // 1: loaded from a caller's buffer
    BOOLEAN is_byte_reversed;  // 1: the two bytes of every word are swapped
    UINT16 ptr;                // not used by the parser
    UINT16 offset;             // not used by the parser
    QRX_ADAPTER_HANDLE handle; // not used by the parser
    UINT16 vpd_image[VPD_MAX_WORDS];
    internal_field fields[VPD_MAX_FIELDS];
    UINT16 field_count;
    UINT16 actual_size;  // bytes up to and including the end tag
    UINT16 max_size_bytes;
    UINT16 internal_enum;  // not used by the parser
    UINT8 checksum;        // copy of the "RV" checksum byte (not verified)
};

// One looked-up item.
struct VPD_FIELD {
    VPD_TYPE type;
    UINT8 key[2];
    UINT16 length;
    UINT8 value[VPD_MAX_SIZE_BYTES];  // the data and a terminating zero byte
};

// Copies size_in_words (1..128) words of image into *pv and dissects it.
UINT16 LoadVPDFromBuffer(UINT16 *buf, UINT16 size_in_words, VPD *pv);

// Copies the first item of `type` into *pfield: the first identifier string
// for TYPE_LSTRING (key ignored, may be null), or the first keyword of that
// area whose two characters equal key[0], key[1].
UINT16 FindVPDField(VPD *pv, VPD_TYPE type, UINT8 *key, VPD_FIELD *pfield);

#endif
