// The legacy drivers' private request, sent with ioctl ORVEKCIM_PRIVATE_IOCTL
// through a struct ifreq whose data pointer points at the request.
//
// Wire format shared with the drivers: little-endian, packed, a 4-byte
// command and a 32-byte payload union. A memory transfer carries its data
// past the record: it is allocated as len + sizeof the record, with the data
// starting at record offset 16 (ORVEKCIM_MEM_DATA_OFFSET).
#ifndef ORVEK_PLATFORM_LEGACY_REQUEST_H
#define ORVEK_PLATFORM_LEGACY_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "common_api/qrxtypes.h"

// SIOCDEVPRIVATE + 8.
#define ORVEKCIM_PRIVATE_IOCTL 0x89F8

// Private commands.
#define ORVEKCIM_CMD_GET_SMBIOS_EP 3   // entry-point structure (used as a probe)
#define ORVEKCIM_CMD_WRITE_MEM 5       // write len bytes of data to addr
#define ORVEKCIM_CMD_READ_MEM 6        // read len bytes at addr into data
#define ORVEKCIM_CMD_PCIE_ERROR_INFO 7 // num_regs 32-bit PCIe error registers
#define ORVEKCIM_CMD_LINK_STATUS 8     // the link status word

// PCI Express error registers a command-7 request asks for, and the size the
// request is allocated with.
#define ORVEKCIM_PCIE_ERROR_REGS 7
#define ORVEKCIM_PCIE_ERROR_REQ_SIZE 64

#pragma pack(push, 1)

// Head of a physical memory transfer; `data` runs on past the record for
// `len` bytes.
struct orvekcim_mem_buf {
    UINT64 addr;
    UINT32 len;
    UINT8 data[20];
};

struct orvekcim_pcie_error_info {
    UINT32 num_regs;
    UINT32 data[ORVEKCIM_PCIE_ERROR_REGS];
};

// The SMBIOS 2.1 entry-point structure.
struct smbios_structure_table {
    UINT8 AnchorString[4];
    UINT8 EntryPointChecksum;
    UINT8 EntryPointLength;
    UINT8 SmMajorVersion;
    UINT8 SmMinorVersion;
    UINT16 MaxStructureSize;
    UINT8 EntryPointRevision;
    UINT8 FormattedArea[5];
    UINT8 IntermediateAnchorString[5];
    UINT8 IntermediateChecksum;
    UINT16 TableLength;
    UINT32 TableAddress;
    UINT16 NumberSmStructures;
    UINT8 SmBcdRevision;
};

// Heads of the standard ethtool string-set and self-test records; their data
// follows the head, as in the ethtool requests.
struct orvekcim_gstrings_head {
    UINT32 cmd;
    UINT32 string_set;
    UINT32 len;
};

struct orvekcim_test_head {
    UINT32 cmd;
    UINT32 flags;
    UINT32 reserved;
    UINT32 len;
};

union orvekcim_cmd_req {
    orvekcim_mem_buf buf;
    orvekcim_pcie_error_info info;
    UINT16 link_status;
    smbios_structure_table tbl;
    UINT8 smbios[32];
    orvekcim_gstrings_head gstrings;
    orvekcim_test_head test;
};

struct varne_orvekcim_ioctl_req {
    UINT32 cmd;
    orvekcim_cmd_req cmd_req;
};

#pragma pack(pop)

#define ORVEKCIM_MEM_DATA_OFFSET (offsetof(varne_orvekcim_ioctl_req, cmd_req) + offsetof(orvekcim_mem_buf, data))

static_assert(sizeof(varne_orvekcim_ioctl_req) == 36);
static_assert(offsetof(varne_orvekcim_ioctl_req, cmd) == 0);
static_assert(offsetof(varne_orvekcim_ioctl_req, cmd_req) == 4);
static_assert(sizeof(orvekcim_cmd_req) == 32);

static_assert(offsetof(orvekcim_mem_buf, addr) == 0);
static_assert(offsetof(orvekcim_mem_buf, len) == 8);
static_assert(offsetof(orvekcim_mem_buf, data) == 12);
static_assert(ORVEKCIM_MEM_DATA_OFFSET == 16);

static_assert(offsetof(orvekcim_pcie_error_info, num_regs) == 0);
static_assert(offsetof(orvekcim_pcie_error_info, data) == 4);
static_assert(ORVEKCIM_PCIE_ERROR_REQ_SIZE >= sizeof(varne_orvekcim_ioctl_req));

static_assert(sizeof(smbios_structure_table) == 31);
static_assert(offsetof(smbios_structure_table, AnchorString) == 0);
static_assert(offsetof(smbios_structure_table, EntryPointChecksum) == 4);
static_assert(offsetof(smbios_structure_table, EntryPointLength) == 5);
static_assert(offsetof(smbios_structure_table, SmMajorVersion) == 6);
static_assert(offsetof(smbios_structure_table, SmMinorVersion) == 7);
static_assert(offsetof(smbios_structure_table, MaxStructureSize) == 8);
static_assert(offsetof(smbios_structure_table, EntryPointRevision) == 10);
static_assert(offsetof(smbios_structure_table, FormattedArea) == 11);
static_assert(offsetof(smbios_structure_table, IntermediateAnchorString) == 16);
static_assert(offsetof(smbios_structure_table, IntermediateChecksum) == 21);
static_assert(offsetof(smbios_structure_table, TableLength) == 22);
static_assert(offsetof(smbios_structure_table, TableAddress) == 24);
static_assert(offsetof(smbios_structure_table, NumberSmStructures) == 28);
static_assert(offsetof(smbios_structure_table, SmBcdRevision) == 30);

#endif
