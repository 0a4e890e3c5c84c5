// The four ETOC templates the agent copies into every card's OCBB instance.
// Entries are written as their raw six bytes; the management processor reads
// them bit by bit (see HP_OCB_ETOC_ENTRY_BITS).
#include "common_api/region_formats.h"

namespace {

// One text entry: the six entry bytes and an 8-character description (the
// literal's NUL is not copied).
constexpr HP_OCB_ETOC_ENTRY_TEXT entry(UINT8 b0, UINT8 b1, UINT8 b2, UINT8 b3, UINT8 b4, UINT8 b5,
                                       const char (&desc)[9])
{
    // Starts from zero, so any bytes of the entry that the steps below do not set stay zero.
    HP_OCB_ETOC_ENTRY_TEXT e{};
    e.Event.Bytes[0] = b0;
    e.Event.Bytes[1] = b1;
    e.Event.Bytes[2] = b2;
    e.Event.Bytes[3] = b3;
    e.Event.Bytes[4] = b4;
    e.Event.Bytes[5] = b5;
    // The parameter accepts only a nine-element literal, so every description is exactly 8
    // characters plus the NUL; shorter names carry trailing blanks, as in "SERLNUM ", and a
    // nine-character name would not compile.
    for (int i = 0; i < 8; i++) {
        e.EventDescription[i] = desc[i];
    }
    return e;
}

// Byte 0: HasText with severity 3 (informational) or 4 (polled).
constexpr UINT8 INFO = 0x83;
// 0x84 is the HasText bit 0x80 plus severity 4, just as 0x83 is 0x80 plus severity 3.
constexpr UINT8 POLL = 0x84;
// Byte 1: visibility 1, storage 1, and the record's subcode.
constexpr UINT8 SUB_BOOT = 0x62;
// Each template uses only its own record's byte: SUB_BOOT in the boot ETOC, and SUB_DEV, SUB_PORT
// and SUB_FUNC in the device, port and function ETOCs.
constexpr UINT8 SUB_DEV = 0x66;
constexpr UINT8 SUB_PORT = 0x68;
constexpr UINT8 SUB_FUNC = 0x6A;
// Byte 4: data type in the high nibble.
constexpr UINT8 TEXT = 0x10;
// TEXT, UINT and MAC put 1, 2 and 4 in the high nibble, giving 0x10, 0x20 and 0x40 in byte 4; the
// low nibble is 0 in every entry.
constexpr UINT8 UINT = 0x20;
constexpr UINT8 MAC = 0x40;

}  // namespace

// The header holds the signature, the subcode, an instance count of 1, an entry count of 14 that
// matches the fourteen entries listed, and 0. Byte 3 rises from 0x00 to 0x0C and then jumps to
// 0x13. Byte 5 is 40, 10 and 80 on the three TEXT entries and 1 or 2 on the UINT ones. The
// trailing {} zero-fills the last member.
HP_OCB_BOOT_ETOC g_OcbBootEtoc = {
    {OCB_SIGNATURE_BTCD, OCB_SUBCODE_BOOT, 1, 14, 0},
    {
        entry(INFO, SUB_BOOT, 0, 0x00, TEXT, 40, "PRODNAME"),
        entry(INFO, SUB_BOOT, 0, 0x01, TEXT, 10, "SERLNUM "),
        entry(INFO, SUB_BOOT, 0, 0x02, UINT, 2, "PCIID   "),
        entry(INFO, SUB_BOOT, 0, 0x03, UINT, 2, "PCIDID  "),
        entry(INFO, SUB_BOOT, 0, 0x04, UINT, 2, "PCISSVID"),
        entry(INFO, SUB_BOOT, 0, 0x05, UINT, 2, "PCISSDID"),
        entry(INFO, SUB_BOOT, 0, 0x06, TEXT, 80, "FWBANNER"),
        entry(INFO, SUB_BOOT, 0, 0x07, UINT, 2, "NUMEPORT"),
        entry(INFO, SUB_BOOT, 0, 0x08, UINT, 2, "NUMFUNC "),
        entry(INFO, SUB_BOOT, 0, 0x09, UINT, 1, "SRIOVCAP"),
        entry(INFO, SUB_BOOT, 0, 0x0A, UINT, 2, "NUMMXVF "),
        entry(INFO, SUB_BOOT, 0, 0x0B, UINT, 2, "VMQPPORT"),
        entry(INFO, SUB_BOOT, 0, 0x0C, UINT, 2, "VMQPPF  "),
        entry(INFO, SUB_BOOT, 0, 0x13, UINT, 2, "PCIEBNBR"),
    },
    {},
};

// The instance count is fixed at 1 here, whereas the port and function templates have theirs set
// before each write. The entry count 3 matches the three entries listed. Only PWRSTATE is INFO;
// the two bus entries are POLL.
HP_OCB_LOW_PRIORITY_DEVICE_ETOC g_OcbLpDeviceEtoc = {
    {OCB_SIGNATURE_LOPD, OCB_SUBCODE_LP_DEVICE, 1, 3, 0},
    {
        entry(INFO, SUB_DEV, 0, 0x00, UINT, 1, "PWRSTATE"),
        entry(POLL, SUB_DEV, 0, 0x07, UINT, 1, "BUSRXUT "),
        entry(POLL, SUB_DEV, 0, 0x08, UINT, 1, "BUSTXUT "),
    },
    {},
};

// SubcodeInstanceNumber is the card's port count, set before each write.
HP_OCB_LOW_PRIORITY_PORT_ETOC g_OcbLpPortEtoc = {
    {OCB_SIGNATURE_LOPD, OCB_SUBCODE_LP_PORT, 0, 21, 0},
    {
        entry(INFO, SUB_PORT, 0, 0x00, UINT, 1, "PORTTYPE"),
        entry(INFO, SUB_PORT, 0, 0x01, UINT, 1, "PORTID  "),
        entry(INFO, SUB_PORT, 0, 0x02, UINT, 4, "PORTSPED"),
        entry(INFO, SUB_PORT, 0, 0x03, UINT, 1, "WQLFLAG "),
        entry(INFO, SUB_PORT, 0, 0x04, UINT, 1, "XFLOWCTL"),
        entry(INFO, SUB_PORT, 0, 0x05, UINT, 1, "FLEX10EN"),
        entry(INFO, SUB_PORT, 0, 0x06, UINT, 4, "RXDROPS "),
        entry(INFO, SUB_PORT, 0, 0x07, UINT, 4, "RXERRORS"),
        entry(POLL, SUB_PORT, 0, 0x08, UINT, 8, "RXUPACKS"),
        entry(POLL, SUB_PORT, 0, 0x09, UINT, 8, "RXMPACKS"),
        entry(POLL, SUB_PORT, 0, 0x0A, UINT, 8, "RXBPACKS"),
        entry(POLL, SUB_PORT, 0, 0x0B, UINT, 8, "TXUPACKS"),
        entry(POLL, SUB_PORT, 0, 0x0C, UINT, 8, "TXMPACKS"),
        entry(POLL, SUB_PORT, 0, 0x0D, UINT, 8, "TXBPACKS"),
        entry(INFO, SUB_PORT, 0, 0x0E, UINT, 4, "TXERRORS"),
        entry(POLL, SUB_PORT, 0, 0x0F, UINT, 4, "TXDROPS "),
        entry(POLL, SUB_PORT, 0, 0x10, UINT, 8, "RXFRAMES"),
        entry(POLL, SUB_PORT, 0, 0x11, UINT, 8, "RXBYTES "),
        entry(POLL, SUB_PORT, 0, 0x12, UINT, 8, "TXFRAMES"),
        entry(POLL, SUB_PORT, 0, 0x13, UINT, 8, "TXBYTES "),
        entry(INFO, SUB_PORT, 0, 0x16, UINT, 1, "LINKSTAT"),
    },
    {},
};

// SubcodeInstanceNumber is the card's function-record count, set before each
// write. Reserved0 is 29 although the table holds 27 entries: the management
// processor has always been given 29 here.
HP_OCB_LOW_PRIORITY_FUNC_ETOC g_OcbLpFuncEtoc = {
    {OCB_SIGNATURE_LOPD, OCB_SUBCODE_LP_FUNC, 0, 29, 0},
    {
        entry(INFO, SUB_FUNC, 0, 0x00, UINT, 1, "FUNCTYPE"),
        entry(INFO, SUB_FUNC, 0, 0x01, UINT, 1, "FUNCID  "),
        entry(INFO, SUB_FUNC, 0, 0x02, TEXT, 12, "FUNCVERS"),
        entry(INFO, SUB_FUNC, 0, 0x03, MAC, 8, "MACBURN "),
        entry(INFO, SUB_FUNC, 0, 0x04, MAC, 8, "MACADMN "),
        entry(INFO, SUB_FUNC, 0, 0x05, MAC, 8, "MACLLA1 "),
        entry(INFO, SUB_FUNC, 0, 0x06, MAC, 8, "MACLLA2 "),
        entry(INFO, SUB_FUNC, 0, 0x07, UINT, 2, "MTU SIZE"),
        entry(INFO, SUB_FUNC, 0, 0x08, UINT, 2, "FEATFLAG"),
        entry(INFO, SUB_FUNC, 0, 0x09, UINT, 4, "LSOMAXOL"),
        entry(INFO, SUB_FUNC, 0, 0x0A, UINT, 2, "LSOMINCT"),
        entry(INFO, SUB_FUNC, 0, 0x0D, UINT, 1, "PROMMODE"),
        entry(INFO, SUB_FUNC, 0, 0x0E, UINT, 2, "TXDSCQSZ"),
        entry(INFO, SUB_FUNC, 0, 0x0F, UINT, 2, "RXDSCQSZ"),
        entry(POLL, SUB_FUNC, 0, 0x12, UINT, 8, "RXFFRAM "),
        entry(POLL, SUB_FUNC, 0, 0x13, UINT, 8, "RXFBYTE "),
        entry(POLL, SUB_FUNC, 0, 0x14, UINT, 8, "TXFFRAM "),
        entry(POLL, SUB_FUNC, 0, 0x15, UINT, 8, "TXFBYTE "),
        entry(INFO, SUB_FUNC, 0, 0x16, UINT, 1, "IOVOTYPE"),
        entry(INFO, SUB_FUNC, 0, 0x17, UINT, 2, "NBRNQVMQ"),
        entry(INFO, SUB_FUNC, 0, 0x1C, UINT, 1, "FUNCNBR "),
        entry(INFO, SUB_FUNC, 0, 0x1D, UINT, 4, "PERRCAP "),
        entry(INFO, SUB_FUNC, 0, 0x1E, UINT, 4, "PERRUNCE"),
        entry(INFO, SUB_FUNC, 0, 0x1F, UINT, 4, "PCORUMAK"),
        entry(INFO, SUB_FUNC, 0, 0x20, UINT, 4, "PERRCERR"),
        entry(INFO, SUB_FUNC, 0, 0x21, UINT, 4, "PCORMASK"),
        entry(INFO, SUB_FUNC, 0, 0x22, UINT, 4, "PERRARCR"),
    },
    {},
};
