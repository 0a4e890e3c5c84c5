// libFuzzer target for the VPD parser and the boot data it feeds: any image,
// of any word count, either parses into items that lie inside the 256-byte
// image or is refused; every lookup gives a zero-terminated value that fits
// its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common_api/common_api.h"
#include "vpd/vpd.h"

namespace {

void check_lookup(VPD *vpd, VPD_TYPE type, const char *key) {
    VPD_FIELD field;
    memset(&field, 0xA5, sizeof field);
    UINT8 k[2] = {static_cast<UINT8>(key[0]), static_cast<UINT8>(key[1])};
    if (FindVPDField(vpd, type, k, &field) != VPD_SUCCESS) return;
    if (field.length >= VPD_MAX_SIZE_BYTES || field.value[field.length] != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte picks the word count the caller claims (0 and counts
    // past the image are refused); the rest is the image.
    if (size < 1) return 0;
    const UINT16 words = data[0] <= VPD_MAX_WORDS ? data[0] : static_cast<UINT16>(data[0] * 3);
    UINT16 image[VPD_MAX_WORDS + 1] = {};
    memcpy(image, data + 1, size - 1 < sizeof image ? size - 1 : sizeof image);

    static VPD vpd;
    const UINT16 rc = LoadVPDFromBuffer(image, words, &vpd);
    if (words == 0 || words > VPD_MAX_WORDS) {
        if (rc != VPD_ERR_BAD_ARGUMENT) abort();
        return 0;
    }
    if (rc != VPD_SUCCESS) {
        if (rc != VPD_ERR_MALFORMED) abort();
        return 0;
    }
    if (vpd.actual_size == 0 || vpd.actual_size > VPD_MAX_SIZE_BYTES ||
        vpd.field_count > VPD_MAX_FIELDS)
        abort();
    for (unsigned i = 0; i < vpd.field_count; i++) {
        const internal_field &f = vpd.fields[i];
        if (static_cast<unsigned>(f.offset) + f.length > VPD_MAX_SIZE_BYTES) abort();
    }

    check_lookup(&vpd, TYPE_LSTRING, "\0\0");
    for (const char *key : {"PN", "SN", "EC", "MN", "V0", "RV"}) check_lookup(&vpd, TYPE_VPDR_FIELD, key);
    for (const char *key : {"V1", "YA", "RW"}) check_lookup(&vpd, TYPE_VPDW_FIELD, key);

    HP_OCB_BOOT_DATA boot;
    memset(&boot, 0, sizeof boot);
    FillOcbVpdData(&boot, &vpd);
    return 0;
}
