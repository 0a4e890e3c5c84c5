// The heap held by the product library's own code, counted by an allocator
// of this program's: malloc, calloc, realloc and free here wrap the C
// library's and note the blocks whose caller lies in the library's code
// (its C++ runtime is linked into it, so operator new is counted too). The
// host's and the benchmark's allocations are not counted. Not in sanitizer
// builds, whose allocator owns those names: available() is false there.
#ifndef ORVEK_BENCH_AGENT_HEAP_H
#define ORVEK_BENCH_AGENT_HEAP_H

#include <cstdint>

namespace agent_heap {

bool available();
// Counts from now on the blocks allocated by the code of the loaded object
// whose path contains `name`; false when none is loaded.
bool watch_library(const char *name);
// Stops counting and forgets every block.
void reset();
// Bytes in blocks allocated by the library's code and not freed since.
int64_t live_bytes();

}  // namespace agent_heap

#endif
