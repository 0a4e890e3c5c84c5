// Hand-built region bytes for the management processor's tests: every field
// is placed at its raw byte offset, independent of the agent's own layouts.
#ifndef ORVEK_TESTS_HOSTSIM_MP_TEST_IMAGES_H
#define ORVEK_TESTS_HOSTSIM_MP_TEST_IMAGES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mptest {

// Little-endian byte buffer. Every write goes through at(), so an offset past the buffer's size
// throws std::out_of_range rather than growing the buffer.
struct Bytes {
    std::vector<uint8_t> b;
    explicit Bytes(size_t size = 0) : b(size) {}
    void put8(size_t off, uint8_t v) { b.at(off) = v; }
    // Low byte first: put16(58, 0xF3E1) leaves 0xE1 at 58 and 0xF3 at 59. put32 and put64 use the
    // same loop.
    void put16(size_t off, uint16_t v) {
        for (int i = 0; i < 2; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    void put32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    void put64(size_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    // Fixed-width text, padded with `pad`.
    void text(size_t off, const std::string &s, size_t width, char pad = ' ') {
        // Writes exactly width bytes, cutting longer strings and padding shorter ones. At width
        // 80, "fw 7.10.2" takes 9 text bytes and 71 pad bytes.
        for (size_t i = 0; i < width; ++i)
            b.at(off + i) = static_cast<uint8_t>(i < s.size() ? s[i] : pad);
    }
    void raw(size_t off, const std::vector<uint8_t> &bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) b.at(off + i) = bytes[i];
    }
    // Region subcode header.
    void header(size_t off, const char *sig, uint8_t subcode, uint8_t instance, uint8_t r0 = 0,
                uint8_t r1 = 0) {
        // Eight bytes in all, so record fields start at off + 8.
        text(off, sig, 4);
        put8(off + 4, subcode);
        put8(off + 5, instance);
        put8(off + 6, r0);
        put8(off + 7, r1);
    }
};

// Item sizes of the four ETOCs, in entry order.
inline const std::vector<uint8_t> kBootItems = {40, 10, 2, 2, 2, 2, 80, 2, 2, 1, 2, 2, 2, 2};
// Item sizes plus the 8-byte header give a record's length: 3 + 8 = 11, which is why kFirstPort is
// kLpData + 11.
inline const std::vector<uint8_t> kDeviceItems = {1, 1, 1};
// These 21 sizes add to 106, so a port record is 114 bytes, the stride in port_offset.
inline const std::vector<uint8_t> kPortItems = {1, 1, 4, 1, 1, 1, 4, 4, 8, 8, 8,
                                                8, 8, 8, 4, 4, 8, 8, 8, 8, 1};
// These 27 sizes add to 121, so a function record is 129 bytes, the stride in func_offset.
inline const std::vector<uint8_t> kFuncItems = {1, 1, 12, 8, 8, 8, 8, 2, 2, 4, 2, 1, 2, 2,
                                                8, 8, 8, 8, 1, 2, 1, 4, 4, 4, 4, 4, 4};

// An ETOC: header, one text entry per item, six zero bytes.
inline std::vector<uint8_t> etoc(const char *sig, uint8_t subcode, uint8_t instances,
                                 uint8_t reserved0, const std::vector<uint8_t> &sizes) {
    // The device ETOC is 8 + 14 * 3 + 6 = 56 bytes, so it ends at 544, where the port ETOC starts.
    // The port ETOC's 308 bytes end at 852, the function ETOC's start.
    Bytes e(8 + 14 * sizes.size() + 6);
    e.header(0, sig, subcode, instances, reserved0);
    for (size_t i = 0; i < sizes.size(); ++i) {
        size_t off = 8 + 14 * i;
        // The subcode is shifted into the second byte (subcode 4 gives 0x68). The item index goes
        // in the fourth byte and the item size in the sixth.
        e.raw(off, {0x83, static_cast<uint8_t>(0x60 | (subcode << 1)), 0x00,
                    static_cast<uint8_t>(i), 0x20, sizes[i]});
        e.text(off + 6, "ITEM" + std::to_string(i), 8);
    }
    return e.b;
}

// Instance offsets of a correctly laid out card.
constexpr size_t kBootEtoc = 112, kBootData = 328, kDeviceEtoc = 488, kPortEtoc = 544,
                 kFuncEtoc = 852, kLpData = 1248, kFirstPort = 1259;
inline size_t port_offset(size_t p) { return kFirstPort + 114 * p; }
// Function records follow all port records, so their start moves with the port count. With 2
// ports, function 1 starts at 1259 + 228 + 129 = 1616.
inline size_t func_offset(size_t ports, size_t f) { return kFirstPort + 114 * ports + 129 * f; }

struct InstanceSpec {
    uint8_t bus = 0x05, device = 0x00;
    unsigned ports = 2, funcs_per_port = 1;
    uint32_t data_access = 0xFFFFFFFF;
    bool published = true;   // RBAF, ETOCs and boot data written
    bool polled = true;      // low-priority records written
    uint8_t update_state = 6;
    size_t size = 0x1000;
};

// A card instance as a correct agent leaves it.
inline Bytes instance(const InstanceSpec &s) {
    // The buffer starts zero-filled, so unwritten fields read 0. A size too small for the ports
    // and functions makes a put throw.
    Bytes in(s.size);
    // The bus goes in bits 8–15 and the device in bits 16–23. The defaults give bytes 00 05 00 00
    // at offsets 4–7.
    in.put32(4, static_cast<uint32_t>(s.bus) << 8 | static_cast<uint32_t>(s.device) << 16);
    in.put32(16, s.data_access);
    if (!s.published) return in;
    const unsigned funcs = s.ports * s.funcs_per_port;
    // RBAF
    const uint32_t offs[8] = {48, 0, 0, 424, 264, 0, 0, 1184};
    // The offsets count from byte 64: 48, 264, 424 and 1184 land on kBootEtoc, kBootData,
    // kDeviceEtoc and kLpData.
    for (int i = 0; i < 8; ++i) in.put32(64 + 4 * i, offs[i]);
    in.raw(96, {255, 0, 0, 60, 5, 5, 0, 0, 5, 5, 0, 0, s.update_state});
    in.raw(kBootEtoc, etoc("BTCD", 1, 1, 14, kBootItems));
    in.raw(kDeviceEtoc, etoc("LOPD", 3, 1, 3, kDeviceItems));
    in.raw(kPortEtoc, etoc("LOPD", 4, static_cast<uint8_t>(s.ports), 21, kPortItems));
    in.raw(kFuncEtoc, etoc("LOPD", 5, static_cast<uint8_t>(funcs), 29, kFuncItems));
    // Boot data
    in.header(kBootData, "BTCD", 1, 0);
    in.text(kBootData + 8, "Orvek 2-port 10GbE", 40);
    in.text(kBootData + 48, "SN12345678", 10);
    in.put16(kBootData + 58, 0xF3E1);
    in.put16(kBootData + 60, 0x0A01);
    in.put16(kBootData + 62, 0xF3E1);
    in.put16(kBootData + 64, 0x0011);
    in.text(kBootData + 66, "fw 7.10.2", 80);
    // Each field sits at the previous field's offset plus that field's kBootItems size.
    in.put16(kBootData + 146, static_cast<uint16_t>(s.ports));
    in.put16(kBootData + 148, static_cast<uint16_t>(s.funcs_per_port));
    in.put8(kBootData + 150, 1);
    in.put16(kBootData + 151, 0x3F3F);
    in.put16(kBootData + 153, 8);
    in.put16(kBootData + 155, 16);
    in.put16(kBootData + 157, s.bus);
    if (!s.polled) return in;
    in.header(kLpData, "LOPD", 3, 0);
    in.raw(kLpData + 8, {2, 17, 23});
    // Offsets follow kPortItems. For example, the four 8-byte counters at 81–112 are items 16–19,
    // and the link byte at 113 is item 20.
    for (unsigned p = 0; p < s.ports; ++p) {
        size_t o = port_offset(p);
        in.header(o, "LOPD", 4, static_cast<uint8_t>(p));
        in.put8(o + 8, 1);
        in.put8(o + 9, static_cast<uint8_t>(p));
        in.put32(o + 10, 10000);
        in.put32(o + 17, 3);            // RxDiscards
        in.put64(o + 81, 1000 + p);     // RxFramesReceived
        in.put64(o + 89, 64000 + p);    // RxBytesReceived
        in.put64(o + 97, 2000 + p);     // TxFramesSent
        in.put64(o + 105, 128000 + p);  // TxBytesSent
        in.put8(o + 113, 1);            // link up
    }
    // Functions are numbered across all ports, from 0 to funcs - 1. The last MAC byte of each is
    // 0x10 + f.
    for (unsigned f = 0; f < funcs; ++f) {
        size_t o = func_offset(s.ports, f);
        in.header(o, "LOPD", 5, static_cast<uint8_t>(f));
        in.put8(o + 8, 1);
        in.put8(o + 9, static_cast<uint8_t>(f));
        in.text(o + 10, "1.2.3", 12, '\0');
        in.raw(o + 22, {0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, static_cast<uint8_t>(0x10 + f)});
        in.put16(o + 54, 9000);
        in.put32(o + 58, 0x40000);
        in.put16(o + 65, 512);
        in.put16(o + 67, 1024);
        in.put32(o + 105, 0x14820001);
        in.put32(o + 125, 0xA0);
    }
    return in;
}

// One OCSD sensor (32 bytes) with a checksum that balances `bus_device`,
// plus `checksum_error`.
inline std::vector<uint8_t> sensor(uint32_t location, uint32_t temp, uint32_t caution,
                                   uint32_t maxop, uint16_t status, uint32_t count,
                                   uint32_t bus_device, uint32_t checksum_error = 0) {
    // The field order differs from the parameter order: caution is at 8, maxop at 12, status at 18
    // and temp at 20.
    Bytes s(32);
    s.put32(0, 1);
    s.put32(4, location);
    s.put32(8, caution);
    s.put32(12, maxop);
    s.put16(16, 2);
    s.put16(18, status);
    s.put32(20, temp);
    s.put32(24, count);
    uint32_t sum = bus_device;
    for (size_t off = 0; off < 28; off += 4)
        sum += static_cast<uint32_t>(s.b[off]) | s.b[off + 1] << 8 | s.b[off + 2] << 16 |
               static_cast<uint32_t>(s.b[off + 3]) << 24;
    // The stored word is the negated sum plus checksum_error. The seven words, this word and
    // bus_device therefore add up, modulo 2^32, to exactly checksum_error, which is 0 by default.
    s.put32(28, (0u - sum) + checksum_error);
    return s.b;
}

}  // namespace mptest

#endif
