// The platform's network interface name of a PCI function, from the
// platform's NIC list.
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/driver_memo.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/pci_helpers.h"

namespace {

constexpr const char *kNicListCommand = "esxcli network nic list";
// A list of hundreds of interfaces is tens of kilobytes; more is not a list.
constexpr size_t kNicListMax = 4u << 20;

// The NIC list as one job first read it.
struct KeptNicList {
    unsigned job = 0;  // driver_memo_job() when read; 0: none
    char *text = nullptr;
    size_t size = 0;
};
KeptNicList g_nic_list;

void drop_nic_list() {
    free(g_nic_list.text);
    g_nic_list = KeptNicList{};
}

// Runs the list command once for the current job; false when it cannot be
// started (nothing is kept then, so the next lookup tries again).
bool load_nic_list() {
    if (g_nic_list.job == driver_memo_job() && g_nic_list.job != 0) return true;
    drop_nic_list();
    CommandStream output(host_popen(kNicListCommand));
    if (!output) return false;
    size_t cap = 4096, used = 0;
    MallocPtr<char> text(static_cast<char *>(malloc(cap)));
    if (!text) return false;
    for (;;) {
        if (used == cap) {
            if (cap >= kNicListMax) break;
            char *grown = static_cast<char *>(realloc(text.get(), cap * 2));
            if (grown == nullptr) break;
            text.release();
            text.reset(grown);
            cap *= 2;
        }
        size_t n = fread(text.get() + used, 1, cap - used, output.get());
        if (n == 0) break;
        used += n;
    }
    g_nic_list.job = driver_memo_job();
    g_nic_list.text = text.release();
    g_nic_list.size = used;
    return true;
}

// What "<list> | grep PATTERN" would print first, as the first line of the
// pipeline's output reads through ScanResponseOfCommand: grep takes PATTERN
// as a basic regular expression (the '.' of "bb:dd.f" matches any
// character, so another column such as a MAC address can match too) and
// tests each line of the list, the last one also without its line end; the
// line goes out with a line end. Nothing is stored when no line matches.
void first_matching_line(const char *pattern, CHAR *buffer, UINT32 length) {
    regex_t re;
    if (regcomp(&re, pattern, REG_NOSUB) != 0) return;
    const char *text = g_nic_list.text;
    const size_t size = g_nic_list.size;
    char *line = nullptr;
    size_t line_cap = 0;
    for (size_t start = 0; start < size;) {
        const char *nl = static_cast<const char *>(memchr(text + start, '\n', size - start));
        const size_t len = (nl != nullptr ? static_cast<size_t>(nl - text) : size) - start;
        if (len + 2 > line_cap) {
            char *grown = static_cast<char *>(realloc(line, len + 2));
            if (grown == nullptr) break;
            line = grown;
            line_cap = len + 2;
        }
        memcpy(line, text + start, len);
        // Tested as text: up to the line end (or a NUL inside the line).
        line[len] = '\0';
        const bool match = regexec(&re, line, 0, nullptr, 0) == 0;
        line[len] = '\n';
        line[len + 1] = '\0';
        if (match) {
            // fgets: at most length - 1 characters, through the line end.
            if (length > 1) {
                size_t n = std::min<size_t>(len + 1, length - 1);
                memcpy(buffer, line, n);
                buffer[n] = '\0';
            }
            break;
        }
        start += len + 1;
    }
    free(line);
    regfree(&re);
}

}  // namespace

void ScanResponseOfCommand(CHAR *Command, CHAR *Buffer, UINT32 BufferLength) {
    if (Command == nullptr) return;
    CommandStream output(host_popen(Command));
    if (!output) {
        host_log("ScanResponseOfCommand: Command '%s' execution failed!", Command);
        return;
    }
    // The first line only; closing the stream waits for the command to end.
    if (Buffer != nullptr && BufferLength > 1) {
        const int size = static_cast<int>(std::min<UINT32>(BufferLength, INT_MAX));
        if (fgets(Buffer, size, output.get()) == nullptr) return;  // no output: untouched
    }
}

void FindInterfaceName(int Bus, int Dev, int Func, CHAR *InterfaceName) {
    if (InterfaceName == nullptr) {
        host_log("InterfaceName is NULL!");
        return;
    }
    // The PCI address as the NIC list prints it.
    char pattern[64];
    snprintf(pattern, sizeof pattern, "%02x:%02x.%01x", static_cast<unsigned>(Bus), static_cast<unsigned>(Dev),
             static_cast<unsigned>(Func));
    char command[256];
    snprintf(command, sizeof command, "esxcli network nic list | grep %s", pattern);

    // At most the first 15 characters of the matching line, so the name taken
    // from it fits the 16-byte field with its terminator.
    char line[INTERFACE_NAME_SIZE] = {};
    if (driver_memo_job() == 0) {
        ScanResponseOfCommand(command, line, sizeof line);
    } else if (!load_nic_list()) {
        // What each lookup's own pipeline would have said.
        host_log("ScanResponseOfCommand: Command '%s' execution failed!", command);
    } else {
        // One list per job serves every function's lookup.
        first_matching_line(pattern, line, sizeof line);
    }
    char name[INTERFACE_NAME_SIZE] = {};
    sscanf(line, "%s %*s", name);
    memcpy(InterfaceName, name, strlen(name) + 1);
}

void nic_list_forget() { drop_nic_list(); }
