// `orvek-hostsim decode`: both regions read back from a run's dump folder or
// from a raw memory image, through the same decoding as the running
// management processor's view.
#ifndef ORVEK_HOSTSIM_MEMORY_DECODE_H
#define ORVEK_HOSTSIM_MEMORY_DECODE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "hostsim/region_decoder.h"

namespace hostsim {

// Exit status of a decode that cannot be done (usage, missing or short file,
// no region where one is expected).
constexpr int kDecodeError = 2;

struct DecodeOptions {
    std::string dump_dir;  // a run's dump folder: physmem.bin and smbios.bin, or
    std::string image;     // a raw memory image
    // Header addresses. With an image at least one is needed; with a dump
    // folder they stand instead of the pointers in smbios.bin.
    std::optional<uint64_t> ocsd;
    std::optional<uint64_t> ocbb;
    uint64_t base = 0;  // physical address of the image's byte 0 (images only)
    bool json = false;  // JSON as in mp-view.json instead of the table
    FILE *out = stdout;  // the decode; null: none
    FILE *err = stderr;  // errors and notes; null: none
};

struct DecodeResult {
    int status = 0;
    std::string error;  // why nothing was decoded
    std::string source;  // the line that says what was read from where
    MpView view;
};

DecodeResult decode_memory(const DecodeOptions &options);

// Where an SMBIOS image points for one signature ("$OCS" or "$OCB"): its
// first occurrence followed by the header address in 8 little-endian bytes,
// as the agent scans for it.
struct RegionPointer {
    bool found = false;      // signature and address whole
    bool cut_short = false;  // a signature the image ends within its address
    size_t offset = 0;       // of the signature in the image
    uint64_t address = 0;
};
RegionPointer find_region_pointer(std::span<const uint8_t> smbios, const char *signature);

// An address as given on the command line: decimal, or hex after "0x".
std::optional<uint64_t> parse_address(const std::string &text);

}  // namespace hostsim

#endif
