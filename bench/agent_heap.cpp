/*
 * Replaces the process's malloc, calloc, realloc and free with wrappers over the C library's own
 * entry points. Each block whose immediate caller lies in the executable segment found by
 * watch_library is recorded in a fixed hash table. Frees and reallocations drop a block by address
 * whatever their caller, so a library block freed elsewhere still leaves the count. watch_library
 * must run before anything is counted, reset stops counting and empties the table, and live_bytes
 * reads the running total under the table's mutex. Sanitizer builds compile only stubs that report
 * nothing.
 */
#include "bench/agent_heap.h"

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature; either
// one selects the stub half at the end.
#define ORVEK_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEK_BENCH_ASAN 1
#endif
#endif

#if !defined(ORVEK_BENCH_ASAN)

extern "C" {
// The C library's own allocator entry points, which the wrappers call so that they do not call
// themselves.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

// Bounds [g_lo, g_hi) of the watched executable segment; g_hi of 0 means nothing is watched, which
// also turns forget into a no-op.
std::atomic<uintptr_t> g_lo{0}, g_hi{0};

// Live blocks of the library: open addressing on the block address. Sized
// far beyond what the agent holds at once (a few hundred blocks).
constexpr size_t kSlots = size_t{1} << 16;
// Marks a freed slot so that probes for later keys go on past it; only reset makes slots empty
// again.
void *const kTomb = reinterpret_cast<void *>(1);
struct Table {
    std::mutex mu;
    void *key[kSlots];
    size_t size[kSlots];
    int64_t live = 0;
};
Table &table() {
    static Table t;  // zero-initialised, never destroyed before the last free
    return t;
}

// Drops the low four address bits, which alignment leaves constant, then multiplies and masks to a
// slot index in [0, kSlots).
size_t slot_of(void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u & (kSlots - 1); }

// With nothing watched both bounds are 0, so no address passes.
bool ours(void *caller) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
    return a >= g_lo.load(std::memory_order_relaxed) && a < g_hi.load(std::memory_order_relaxed);
}

void note(void *p, size_t n) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    size_t i = slot_of(p);
    // Linear probing takes the first empty or tombstone slot; when all kSlots are occupied the
    // loop ends and the block goes uncounted.
    for (size_t k = 0; k < kSlots; ++k, i = (i + 1) & (kSlots - 1)) {
        if (t.key[i] == nullptr || t.key[i] == kTomb) {
            t.key[i] = p;
            t.size[i] = n;
            t.live += static_cast<int64_t>(n);
            return;
        }
    }
}

void forget(void *p) {
    if (p == nullptr || g_hi.load(std::memory_order_relaxed) == 0) return;
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    size_t i = slot_of(p);
    // An empty slot ends the search, because an inserted key would have been placed at or before
    // it on this probe chain.
    for (size_t k = 0; k < kSlots && t.key[i] != nullptr; ++k, i = (i + 1) & (kSlots - 1)) {
        if (t.key[i] == p) {
            t.key[i] = kTomb;
            t.live -= static_cast<int64_t>(t.size[i]);
            return;
        }
    }
}

struct Match {
    const char *name;
    uintptr_t lo = 0, hi = 0;
};

// Called by dl_iterate_phdr once per loaded object. It matches by substring of the object's path
// and records the load address of that object's first executable PT_LOAD segment; returning 1
// stops the iteration.
int find_text(dl_phdr_info *info, size_t, void *data) {
    auto *m = static_cast<Match *>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, m->name) == nullptr) return 0;
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[k];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            m->lo = info->dlpi_addr + ph.p_vaddr;
            m->hi = m->lo + ph.p_memsz;
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {
// noinline keeps the caller's address one frame up.
__attribute__((noinline)) void *malloc(size_t n) {
    // Blocks are allocated for every caller, but only those from the watched code are noted, at
    // the requested size.
    void *p = __libc_malloc(n);
    if (p && ours(__builtin_return_address(0))) note(p, n);
    return p;
}
__attribute__((noinline)) void *calloc(size_t a, size_t b) {
    void *p = __libc_calloc(a, b);
    if (p && ours(__builtin_return_address(0))) note(p, a * b);
    return p;
}
__attribute__((noinline)) void *realloc(void *q, size_t n) {
    void *caller = __builtin_return_address(0);
    // The old block leaves the table before the call and the result is noted with its new size, so
    // growing 100 bytes to 300 moves live by -100 and then +300.
    forget(q);
    void *p = __libc_realloc(q, n);
    if (p && ours(caller)) note(p, n);
    return p;
}
void free(void *p) {
    forget(p);
    __libc_free(p);
}
}

namespace agent_heap {

bool available() { return true; }

// When no object matches, the bounds are left as they were, so an earlier watch stays in force.
bool watch_library(const char *name) {
    Match m{name};
    dl_iterate_phdr(find_text, &m);
    if (m.hi == 0) return false;
    g_lo.store(m.lo);
    g_hi.store(m.hi);
    return true;
}

// The bounds are cleared first so that later frees skip the table. Sizes are left as they are,
// because a null key already marks a slot empty.
void reset() {
    g_lo.store(0);
    g_hi.store(0);
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    std::memset(t.key, 0, sizeof t.key);
    t.live = 0;
}

int64_t live_bytes() {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.live;
}

}  // namespace agent_heap

#else

namespace agent_heap {
bool available() { return false; }
bool watch_library(const char *) { return false; }
void reset() {}
int64_t live_bytes() { return 0; }
}  // namespace agent_heap

#endif
