// Sparse physical memory of the simulated host.
#include <string.h>

#include "hostsim/host_state.h"

namespace hostsim {

// Written as length <= limit - address so no sum can overflow: limit 0x1000, address 0xF00 and
// length 0x200 fail since 0x200 > 0x100.
bool PhysMemory::in_range(uint64_t address, size_t length) const {
    return address <= limit_ && length <= limit_ - address;
}

bool PhysMemory::read(uint64_t address, void *out, size_t length) const {
    if (!in_range(address, length)) return false;
    auto *dst = static_cast<uint8_t *>(out);
    // Splits the access at page boundaries; 32 bytes starting 16 before a boundary take 16 from
    // each page. Pages never written read as zeros and are not created. The mask needs kPageSize
    // to be a power of two.
    while (length > 0) {
        uint64_t page = address & ~(kPageSize - 1);
        size_t offset = static_cast<size_t>(address - page);
        size_t n = kPageSize - offset < length ? kPageSize - offset : length;
        auto it = pages_.find(page);
        if (it == pages_.end())
            memset(dst, 0, n);
        else
            memcpy(dst, it->second->data() + offset, n);
        dst += n;
        address += n;
        length -= n;
    }
    return true;
}

bool PhysMemory::write(uint64_t address, const void *data, size_t length) {
    if (!in_range(address, length)) return false;
    const auto *src = static_cast<const uint8_t *>(data);
    while (length > 0) {
        uint64_t page = address & ~(kPageSize - 1);
        size_t offset = static_cast<size_t>(address - page);
        size_t n = kPageSize - offset < length ? kPageSize - offset : length;
        auto &slot = pages_[page];
        // Allocated zero-filled on first write, so bytes around the written ones read back as
        // zero.
        if (!slot) slot = std::make_unique<Page>(Page{});
        memcpy(slot->data() + offset, src, n);
        src += n;
        address += n;
        length -= n;
    }
    return true;
}

}  // namespace hostsim
