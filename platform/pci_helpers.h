// PCI identity and function helpers, interface names, the legacy driver
// discovery, and the SMBIOS table source.
#ifndef ORVEK_PLATFORM_PCI_HELPERS_H
#define ORVEK_PLATFORM_PCI_HELPERS_H

#include <stddef.h>
#include <stdint.h>

#include "common_api/qrxtypes.h"

struct OC_DEVICE_CAP;  // a row of the supported-device table

// The standard PCI type-0 configuration header, as procfs delivers it.
#pragma pack(push, 1)
struct pci_config {
    UINT16 vendor_id;
    UINT16 device_id;
    UINT16 command;
    UINT16 status;
    UINT8 revision_id;
    UINT8 prog_if;
    UINT8 subclass;
    UINT8 class_code;
    UINT8 cache_line_size;
    UINT8 latency_timer;
    UINT8 header_type;
    UINT8 bist;
    UINT32 BAR[6];
    UINT32 cardbus_cis_pointer;
    UINT16 sub_vendor_id;
    UINT16 sub_device_id;
    UINT32 ROM_address;
    UINT8 capabilities_pointer;
    UINT8 reserved1;
    UINT8 reserved2;
    UINT8 reserved3;
    UINT32 reserved4;
    UINT8 interrupt_line;
    UINT8 interrupt_pin;
    UINT8 min_gnt;
    UINT8 max_lat;
};
#pragma pack(pop)

static_assert(sizeof(pci_config) == 64);
static_assert(offsetof(pci_config, vendor_id) == 0);
static_assert(offsetof(pci_config, device_id) == 2);
static_assert(offsetof(pci_config, command) == 4);
static_assert(offsetof(pci_config, status) == 6);
static_assert(offsetof(pci_config, revision_id) == 8);
static_assert(offsetof(pci_config, prog_if) == 9);
static_assert(offsetof(pci_config, subclass) == 10);
static_assert(offsetof(pci_config, class_code) == 11);
static_assert(offsetof(pci_config, cache_line_size) == 12);
static_assert(offsetof(pci_config, latency_timer) == 13);
static_assert(offsetof(pci_config, header_type) == 14);
static_assert(offsetof(pci_config, bist) == 15);
static_assert(offsetof(pci_config, BAR) == 16);
static_assert(offsetof(pci_config, cardbus_cis_pointer) == 40);
static_assert(offsetof(pci_config, sub_vendor_id) == 44);
static_assert(offsetof(pci_config, sub_device_id) == 46);
static_assert(offsetof(pci_config, ROM_address) == 48);
static_assert(offsetof(pci_config, capabilities_pointer) == 52);
static_assert(offsetof(pci_config, reserved1) == 53);
static_assert(offsetof(pci_config, reserved3) == 55);
static_assert(offsetof(pci_config, reserved4) == 56);
static_assert(offsetof(pci_config, interrupt_line) == 60);
static_assert(offsetof(pci_config, interrupt_pin) == 61);
static_assert(offsetof(pci_config, min_gnt) == 62);
static_assert(offsetof(pci_config, max_lat) == 63);

// Most bytes the SMBIOS node is read for.
#define SMBIOS_TABLE_MAX_SIZE 0x17CE
// An interface name field: 15 characters and the terminator.
#define INTERFACE_NAME_SIZE 16

// Vendor, device, subsystem vendor and subsystem device of function 0,
// through the native driver (which makes that function the current native
// device). Outputs untouched when the device cannot be reached.
void Get4PartId(UINT16 PciBus, UINT16 PciDevice, UINT16 *Vendor, UINT16 *Device,
                UINT16 *SubVendor, UINT16 *SubDevice);

// The capability row of a supported card at bus/device, or null; judged
// through the native driver, and through procfs (function 0 only).
const OC_DEVICE_CAP *_NativeIsBusDeviceOurs(UINT32 PciBus, UINT32 PciDevice);
const OC_DEVICE_CAP *_IsBusDeviceOurs(UINT32 PciBus, UINT32 PciDevice);

// Highest function number (0 to 3) of the device that the native drivers list.
int FindMaxFunctionOfDevice(UINT8 Bus, UINT8 Device);

// Bit 30 of the device's bit-swap register, read through its native driver.
bool IsBitSwapEnabled(int Bus, int Device, int Function);

// Runs a shell command and keeps the first line of its output (at most
// BufferLength - 1 characters, terminated). Buffer untouched when the command
// cannot be started.
void ScanResponseOfCommand(CHAR *Command, CHAR *Buffer, UINT32 BufferLength);

// Stores the platform's interface name (such as vmnic0) of a PCI function into
// the caller's INTERFACE_NAME_SIZE-byte field; empty when the platform does
// not list the address.
// Within one agent job (driver_memo.h) the list is read once and each lookup
// picks the line that "esxcli network nic list | grep bb:dd.f" would print
// first; outside a job each lookup runs that pipeline.
void FindInterfaceName(int Bus, int Dev, int Func, CHAR *InterfaceName);
// Drops the NIC list a job read.
void nic_list_forget();

namespace legacy {
// Finds the device node of a legacy driver that answers the private request
// and remembers it in legacy::dev_path. (The native channel has its own
// find_loaded_driver, in namespace native.)
BOOLEAN find_loaded_driver();
}  // namespace legacy

// Does nothing; kept as an entry point.
QRX_STATUS GetDevicesList();

// Reads the SMBIOS table into a new buffer of SMBIOS_TABLE_MAX_SIZE bytes
// (zero beyond what was read); *bufsize is the count read. Release it with
// _FreeSmbiosTables.
BOOLEAN _GetSmbiosTables(void **buf, UINT32 *bufsize);
void _FreeSmbiosTables(void *Buffer);

#endif
