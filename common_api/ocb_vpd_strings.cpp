// The boot data's text fields from the adapter's VPD: the identifier string
// becomes the product name, the read-only "SN" keyword the serial number.
// Fields are fixed-width ASCII, blank-padded, without a NUL.
#include <stdio.h>
#include <string.h>

#include "common_api/common_api_internals.h"

void _CopyFill(CHAR *dest, size_t dlen, const CHAR *src, size_t slen)
{
    if (slen < dlen) {
        memcpy(dest, src, slen);
        memset(dest + slen, ' ', dlen - slen);
    } else {
        memcpy(dest, src, dlen);
    }
}

UINT32 FillOcbVpdData(HP_OCB_BOOT_DATA *BootData, VPD *VpdData)
{
    if (BootData == nullptr)
        return 0;
    VPD_FIELD field;
    memset(&field, 0, sizeof field);
    UINT16 rc = FindVPDField(VpdData, TYPE_LSTRING, nullptr, &field);
    if (rc != 0) {
        printf("%s: str failed with %d\n", "FillOcbVpdData", rc);
        return 0;
    }
    _CopyFill(BootData->ProductName, sizeof BootData->ProductName,
              reinterpret_cast<const CHAR *>(field.value), field.length);

    memset(&field, 0, sizeof field);
    UINT8 key[] = {'S', 'N'};
    rc = FindVPDField(VpdData, TYPE_VPDR_FIELD, key, &field);
    if (rc != 0) {
        printf("%s: sn failed with %d\n", "FillOcbVpdData", rc);
        return 0;
    }
    _CopyFill(BootData->SerialNumber, sizeof BootData->SerialNumber,
              reinterpret_cast<const CHAR *>(field.value), field.length);
    return 1;
}
