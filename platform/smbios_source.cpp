// The SMBIOS image as the platform's node delivers it.
#include <stdio.h>
#include <stdlib.h>

#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/pci_helpers.h"

BOOLEAN _GetSmbiosTables(void **buf, UINT32 *bufsize) {
    if (buf == nullptr || bufsize == nullptr) return FALSE;
    HostFile node(host_fopen("/dev/char/mem/smbios", "r"));
    if (!node) return FALSE;

    // A fixed-size buffer: a node that delivers more is cut here, and the
    // count tells the caller how much arrived.
    MallocPtr<UINT8> table(static_cast<UINT8 *>(calloc(1, SMBIOS_TABLE_MAX_SIZE)));
    if (!table) {
        *buf = nullptr;
        return FALSE;
    }
    const size_t got = fread(table.get(), 1, SMBIOS_TABLE_MAX_SIZE, node.get());
    *bufsize = static_cast<UINT32>(got);
    if (got == 0) {
        *buf = nullptr;
        return FALSE;
    }
    *buf = table.release();
    return TRUE;
}

void _FreeSmbiosTables(void *Buffer) { free(Buffer); }
