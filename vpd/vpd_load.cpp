// Loading and dissecting a VPD image.
//
// An image is a sequence of resources. A large resource is a tag byte, a
// 16-bit little-endian length and that many data bytes; the keyword areas
// (VPD-R, VPD-W) hold keywords of two key characters, a length byte and the
// data. The small end tag closes the image. Every length comes from the
// EEPROM and is checked against the 256-byte image before it is used.
#include <cstring>

#include "vpd/vpd_priv.h"

namespace {

constexpr unsigned IMAGE = VPD_MAX_SIZE_BYTES;
constexpr unsigned HEADER = 3;  // large-resource tag + length, or keyword header

// Keywords accepted in either area; a row with second character 0 accepts
// any second character. "RV" is handled on its own (read-only area only).
struct KeyRule {
    char first;
    char second;
};
constexpr KeyRule kAcceptedKeys[] = {
    {'V', 0}, {'Y', 0}, {'P', 'N'}, {'E', 'C'}, {'S', 'N'}, {'M', 'N'}, {'R', 'W'}, {'C', 'P'},
};

bool key_accepted(UINT8 k0, UINT8 k1)
{
    for (const KeyRule &r : kAcceptedKeys) {
        if (k0 == static_cast<UINT8>(r.first) && (r.second == 0 || k1 == static_cast<UINT8>(r.second))) {
            return true;
        }
    }
    return false;
}

// Length field of the large resource whose tag is at `tag`.
unsigned large_length(const VPD *pv, unsigned tag)
{
    return vpd_byte(pv, tag + 1) | (static_cast<unsigned>(vpd_byte(pv, tag + 2)) << 8);
}

// Appends an item; every item covers at least one image byte and the table
// holds one entry per possible item, so a full table means a broken caller.
internal_field *append(VPD *pv, VPD_TYPE type, unsigned length, unsigned offset)
{
    if (pv->field_count >= VPD_MAX_FIELDS) {
        return nullptr;
    }
    internal_field *f = &pv->fields[pv->field_count++];
    f->type = type;
    f->length = static_cast<UINT16>(length);
    f->offset = static_cast<UINT16>(offset);
    return f;
}

bool dissect_string(VPD *pv, unsigned &off)
{
    if (off + 2 >= IMAGE) {
        vpddbg("Error: DissectString: SIZE\n");
        return false;
    }
    const unsigned len = large_length(pv, off);
    const unsigned start = off + HEADER;  // <= IMAGE
    if (len > IMAGE - start) {
        vpddbg("Error: DissectString: SIZE (1)\n");
        return false;
    }
    if (append(pv, TYPE_LSTRING, len, start) == nullptr) {
        return false;
    }
    off = start + len;
    return true;
}

// One keyword of a keyword area; the caller checks the area's end.
bool dissect_keyword(VPD *pv, unsigned &off, bool read_only)
{
    if (off + 2 >= IMAGE) {
        vpddbg("Error: DissectKey:SIZE\n");
        return false;
    }
    const unsigned key_off = off;
    const UINT8 k0 = vpd_byte(pv, off);
    const UINT8 k1 = vpd_byte(pv, off + 1);
    const unsigned len = vpd_byte(pv, off + 2);
    const unsigned start = off + HEADER;  // <= IMAGE
    const bool checksum = k0 == 'R' && k1 == 'V';
    // The checksum byte is read even when a read-only "RV" declares no data,
    // so such an "RV" needs one byte of image behind its header.
    const unsigned need = (checksum && read_only && len == 0) ? 1 : len;
    if (need > IMAGE - start) {
        vpddbg("Error: DissectString: SIZE (1)\n");
        return false;
    }
    internal_field *f = append(pv, read_only ? TYPE_VPDR_FIELD : TYPE_VPDW_FIELD, len, start);
    if (f == nullptr) {
        return false;
    }
    f->key[0] = k0;
    f->key[1] = k1;
    if (checksum) {
        if (!read_only) {
            vpddbg("Checksum encountered in VPDW!\n");
            return false;
        }
        // Recorded, not verified.
        f->type = TYPE_VPDR_CHECKSUM;
        f->checksum = vpd_byte(pv, start);
        pv->checksum = f->checksum;
        off = start + need;
        return true;
    }
    if (!key_accepted(k0, k1)) {
        vpddbg("Error: DissectVPDKey: Unknown '%c%c' at offset %d\n", k0, k1, static_cast<int>(key_off));
        return false;
    }
    off = start + len;
    return true;
}

bool dissect_area(VPD *pv, unsigned &off, bool read_only)
{
    if (off + 2 >= IMAGE) {
        vpddbg("Error: SIZE\n");
        return false;
    }
    const unsigned len = large_length(pv, off);
    const unsigned start = off + HEADER;  // <= IMAGE
    if (len > IMAGE - start) {
        vpddbg("Error: DissectString: SIZE (1)\n");
        return false;
    }
    if (append(pv, read_only ? TYPE_VPDR_HEADER : TYPE_VPDW_HEADER, len, start) == nullptr) {
        return false;
    }
    const unsigned area_end = start + len;
    off = start;
    while (off < area_end) {
        if (!dissect_keyword(pv, off, read_only)) {
            return false;
        }
    }
    if (off != area_end) {
        // The last keyword ran past the area's declared end.
        vpddbg("byteoffset does not match hive_end (%d %d)\n", static_cast<int>(off),
               static_cast<int>(area_end));
        return false;
    }
    return true;
}

bool is_tag(UINT8 b)
{
    return b == VPD_TAG_VPDR || b == VPD_TAG_ID_STRING || b == VPD_TAG_END || b == VPD_TAG_VPDW;
}

// Images whose words were stored with their bytes swapped show a known tag
// in byte 1 rather than byte 0.
void detect_byte_order(VPD *pv)
{
    if (is_tag(vpd_byte(pv, 0))) {
        return;
    }
    if (is_tag(vpd_byte(pv, 1))) {
        pv->is_byte_reversed = 1;
    }
}

enum class Walk { Done, Failed, RanOut };

Walk walk(VPD *pv)
{
    unsigned off = 0;
    for (;;) {
        if (off >= IMAGE) {
            vpddbg("Error: reached VPD end without seeing SMALL_RESOURCE_END\n");
            return Walk::RanOut;
        }
        const UINT8 tag = vpd_byte(pv, off);
        bool ok;
        switch (tag) {
        case VPD_TAG_ID_STRING:
            ok = dissect_string(pv, off);
            break;
        case VPD_TAG_VPDR:
            ok = dissect_area(pv, off, true);
            break;
        case VPD_TAG_VPDW:
            ok = dissect_area(pv, off, false);
            break;
        case VPD_TAG_END:
            if (append(pv, TYPE_END, 0, off) == nullptr) {
                return Walk::Failed;
            }
            pv->actual_size = static_cast<UINT16>(off + 1);
            return Walk::Done;
        default:
            vpddbg("In DissectField, byteoffset %d, tag is %d\n", static_cast<int>(off), tag);
            ok = false;
            break;
        }
        if (!ok) {
            return Walk::Failed;
        }
    }
}

}  // namespace

UINT16 LoadVPDFromBuffer(UINT16 *buf, UINT16 size_in_words, VPD *pv)
{
    if (pv == nullptr || buf == nullptr || size_in_words == 0 || size_in_words > VPD_MAX_WORDS) {
        return VPD_ERR_BAD_ARGUMENT;
    }
    std::memset(pv, 0, sizeof *pv);
    pv->is_buffer = 1;
    pv->max_size_bytes = VPD_MAX_SIZE_BYTES;
    std::memcpy(pv->vpd_image, buf, size_in_words * sizeof(UINT16));
    detect_byte_order(pv);

    switch (walk(pv)) {
    case Walk::Done:
        return VPD_SUCCESS;
    case Walk::Failed:
        vpddbg("\n");
        vpddbg("   Raw VPD view\n");
        vpddbg("   ------------\n");
        return VPD_ERR_MALFORMED;
    case Walk::RanOut:
        break;
    }
    return VPD_ERR_MALFORMED;
}
