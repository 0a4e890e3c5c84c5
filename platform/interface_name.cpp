// The platform's network interface name of a PCI function, from the
// platform's NIC list.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/pci_helpers.h"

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
    char command[256];
    snprintf(command, sizeof command, "esxcli network nic list | grep %02x:%02x.%01x",
             static_cast<unsigned>(Bus), static_cast<unsigned>(Dev), static_cast<unsigned>(Func));

    // At most the first 15 characters of the matching line, so the name taken
    // from it fits the 16-byte field with its terminator.
    char line[INTERFACE_NAME_SIZE] = {};
    ScanResponseOfCommand(command, line, sizeof line);
    char name[INTERFACE_NAME_SIZE] = {};
    sscanf(line, "%s %*s", name);
    memcpy(InterfaceName, name, strlen(name) + 1);
}
