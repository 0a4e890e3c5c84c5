// Finding the OCSD and OCBB regions through the SMBIOS data and listing the
// supported option cards in them.
//
// Region headers and card arrays come from firmware through a driver: every
// count and size in them is checked before it sizes a read or an index.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "common_api/common_api_internals.h"
#include "platform/host.h"
#include "platform/phys_mem.h"
#include "platform/pci_helpers.h"

namespace {

// Lets unique_ptr hand calloc'd buffers back to free on every return path below, including the
// read failures.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<UINT8, FreeDeleter>;

// SMBIOS buffer from the platform, given back on every path.
struct SmbiosTables {
    // data stays null until _GetSmbiosTables fills it, so the destructor frees only a buffer the
    // platform actually returned.
    void *data = nullptr;
    UINT32 size = 0;
    SmbiosTables() = default;
    // Copying is deleted so the platform buffer cannot be freed twice by two copies.
    SmbiosTables(const SmbiosTables &) = delete;
    SmbiosTables &operator=(const SmbiosTables &) = delete;
    ~SmbiosTables()
    {
        if (data != nullptr)
            _FreeSmbiosTables(data);
    }
};

// Number of entries that can be listed; logs once when a region lists more
// than an OcId can name.
UINT32 UsableEntries(const char *who, UINT32 count)
{
    // Counts up to MAX_OPTION_CARD_SLOTS pass unchanged; larger ones are cut to that limit. The
    // limit also bounds the card-array reads sized from the result.
    if (count <= MAX_OPTION_CARD_SLOTS)
        return count;
    // The message is printed on every call that receives a larger count.
    host_log("%s: region lists %u option cards; entries past slot %u are skipped", who, count,
             MAX_OPTION_CARD_SLOTS - 1);
    return MAX_OPTION_CARD_SLOTS;
}

}  // namespace

// Scans byte by byte for the first match of the signature and returns the eight bytes after it as
// an address. SosFlag 1 selects the OCSD signature and 0 the OCBB one. Any other flag, a null
// buffer or no match returns 0, which the list builders treat as a missing region.
QRX_PHYSICAL_ADDRESS _FindSosOcbPointerFromBuffer(const UINT8 *Buffer, UINT32 BufferLength,
                                                  UINT32 SosFlag)
{
    const char *signature;
    if (SosFlag == 1)
        signature = SOS_OCSD_SIGNATURE;
    else if (SosFlag == 0)
        signature = OCB_OCBB_SIGNATURE;
    else
        return 0;
    if (Buffer == nullptr)
        return 0;

    const UINT32 need = REGION_SIGNATURE_LENGTH + sizeof(QRX_PHYSICAL_ADDRESS);
    // The length test comes first, so BufferLength - need cannot wrap; a buffer shorter than need
    // is not scanned.
    for (UINT32 pos = 0; BufferLength >= need && pos <= BufferLength - need; pos++) {
        if (memcmp(Buffer + pos, signature, REGION_SIGNATURE_LENGTH) != 0)
            continue;
        QRX_PHYSICAL_ADDRESS addr = 0;
        // Assembled byte by byte, so the address is read little-endian whatever the host order,
        // and the buffer needs no alignment.
        for (UINT32 b = 0; b < sizeof addr; b++)
            addr |= static_cast<QRX_PHYSICAL_ADDRESS>(Buffer[pos + REGION_SIGNATURE_LENGTH + b])
                    << (8 * b);
        return addr;
    }
    return 0;
}

BOOLEAN _GetSosOcbAddresses(COMMON_AGENT_GLOBALS *Globals)
{
    SmbiosTables tables;
    // A failed SMBIOS read leaves both stored addresses unchanged. A missing signature is not an
    // error here; it only stores 0.
    if (!_GetSmbiosTables(&tables.data, &tables.size) || tables.data == nullptr) {
        g_cae_errno = CAE_ERROR_SMBIOS_READ;
        return FALSE;
    }
    const auto *bytes = static_cast<const UINT8 *>(tables.data);
    Globals->g_AddrSosHdr = _FindSosOcbPointerFromBuffer(bytes, tables.size, 1);
    Globals->g_AddrOcbHdr = _FindSosOcbPointerFromBuffer(bytes, tables.size, 0);
    return TRUE;
}

BOOLEAN _BuildSosOcList(COMMON_AGENT_GLOBALS *Globals, QRX_PHYSICAL_ADDRESS AddrSosHdr)
{
    _FreeSosOcList(Globals);
    // Checked after the old list is dropped, so a missing OCSD address leaves no cards listed.
    if (AddrSosHdr == 0) {
        g_cae_errno = CAE_ERROR_NO_REGION_ADDRESS;
        return FALSE;
    }
    HP_SOS_OCS_STRUCTURE_TABLE_HEADER hdr;
    memset(&hdr, 0, sizeof hdr);
    if (_ReadPhyMem(&hdr, AddrSosHdr, sizeof hdr) != 0) {
        g_cae_errno = CAE_ERROR_OCSD_HEADER_READ;
        return FALSE;
    }
    // An empty region is a success with no cards.
    if (hdr.OptionCardCount == 0)
        return TRUE;

    const UINT32 entries = UsableEntries("_BuildSosOcList", hdr.OptionCardCount);
    // entries is capped, so this product cannot overflow 32 bits.
    const UINT32 bytes = entries * SOS_OPTION_CARD_ELEMENT_SIZE;  // at most 40960
    Buffer array(static_cast<UINT8 *>(calloc(1, bytes)));
    if (!array) {
        g_cae_errno = CAE_ERROR_NO_MEMORY;
        return FALSE;
    }
    const QRX_PHYSICAL_ADDRESS start = hdr.OptionCardBufferStart;
    if (_ReadPhyMem(array.get(), start, bytes) != 0) {
        g_cae_errno = CAE_ERROR_OCSD_CARDS_READ;
        return FALSE;
    }

    BOOLEAN ok = TRUE;
    for (UINT32 i = 0; i < entries; i++) {
        HP_SOS_OCS_OPTION_CARD_FIELDS card;
        // Copying out of the byte array means the element needs no alignment; only the leading
        // sizeof card bytes of each element are used.
        memcpy(&card, array.get() + i * SOS_OPTION_CARD_ELEMENT_SIZE, sizeof card);
        // Skipped cards still use up their index, so an OcId keeps its array position. For
        // example, the third element gets OC_ID_SOS_FLAG + 2 even when the first two are skipped.
        if (_FindSupportedCard(card.Bus, card.Device) == nullptr)
            continue;
        auto *oc = static_cast<SOS_OC *>(calloc(1, sizeof(SOS_OC)));
        if (oc == nullptr) {
            g_cae_errno = CAE_ERROR_OCSD_ADD_CARD;
            ok = FALSE;
            // Cards appended before this failure stay in the list, yet the call returns FALSE.
            break;
        }
        oc->OcId = static_cast<UINT16>(OC_ID_SOS_FLAG + i);
        oc->PciBus = card.Bus;
        oc->PciDevice = card.Device;
        // Points into firmware memory at this card's element, not into the local copy that is
        // freed on return.
        oc->AddrThermalInfo =
            start + static_cast<QRX_PHYSICAL_ADDRESS>(i) * SOS_OPTION_CARD_ELEMENT_SIZE +
            SOS_SENSOR_DATA_OFFSET;
        _AppendSosOc(Globals, oc);
        Globals->g_NumSosDevices++;
    }
    // The array is built only when at least one card was listed.
    if (Globals->g_NumSosDevices != 0 && !_BuildSosOcArray(Globals)) {
        g_cae_errno = CAE_ERROR_NO_MEMORY;
        ok = FALSE;
    }
    return ok;
}

BOOLEAN _BuildOcbOcList(COMMON_AGENT_GLOBALS *Globals, QRX_PHYSICAL_ADDRESS AddrOcbHdr)
{
    _FreeOcbOcList(Globals);
    if (AddrOcbHdr == 0) {
        g_cae_errno = CAE_ERROR_NO_REGION_ADDRESS;
        return FALSE;
    }
    HP_OCB_STRUCTURE_TABLE_HEADER hdr;
    memset(&hdr, 0, sizeof hdr);
    if (_ReadPhyMem(&hdr, AddrOcbHdr, sizeof hdr) != 0) {
        g_cae_errno = CAE_ERROR_OCBB_HEADER_READ;
        return FALSE;
    }
    // Stored before the count and size checks, so the writer and the dump still see the firmware's
    // instance size when no card is listed.
    Globals->g_OcbShareMemoryInstanceSize = hdr.SharedMemoryInstanceSize;
    if (hdr.OptionCardCount == 0)
        return TRUE;

    const UINT32 size = hdr.SharedMemoryInstanceSize;
    // Each card's fields are read from the start of its instance, so a smaller instance would have
    // them run into the next card's instance.
    if (size < sizeof(HP_OCB_OPTION_CARD_FIELDS)) {
        // Instances this small would overlap: none can be told apart.
        host_log("_BuildOcbOcList: instance size %u cannot hold a card's fields; "
                 "no OCBB card is listed",
                 size);
        return TRUE;
    }
    const UINT32 entries = UsableEntries("_BuildOcbOcList", hdr.OptionCardCount);
    // Computed in 64 bits so that a large size times the count cannot wrap below the limit. For
    // example, 16 entries of 0x20000000 bytes give 8 GiB, which is refused.
    const UINT64 total = static_cast<UINT64>(entries) * size;
    if (total > MAX_OCBB_CARD_ARRAY_BYTES) {
        // A hostile header must not cost the thermal side: list no OCBB card
        // and go on, as for instances too small to tell apart.
        host_log("_BuildOcbOcList: %u instances of %u bytes exceed the %u bytes the agent "
                 "reads; no OCBB card is listed",
                 entries, size, MAX_OCBB_CARD_ARRAY_BYTES);
        return TRUE;
    }
    const UINT32 bytes = static_cast<UINT32>(total);
    Buffer array(static_cast<UINT8 *>(calloc(1, bytes)));
    if (!array) {
        g_cae_errno = CAE_ERROR_NO_MEMORY;
        return FALSE;
    }
    if (_ReadPhyMem(array.get(), hdr.BufferAddress, bytes) != 0) {
        g_cae_errno = CAE_ERROR_OCBB_CARDS_READ;
        return FALSE;
    }

    BOOLEAN ok = TRUE;
    for (UINT32 i = 0; i < entries; i++) {
        HP_OCB_OPTION_CARD_FIELDS card;
        memcpy(&card, array.get() + static_cast<size_t>(i) * size, sizeof card);
        // The bus comes from bits 8 to 15 of SlotBusDevFun and the device from bits 16 to 23.
        const UINT16 bus = (card.SlotBusDevFun >> 8) & 0xFF;
        const UINT16 device = (card.SlotBusDevFun >> 16) & 0xFF;
        const OC_DEVICE_CAP *cap = _FindSupportedCard(bus, device);
        if (cap == nullptr)
            continue;
        auto *oc = static_cast<OCB_OC *>(calloc(1, sizeof(OCB_OC)));
        if (oc == nullptr) {
            g_cae_errno = CAE_ERROR_OCBB_ADD_CARD;
            ok = FALSE;
            break;
        }
        // As for the OCSD list, the OcId keeps the array index even when earlier entries were
        // skipped.
        oc->OcId = static_cast<UINT16>(OC_ID_OCB_FLAG + i);
        oc->PciBus = bus;
        oc->PciDevice = device;
        oc->DeviceCap = cap;
        // Instance i starts i times size bytes after BufferAddress. For example, with a size of
        // 4096 the third instance starts at BufferAddress + 8192.
        _InitOcbOc(oc, hdr.BufferAddress + static_cast<QRX_PHYSICAL_ADDRESS>(i) * size);
        _AppendOcbOc(Globals, oc);
        Globals->g_NumOcbDevices++;
    }
    // The array is built only when at least one card was listed; cards appended before an
    // allocation failure stay listed.
    if (Globals->g_NumOcbDevices != 0 && !_BuildOcbOcArray(Globals)) {
        g_cae_errno = CAE_ERROR_NO_MEMORY;
        ok = FALSE;
    }
    return ok;
}
