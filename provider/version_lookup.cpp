/*
 * Keeps a fixed, read-only table of version records and exports two C entry points, one giving the
 * address of a record's version text and one copying the first matching table row into the
 * caller's record.
 */
#include "provider/version_lookup.h"

#include <string.h>

namespace {

const orvekcim_Info current_infos[] = {
    {"0.0.0.1"},
};
constexpr int item_count = sizeof current_infos / sizeof current_infos[0];

}  // namespace

char *orvekcim_Getversion_id(orvekcim_Info *info) noexcept {
    if (info == nullptr) return nullptr;
    return info->version_id;
}

int orvekcim_LookupByversion_id(const char *version_id, orvekcim_Info *info) noexcept {
    if (info == nullptr) return -1;  // nowhere to copy a row to
    for (int i = 0; i < item_count; ++i) {
        const orvekcim_Info *row = &current_infos[i];
        // A null key matches the first row, and at most 20 bytes are compared.
        if (version_id == nullptr ||
            strncmp(version_id, row->version_id, ORVEKCIM_VERSION_ID_SIZE) == 0) {
            memcpy(info, row, sizeof *info);
            return 0;
        }
    }
    return -1;
}
