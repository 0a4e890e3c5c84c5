// Builders for VPD test images.
#ifndef ORVEK_TESTS_VPD_VPD_IMAGE_H
#define ORVEK_TESTS_VPD_VPD_IMAGE_H

#include <initializer_list>
#include <string>
#include <vector>

#include "common_api/qrxtypes.h"

namespace vpdtest {

using Bytes = std::vector<UINT8>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes fill(size_t n, UINT8 v = 'x') { return Bytes(n, v); }

// Large resource with an explicit (possibly wrong) length field.
inline Bytes large(UINT8 tag, unsigned declared, const Bytes &body)
{
    return cat({{tag, static_cast<UINT8>(declared & 0xFF), static_cast<UINT8>(declared >> 8)}, body});
}

inline Bytes id_string(const std::string &s) { return large(0x82, static_cast<unsigned>(s.size()), text(s)); }
inline Bytes vpd_r(const Bytes &body) { return large(0x90, static_cast<unsigned>(body.size()), body); }
inline Bytes vpd_w(const Bytes &body) { return large(0x91, static_cast<unsigned>(body.size()), body); }
inline Bytes end_tag() { return {0x78}; }

inline Bytes keyword(const char *key, const Bytes &data)
{
    return cat({{static_cast<UINT8>(key[0]), static_cast<UINT8>(key[1]), static_cast<UINT8>(data.size())}, data});
}
inline Bytes keyword(const char *key, const std::string &data) { return keyword(key, text(data)); }

// The image as the EEPROM delivers it: 16-bit words, byte 2i in the low
// half of word i, or in the high half when `reversed`. Padded with zeros.
inline std::vector<UINT16> words(const Bytes &image, bool reversed = false)
{
    std::vector<UINT16> w(128, 0);
    for (size_t i = 0; i < image.size() && i < 256; i++) {
        const bool high = ((i & 1) != 0) != reversed;
        w[i / 2] = static_cast<UINT16>(w[i / 2] | (high ? image[i] << 8 : image[i]));
    }
    return w;
}

}  // namespace vpdtest

#endif
