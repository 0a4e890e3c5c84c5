// The job and device-list numbers that tell the driver searches what is still
// valid (see driver_memo.h).
#include "platform/driver_memo.h"

#include "platform/pci_helpers.h"

namespace {

// Only the agent thread begins and ends jobs and searches; nothing to lock.
unsigned g_job = 0;
unsigned g_devices = 0;
unsigned g_next = 0;

unsigned next_number() {
    if (++g_next == 0) g_next = 1;  // 0 means "no job"
    return g_next;
}

}  // namespace

void driver_memo_new_job() {
    g_job = next_number();
    g_devices = next_number();
}

void driver_memo_end() {
    g_job = 0;
    g_devices = 0;
    nic_list_forget();
}

unsigned driver_memo_job() { return g_job; }

unsigned driver_memo_devices() { return g_devices; }

void driver_memo_host_time_passed() {
    if (g_devices != 0) g_devices = next_number();
}

void driver_memo_native_failed() {
    if (g_devices != 0) g_devices = next_number();
}
