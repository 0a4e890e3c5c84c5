// Lookup of one item of a parsed VPD image.
#include <cstring>

#include "vpd/vpd_priv.h"

namespace {

bool matches(const internal_field &f, VPD_TYPE type, const UINT8 *key)
{
    switch (type) {
    case TYPE_LSTRING:
        return f.type == TYPE_LSTRING;
    case TYPE_VPDR_FIELD:
    case TYPE_VPDW_FIELD:
        return f.type == type && f.key[0] == key[0] && f.key[1] == key[1];
    default:
        // Headers, the checksum and the end tag cannot be looked up.
        return false;
    }
}

}  // namespace

UINT16 FindVPDField(VPD *pv, VPD_TYPE type, UINT8 *key, VPD_FIELD *pfield)
{
    if (pv == nullptr || pfield == nullptr) {
        return VPD_ERR_BAD_ARGUMENT;
    }
    if (pv->field_count == 0) {
        return VPD_ERR_NOT_FOUND;
    }
    if ((type == TYPE_VPDR_FIELD || type == TYPE_VPDW_FIELD) && key == nullptr) {
        return VPD_ERR_BAD_ARGUMENT;
    }
    const unsigned count = pv->field_count < VPD_MAX_FIELDS ? pv->field_count : VPD_MAX_FIELDS;
    for (unsigned i = 0; i < count; i++) {
        const internal_field &f = pv->fields[i];
        if (!matches(f, type, key)) {
            continue;
        }
        // The value and its terminating zero must fit in the result.
        if (f.length >= VPD_MAX_SIZE_BYTES) {
            return VPD_ERR_BAD_ARGUMENT;
        }
        std::memset(pfield, 0, sizeof *pfield);
        pfield->type = f.type;
        pfield->key[0] = f.key[0];
        pfield->key[1] = f.key[1];
        pfield->length = f.length;
        for (unsigned b = 0; b < f.length; b++) {
            pfield->value[b] = vpd_byte(pv, f.offset + b);
        }
        pfield->value[f.length] = 0;
        return VPD_SUCCESS;
    }
    return VPD_ERR_NOT_FOUND;
}
