// Diagnostic dumps of a card's OCBB instance on standard output: a raw hex
// dump, then every structure decoded field by field.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "common_api/common_api_internals.h"

namespace {

// Bytes per line in every hex dump this file prints.
constexpr size_t DUMP_BREAK = 16;

// Fields of packed records are taken by value: no reference to a packed
// member is ever formed.
template <typename T>
unsigned long long Value(T field)
{
    // The field arrives as a by-value argument, so a packed member of any width is copied out
    // before being widened.
    return static_cast<unsigned long long>(field);
}

// Reads the 8-byte array in host byte order. On a little-endian host, byte 0 becomes the lowest
// two printed digits.
unsigned long long Value8(const UINT8 (&bytes)[8])
{
    UINT64 v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

// Widths only pad and never mask. A value wider than the label's width, such as 0x1234 passed to
// PrintHex8, prints in full.
void PrintHex8(const char *label, unsigned long long v) { printf(" %s: 0x%02X\n", label, static_cast<unsigned>(v)); }
void PrintHex16(const char *label, unsigned long long v) { printf(" %s: 0x%04X\n", label, static_cast<unsigned>(v)); }
void PrintHex32(const char *label, unsigned long long v) { printf(" %s: 0x%08X\n", label, static_cast<unsigned>(v)); }
void PrintHex64(const char *label, unsigned long long v) { printf(" %s: 0x%016llX\n", label, v); }

// Prints the label, then exactly size characters, so the field needs no terminating NUL.
void PrintText(const char *label, CHAR *text, size_t size)
{
    printf("%s", label);
    _PrintCharArray(text, size);
    printf("\n");
}

// N is taken from the array type, so each ETOC kind prints its own number of entries with no
// separate count.
template <size_t N>
void PrintEtocBody(HP_OCB_REGION_SUBCODE_HDR *hdr, HP_OCB_ETOC_ENTRY_TEXT (&entries)[N],
                   HP_OCB_ETOC_ENTRY *terminator)
{
    _PrintOcbRegionSubcodeHdr(hdr);
    for (size_t i = 0; i < N; i++)
        _PrintEtocEntryText(&entries[i]);
    _PrintTerminator(terminator);
}

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

}  // namespace

// A null buffer or a zero Break prints nothing; with a zero Break the full-line loop below would
// never end.
void _RawHexDump(UINT8 *Mem, size_t Length, size_t Break)
{
    if (Mem == nullptr || Break == 0)
        return;
    // Each line holds the offset, the hex bytes in two-byte groups, then the printable characters
    // with all others shown as dots.
    auto printLine = [&](size_t pos, size_t count) {
        printf("0x%08zX  ", pos);
        for (size_t j = 0; j < count; j++) {
            printf("%02X", Mem[pos + j]);
            if (j % 2 == 1)
                printf(" ");
        }
        if (count < Break) {
            // Pad the hex part of a short line to the width of a full one.
            const size_t missing = Break - count;
            // Example with Break 16 and 5 bytes: the 11 missing bytes take 22 digits plus 6 group
            // spaces, 28 columns, matching the 40 a full line uses against the 12 printed.
            printf("%*s", static_cast<int>(missing * 2 + (missing + 1) / 2), "");
        }
        printf("    ");
        for (size_t j = 0; j < count; j++)
            printf("%c", isprint(Mem[pos + j]) ? Mem[pos + j] : '.');
        printf("\n");
    };

    size_t pos = 0;
    // Written as a difference so that pos + Break cannot overflow. pos never exceeds Length, so
    // the difference cannot wrap, and a Length of 0 prints nothing.
    while (Length - pos >= Break) {
        printLine(pos, Break);
        pos += Break;
    }
    // Any remaining bytes fewer than Break go on one padded last line.
    if (pos < Length)
        printLine(pos, Length - pos);
}

// Prints exactly size bytes, NULs included, as spaces, so fixed-width fields show their padding.
void _PrintCharArray(CHAR *CharArray, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        const unsigned char c = static_cast<unsigned char>(CharArray[i]);
        printf("%c", isprint(c) ? c : ' ');
    }
}

// Prints the six terminator bytes as three pairs, in memory order.
void _PrintTerminator(HP_OCB_ETOC_ENTRY *Terminator)
{
    const UINT8 *b = Terminator->Bytes;
    printf(" Terminator: %02X%02X %02X%02X %02X%02X\n", b[0], b[1], b[2], b[3], b[4], b[5]);
}

void _PrintOcbRegionSubcodeHdr(HP_OCB_REGION_SUBCODE_HDR *Hdr)
{
    // The signature goes through Value because it is a 32-bit field of a packed record.
    printf(" RegionSignature: 0x%08X\n", static_cast<unsigned>(Value(Hdr->RegionSignature)));
    // Single-byte fields are passed directly and promoted to int for %X.
    printf(" Subcode: 0x%X\n", Hdr->Subcode);
    printf(" SubcodeInstanceNumber: 0x%X\n", Hdr->SubcodeInstanceNumber);
    printf(" Number of Events (Reserved0): 0x%X\n", Hdr->Reserved0);
    printf(" Reserved1: 0x%X\n", Hdr->Reserved1);
}

void _PrintEtocEntryText(HP_OCB_ETOC_ENTRY_TEXT *Entry)
{
    // Decoded from the raw bytes; bit 7 is the most significant bit.
    const UINT8 *b = Entry->Event.Bytes;
    // Byte 0 holds HasText in bit 7, Reserved0 in bits 4 to 6 and the severity in bits 0 to 3. For
    // example, 0x93 prints 1, 1 and 3.
    printf(" Event.HasText: 0x%X\n", (b[0] >> 7) & 0x1);
    printf(" Event.Reserved0: 0x%X\n", (b[0] >> 4) & 0x7);
    printf(" Event.EnentSeverity (1-Crit, 2-Warn, 3-Info/State Change, 4-Polled): 0x%X\n",
           b[0] & 0xF);
    // Byte 1 splits into visibility in bits 6 to 7, storage in bit 5, subcode in bits 1 to 4 and
    // reserved in bit 0. For example, 0x4A prints 1, 0, 5 and 0.
    printf(" Event.EventVisibility: 0x%X\n", (b[1] >> 6) & 0x3);
    printf(" Event.EventStorageAllocation: 0x%X\n", (b[1] >> 5) & 0x1);
    printf(" Event.Subcode: 0x%X\n", (b[1] >> 1) & 0xF);
    printf(" Event.Reserved1: 0x%X\n", b[1] & 0x1);
    // Byte 2 holds the index flag in bit 7 and a 7-bit index below it.
    printf(" Event.EventIndexFlag: 0x%X\n", (b[2] >> 7) & 0x1);
    printf(" Event.EvnetIndex: 0x%02X\n", b[2] & 0x7F);
    printf(" Event.EventId: 0x%02X\n", b[3]);
    // The record size is split over the low nibble of byte 4 and all of byte 5, and the two parts
    // are printed separately, not joined.
    printf(" Event.EventDataType (0-binary, 1-Text, 2-Unsigned LSB): 0x%X\n", (b[4] >> 4) & 0xF);
    printf(" Event.SizeEventDataRecordLsb: 0x%X\n", b[4] & 0xF);
    printf(" Event.SizeEventDataRecordMsb: 0x%02X\n", b[5]);
    PrintText(" EventDescription: ", Entry->EventDescription, sizeof Entry->EventDescription);
}

// Like the other structure dumps, this prints the raw bytes first, so each decoded field can be
// checked against the hex.
void _PrintOcbHdr(HP_OCB_OPTION_CARD_FIELDS *Hdr)
{
    printf("*** Raw OCB OC Header Structure ***\n");
    _RawHexDump(reinterpret_cast<UINT8 *>(Hdr), sizeof *Hdr, DUMP_BREAK);
    printf("\n*** OCB OC Header Structure ***\n");
    PrintHex32("VersionNumber", Value(Hdr->VersionNumber));
    PrintHex32("SlotBusDevFun", Value(Hdr->SlotBusDevFun));
    PrintHex32("PciClassSubClass", Value(Hdr->PciClassSubClass));
    PrintHex32("Reserved0", Value(Hdr->Reserved0));
    PrintHex32("DataAccess", Value(Hdr->DataAccess));
    PrintHex32("Flags", Value(Hdr->Flags));
    PrintHex32("OptionCardInstanceMemoryUsed", Value(Hdr->OptionCardInstanceMemoryUsed));
    PrintHex32("Reserved1", Value(Hdr->Reserved1));
    PrintHex32("Reserved2", Value(Hdr->Reserved2));
    PrintHex32("Reserved3", Value(Hdr->Reserved3));
    PrintHex32("Reserved4", Value(Hdr->Reserved4));
    PrintHex32("Reserved5", Value(Hdr->Reserved5));
    PrintHex32("Reserved6", Value(Hdr->Reserved6));
    PrintHex32("Reserved7", Value(Hdr->Reserved7));
    PrintHex32("Reserved8", Value(Hdr->Reserved8));
    PrintHex32("Reserved9", Value(Hdr->Reserved9));
}

void _PrintOcbRBAF(HP_OCB_REGION_BASE_ADDRESS_HDR *Rbaf)
{
    printf("*** Raw OCB RBAF Structure ***\n");
    _RawHexDump(reinterpret_cast<UINT8 *>(Rbaf), sizeof *Rbaf, DUMP_BREAK);
    printf("\n*** OCB RBAF Structure ***\n");
    PrintHex32("OffsetBootEtoc", Value(Rbaf->OffsetBootEtoc));
    PrintHex32("OffsetHighPriorityEtoc", Value(Rbaf->OffsetHighPriorityEtoc));
    PrintHex32("OffsetCmdCntrlEtoc", Value(Rbaf->OffsetCmdCntrlEtoc));
    PrintHex32("OffsetLowPriorityEtoc", Value(Rbaf->OffsetLowPriorityEtoc));
    PrintHex32("OffsetBootData", Value(Rbaf->OffsetBootData));
    PrintHex32("OffsetHighPriorityData", Value(Rbaf->OffsetHighPriorityData));
    PrintHex32("OffsetCmdCntrlData", Value(Rbaf->OffsetCmdCntrlData));
    PrintHex32("OffsetLowPriorityData", Value(Rbaf->OffsetLowPriorityData));
    // The byte fields are copied into a local table so that one loop prints them in the order
    // listed.
    const struct {
        const char *label;
        UINT8 value;
    } bytes[] = {
        {"MinIntervalBootData", Rbaf->MinIntervalBootData},
        {"MinIntervalHighPriorityData", Rbaf->MinIntervalHighPriorityData},
        {"MinIntervalCmdCntrlData", Rbaf->MinIntervalCmdCntrlData},
        {"MinIntervalLowPriorityData", Rbaf->MinIntervalLowPriorityData},
        {"BootEtocFlag", Rbaf->BootEtocFlag},
        {"BootDataFlag", Rbaf->BootDataFlag},
        {"HighPriorityEtocFlag", Rbaf->HighPriorityEtocFlag},
        {"HighPriorityDataFlag", Rbaf->HighPriorityDataFlag},
        {"LowPriorityEtocFlag", Rbaf->LowPriorityEtocFlag},
        {"LowPriorityDataFlag", Rbaf->LowPriorityDataFlag},
        {"CmdCntrlEtocFlag", Rbaf->CmdCntrlEtocFlag},
        {"CmdCntrlDataFlag", Rbaf->CmdCntrlDataFlag},
        {"RegionUpdateState", Rbaf->RegionUpdateState},
        {"pad1", Rbaf->pad1},
        {"pad2", Rbaf->pad2},
        {"pad3", Rbaf->pad3},
    };
    for (const auto &b : bytes)
        printf(" %s: 0x%X\n", b.label, b.value);
}

void _PrintOcbBootEtoc(HP_OCB_BOOT_ETOC *Etoc)
{
    printf("*** OCB BOOT ETOC Structure ***\n");
    _RawHexDump(reinterpret_cast<UINT8 *>(Etoc), sizeof *Etoc, DUMP_BREAK);
    printf("\n*** OCB BOOT ETOC Structure ***\n");
    PrintEtocBody(&Etoc->OcbRegionHdr, Etoc->Entry, &Etoc->Terminator);
}

void _PrintOcbDeviceEtoc(HP_OCB_LOW_PRIORITY_DEVICE_ETOC *Etoc)
{
    printf("\n*** OCB Device ETOC Structure ***\n");
    _RawHexDump(reinterpret_cast<UINT8 *>(Etoc), sizeof *Etoc, DUMP_BREAK);
    printf("\n\n*** OCB Device ETOC Structure ***\n");
    PrintEtocBody(&Etoc->OcbRegionHdr, Etoc->Entry, &Etoc->Terminator);
}

void _PrintOcbPortEtoc(HP_OCB_LOW_PRIORITY_PORT_ETOC *Etoc)
{
    // The printed address is where the structure lies in the caller's memory. From DumpOcbPhyMem
    // that is the heap copy, not the physical address.
    printf("\n*** Raw OCB Port ETOC Structure @ 0x%p ***\n", static_cast<void *>(Etoc));
    _RawHexDump(reinterpret_cast<UINT8 *>(Etoc), sizeof *Etoc, DUMP_BREAK);
    printf("\n\n*** OCB Port ETOC Structure ***\n");
    PrintEtocBody(&Etoc->OcbRegionHdr, Etoc->Entry, &Etoc->Terminator);
}

void _PrintOcbFuncEtoc(HP_OCB_LOW_PRIORITY_FUNC_ETOC *Etoc)
{
    printf("\n*** Raw OCB Func ETOC Structure @ 0x%p ***\n", static_cast<void *>(Etoc));
    _RawHexDump(reinterpret_cast<UINT8 *>(Etoc), sizeof *Etoc, DUMP_BREAK);
    printf("\n\n*** OCB Func ETOC Structure ***\n");
    PrintEtocBody(&Etoc->OcbRegionHdr, Etoc->Entry, &Etoc->Terminator);
}

void _PrintOcbBootData(HP_OCB_BOOT_DATA *Data)
{
    // Same address note as the ETOC dumps: this is the location in the caller's buffer.
    printf("\n*** Raw OCB Boot Data Structure @ 0x%p ***\n", static_cast<void *>(Data));
    _RawHexDump(reinterpret_cast<UINT8 *>(Data), sizeof *Data, DUMP_BREAK);
    printf("\n\n*** OCB Boot Data Structure ***\n");
    _PrintOcbRegionSubcodeHdr(&Data->OcbRegionHdr);
    PrintText(" ProductName: ", Data->ProductName, sizeof Data->ProductName);
    PrintText(" SerialNumber: ", Data->SerialNumber, sizeof Data->SerialNumber);
    // From here on the lines carry no leading blank.
    printf("VendorId: 0x%04X\n", static_cast<unsigned>(Value(Data->VendorId)));
    printf("DeviceId: 0x%04X\n", static_cast<unsigned>(Value(Data->DeviceId)));
    printf("SubVendorId: 0x%04X\n", static_cast<unsigned>(Value(Data->SubVendorId)));
    printf("SubDeviceId: 0x%04X\n", static_cast<unsigned>(Value(Data->SubDeviceId)));
    PrintText("FirmwareRevision: ", Data->FirmwareRevision, sizeof Data->FirmwareRevision);
    printf("NumberOfPorts: 0x%04X\n", static_cast<unsigned>(Value(Data->NumberOfPorts)));
    printf("FunctionPerPort: 0x%04X\n", static_cast<unsigned>(Value(Data->FunctionPerPort)));
    printf("SriovCapable: 0x%02X\n", Data->SriovCapable);
    printf("MaxNumberVf: 0x%04X\n", static_cast<unsigned>(Value(Data->MaxNumberVf)));
    printf("MaxNumberVmqPerPort: 0x%04X\n", static_cast<unsigned>(Value(Data->MaxNumberVmqPerPort)));
    printf("MaxNumberVmqPerPf: 0x%04X\n", static_cast<unsigned>(Value(Data->MaxNumberVmqPerPf)));
    printf("PcieBusNumber: 0x%04X\n", static_cast<unsigned>(Value(Data->PcieBusNumber)));
}

void _PrintOcbLpDeviceData(HP_OCB_LOW_PRIORITY_DEVICE_DATA *Data)
{
    printf("\n*** Raw OCB Device Data Structure @ 0x%p ***\n", static_cast<void *>(Data));
    _RawHexDump(reinterpret_cast<UINT8 *>(Data), sizeof *Data, DUMP_BREAK);
    printf("\n\n*** OCB Device Data Structure ***\n");
    _PrintOcbRegionSubcodeHdr(&Data->OcbRegionHdr);
    PrintHex8("DevicePowerResetState", Data->DevicePowerResetState);
    PrintHex8("PcieBusRxUtilization", Data->PcieBusRxUtilization);
    PrintHex8("PcieBusTxUtilization", Data->PcieBusTxUtilization);
}

void _PrintOcbLpPortData(HP_OCB_LOW_PRIORITY_PORT_DATA *Data)
{
    printf("\n*** OCB Port Data Structure ***\n");
    _RawHexDump(reinterpret_cast<UINT8 *>(Data), sizeof *Data, DUMP_BREAK);
    printf("\n\n*** OCB Port Data Structure ***\n");
    _PrintOcbRegionSubcodeHdr(&Data->OcbRegionHdr);
    PrintHex8("PortType", Data->PortType);
    PrintHex8("PortId", Data->PortId);
    PrintHex32("PortSpeed", Value(Data->PortSpeed));
    PrintHex8("PortWoL", Data->PortWoL);
    PrintHex8("FlowControl8023x", Data->FlowControl8023x);
    PrintHex8("Flex10ModeEnabled", Data->Flex10ModeEnabled);
    PrintHex32("RxDiscards", Value(Data->RxDiscards));
    PrintHex32("RxErrors", Value(Data->RxErrors));
    PrintHex64("RxUnicastPackets", Value(Data->RxUnicastPackets));
    PrintHex64("RxMulticastPackets", Value(Data->RxMulticastPackets));
    PrintHex64("RxBroadcastPackets", Value(Data->RxBroadcastPackets));
    PrintHex64("TxUnicastPackets", Value(Data->TxUnicastPackets));
    PrintHex64("TxMulticastPackets", Value(Data->TxMulticastPackets));
    PrintHex64("TxBroadcastPackets", Value(Data->TxBroadcastPackets));
    PrintHex32("TxErrors", Value(Data->TxErrors));
    PrintHex32("TxDiscards", Value(Data->TxDiscards));
    PrintHex64("RxFramesReceived", Value(Data->RxFramesReceived));
    PrintHex64("RxBytesReceived", Value(Data->RxBytesReceived));
    PrintHex64("TxFramesSent", Value(Data->TxFramesSent));
    PrintHex64("TxBytesSent", Value(Data->TxBytesSent));
    PrintHex8("PortLinkStatus", Data->PortPLinkStatus);
}

void _PrintOcbLpFuncData(HP_OCB_LOW_PRIORITY_FUNC_DATA *Data)
{
    printf("\n*** OCB Func Data Structure ***\n");
    _RawHexDump(reinterpret_cast<UINT8 *>(Data), sizeof *Data, DUMP_BREAK);
    _PrintOcbRegionSubcodeHdr(&Data->OcbRegionHdr);
    printf("\n\n*** OCB Func Data Structure ***\n");
    PrintHex8("FuncType", Data->FuncType);
    PrintHex8("PcieFuncNumber", Data->PcieFuncNumber);
    PrintText(" DriverVersion: ", Data->DriverVersion, sizeof Data->DriverVersion);
    // Each MAC field is printed as one 64-bit hex value built by Value8.
    PrintHex64("MacAddress", Value8(Data->MacAddress));
    PrintHex64("LocalAdminAddress", Value8(Data->LocalAdminAddress));
    PrintHex64("AdditionalMacAddress1", Value8(Data->AdditionalMacAddress1));
    PrintHex64("AdditionalMacAddress2", Value8(Data->AdditionalMacAddress2));
    PrintHex16("MtuSize", Value(Data->MtuSize));
    PrintHex16("FeatureFlag", Value(Data->FeatureFlags));
    PrintHex32("LsoMaxOffloadSize", Value(Data->LsoMaxOffloadSize));
    PrintHex16("LsoMinSegmentCount", Value(Data->LsoMinSegmentCount));
    PrintHex8("PromiscuousMode", Data->PromiscuousMode);
    PrintHex16("TxDescriptorsQueueSize", Value(Data->TxDescriptorsQueueSize));
    PrintHex16("RxDescriptorsQueueSize", Value(Data->RxDescriptorsQueueSize));
    PrintHex64("RxFramesReceived", Value(Data->RxFramesReceived));
    PrintHex64("RxBytesReceived", Value(Data->RxBytesReceived));
    PrintHex64("TxFramesSent", Value(Data->TxFramesSent));
    PrintHex64("TxBytesSent", Value(Data->TxBytesSent));
    PrintHex8("IovOffload", Data->IovOffload);
    PrintHex16("NumberOfNetQVmq", Value(Data->NumberOfNetQVmq));
    PrintHex8("NumberOfVfAssigned", Data->NumberOfVfAssigned);
    PrintHex32("PciErrorsCapId", Value(Data->PciErrorsCapId));
    PrintHex32("PciErrorsUncorrectableErrorStatus", Value(Data->PciErrorsUncorrectableErrorStatus));
    PrintHex32("PciErrorsUncorrectableErrorMask", Value(Data->PciErrorsUncorrectableErrorMask));
    PrintHex32("PciErrorsCorrectableErrorStatus", Value(Data->PciErrorsCorrectableErrorStatus));
    PrintHex32("PciErrorsCorrectableErrorMask", Value(Data->PciErrorsCorrectableErrorMask));
    PrintHex32("PciErrorsAdvancedErrorCapabilitiesAndControlRegister",
               Value(Data->PciErrorsAdvancedErrorCapabilitiesAndControlRegister));
}

// Copies the card's whole instance from its header address into a heap buffer and hex-dumps it. It
// then decodes each structure that lies fully inside that copy; a card, size, allocation or read
// failure returns FALSE before anything is printed.
BOOLEAN DumpOcbPhyMem(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 OcbOcId)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    OCB_OC *oc = _FindOcbOc(g, OcbOcId);
    if (oc == nullptr)
        return FALSE;
    // Debug handles read no OCBB header, so they have no instance size.
    const UINT32 size = g->g_OcbShareMemoryInstanceSize;
    // Checked before calloc, so a zero-size allocation is never requested.
    if (size == 0)
        return FALSE;
    std::unique_ptr<UINT8, FreeDeleter> mem(static_cast<UINT8 *>(calloc(1, size)));
    if (!mem)
        return FALSE;
    // In debug mode _OcbRead copies from ordinary memory, otherwise through the physical-memory
    // driver.
    if (!_OcbRead(g, mem.get(), oc->AddrOcHdr, size))
        return FALSE;

    printf("\n******  Raw Hex Memory Dump: length is %u bytes ******\n", size);
    _RawHexDump(mem.get(), size, DUMP_BREAK);
    printf("\n******  Structured OCBB Dump ******\n");

    UINT8 *base = mem.get();
    // The sum is computed in size_t, so a structure that ends past the instance is skipped rather
    // than read beyond the buffer. For example, with a 256-byte instance, a 64-byte structure at
    // offset 200 ends at 264 and is skipped.
    auto fits = [size](UINT32 offset, size_t len) { return offset + len <= size; };
    if (fits(OCB_INSTANCE_OFFSET_OC_HDR, sizeof(HP_OCB_OPTION_CARD_FIELDS)))
        _PrintOcbHdr(reinterpret_cast<HP_OCB_OPTION_CARD_FIELDS *>(base + OCB_INSTANCE_OFFSET_OC_HDR));
    if (fits(OCB_INSTANCE_OFFSET_RBAF, sizeof(HP_OCB_REGION_BASE_ADDRESS_HDR)))
        _PrintOcbRBAF(reinterpret_cast<HP_OCB_REGION_BASE_ADDRESS_HDR *>(base + OCB_INSTANCE_OFFSET_RBAF));
    if (fits(OCB_INSTANCE_OFFSET_BOOT_ETOC, sizeof(HP_OCB_BOOT_ETOC)))
        _PrintOcbBootEtoc(reinterpret_cast<HP_OCB_BOOT_ETOC *>(base + OCB_INSTANCE_OFFSET_BOOT_ETOC));
    if (fits(OCB_INSTANCE_OFFSET_LP_DEVICE_ETOC, sizeof(HP_OCB_LOW_PRIORITY_DEVICE_ETOC)))
        _PrintOcbDeviceEtoc(reinterpret_cast<HP_OCB_LOW_PRIORITY_DEVICE_ETOC *>(
            base + OCB_INSTANCE_OFFSET_LP_DEVICE_ETOC));
    if (fits(OCB_INSTANCE_OFFSET_LP_PORT_ETOC, sizeof(HP_OCB_LOW_PRIORITY_PORT_ETOC)))
        _PrintOcbPortEtoc(reinterpret_cast<HP_OCB_LOW_PRIORITY_PORT_ETOC *>(
            base + OCB_INSTANCE_OFFSET_LP_PORT_ETOC));
    if (fits(OCB_INSTANCE_OFFSET_LP_FUNC_ETOC, sizeof(HP_OCB_LOW_PRIORITY_FUNC_ETOC)))
        _PrintOcbFuncEtoc(reinterpret_cast<HP_OCB_LOW_PRIORITY_FUNC_ETOC *>(
            base + OCB_INSTANCE_OFFSET_LP_FUNC_ETOC));
    if (fits(OCB_INSTANCE_OFFSET_BOOT_DATA, sizeof(HP_OCB_BOOT_DATA)))
        _PrintOcbBootData(reinterpret_cast<HP_OCB_BOOT_DATA *>(base + OCB_INSTANCE_OFFSET_BOOT_DATA));
    // Only the device record of the low-priority data is decoded; port and function records appear
    // in the hex dump alone.
    if (fits(OCB_INSTANCE_OFFSET_LP_DATA, sizeof(HP_OCB_LOW_PRIORITY_DEVICE_DATA)))
        _PrintOcbLpDeviceData(reinterpret_cast<HP_OCB_LOW_PRIORITY_DEVICE_DATA *>(
            base + OCB_INSTANCE_OFFSET_LP_DATA));
    return TRUE;
}

// Prints nothing; it only reports whether the OcId names a listed OCSD card.
BOOLEAN DumpSosPhyMem(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 SosOcId)
{
    return _FindSosOc(_GetCommonAgentGlobals(CommonAgentHandle), SosOcId) != nullptr;
}
