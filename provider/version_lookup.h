// The library's version table and its exported lookup.
#ifndef ORVEK_PROVIDER_VERSION_LOOKUP_H
#define ORVEK_PROVIDER_VERSION_LOOKUP_H

#define ORVEKCIM_VERSION_ID_SIZE 20

extern "C" {

// One row: NUL-padded version text.
struct orvekcim_Info {
    char version_id[ORVEKCIM_VERSION_ID_SIZE];
};

// Address of the record's version text.
__attribute__((visibility("default"))) char *orvekcim_Getversion_id(orvekcim_Info *info) noexcept;

// Copies the first row whose text equals the first 20 characters of
// `version_id` (a null key matches any row) into *info: 0. No match: -1, and
// *info is left alone.
__attribute__((visibility("default"))) int orvekcim_LookupByversion_id(const char *version_id,
                                                                       orvekcim_Info *info) noexcept;
}

#endif
