// Finding the regions and listing the supported option cards, against a
// small bound host; debug mode; handle validity and the last-error code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common_api/common_api_internals.h"
#include "common_api/orvek_ids.h"
#include "region_host.h"

namespace ca_test {
namespace {

// The OCSD array address fits in 32 bits; the OCBB buffer lies above 4 GiB to exercise 64-bit
// addresses.
constexpr uint64_t kOcsdHdr = 0x10000;
constexpr uint32_t kOcsdArray = 0x10100;
constexpr uint64_t kOcbbHdr = 0x20000;
constexpr uint64_t kOcbbBuffer = 0x100000000ull;  // above 4 GiB: 64-bit address
constexpr uint32_t kInstance = 0x1000;

// Handle owner for tests.
struct Handle {
    // The destructor exits the handle on every path, including early returns from failed ASSERTs.
    COMMON_AGENT_HANDLE h = nullptr;
    ~Handle()
    {
        if (h != nullptr)
            CommonAgentExit(h);
    }
    COMMON_AGENT_GLOBALS *g() const { return static_cast<COMMON_AGENT_GLOBALS *>(h); }
};

// Calls one of the list getters, copies its array and frees it through FreeDevices. The pointer
// starts as a non-null sentinel, so an empty result must explicitly set it to null.
std::vector<OPTION_CARD> Cards(UINT32 (*get)(COMMON_AGENT_HANDLE, OPTION_CARD **),
                               COMMON_AGENT_HANDLE h)
{
    OPTION_CARD *cards = reinterpret_cast<OPTION_CARD *>(1);
    UINT32 n = get(h, &cards);
    std::vector<OPTION_CARD> out;
    if (n == 0) {
        EXPECT_EQ(cards, nullptr);
        return out;
    }
    out.assign(cards, cards + n);
    EXPECT_EQ(FreeDevices(h, cards), 1);
    return out;
}

class Discovery : public RegionTest {
protected:
    // A supported card and a foreign card differ only in vendor ID.
    void SupportedCard(uint16_t bus, uint16_t device)
    {
        host.pci_card(bus, device, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC);
    }
    void ForeignCard(uint16_t bus, uint16_t device)
    {
        host.pci_card(bus, device, 0x1234, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC);
    }
    // Three cards in each region; only the one at bus 5 is ours.
    void ThreeCardHost()
    {
        ForeignCard(3, 0);
        SupportedCard(5, 0);
        ForeignCard(7, 2);
        host.set_smbios(RegionHost::smbios_image(kOcsdHdr, kOcbbHdr));
        // The two regions list the cards in different orders. The supported card at bus 5 is
        // element 2 of the OCSD and instance 1 of the OCBB. The OCSD header's interval is 30.
        host.ocsd(kOcsdHdr, kOcsdArray, 30, {{3, 0}, {7, 2}, {5, 0}});
        host.ocbb(kOcbbHdr, kOcbbBuffer, kInstance, {{3, 0}, {5, 0}, {7, 2}});
    }
};

TEST_F(Discovery, ListsOnlySupportedCardsWithTheirSlotOcIdsAndAddresses)
{
    ThreeCardHost();
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    ASSERT_NE(h.h, nullptr);

    auto sos = Cards(GetSosDevices, h.h);
    ASSERT_EQ(sos.size(), 1u);
    // OCSD OcIds are 0x1000 plus the element index.
    EXPECT_EQ(sos[0].OcId, 0x1002);  // element 2 of the OCSD array
    EXPECT_EQ(sos[0].Bus, 5);
    EXPECT_EQ(sos[0].Device, 0);
    SOS_OC *sosNode = _FindSosOc(h.g(), 0x1002);
    ASSERT_NE(sosNode, nullptr);
    // 384 = 2 × 160 + 64: element 2 of 160-byte OCSD elements, plus the thermal block's offset
    // inside an element.
    EXPECT_EQ(sosNode->AddrThermalInfo, kOcsdArray + 384u);

    auto ocb = Cards(GetOcbDevices, h.h);
    ASSERT_EQ(ocb.size(), 1u);
    // OCBB OcIds are 0x0100 plus the instance index.
    EXPECT_EQ(ocb[0].OcId, 0x0101);  // the second instance
    EXPECT_EQ(ocb[0].Bus, 5);
    EXPECT_EQ(ocb[0].Device, 0);
    OCB_OC *ocbNode = _FindOcbOc(h.g(), 0x0101);
    ASSERT_NE(ocbNode, nullptr);
    // Instance 1 starts at buffer + kInstance; every per-card address is a fixed offset from it,
    // the same offsets the writer tests use.
    const uint64_t base = kOcbbBuffer + kInstance;
    EXPECT_EQ(ocbNode->AddrOcHdr, base);
    EXPECT_EQ(ocbNode->AddrWriteSemaphore, base + 16);
    EXPECT_EQ(ocbNode->AddrRBAF, base + 64);
    EXPECT_EQ(ocbNode->AddrRegionUpdateState, base + 108);
    EXPECT_EQ(ocbNode->AddrBootEtoc, base + 112);
    EXPECT_EQ(ocbNode->AddrBootData, base + 328);
    EXPECT_EQ(ocbNode->AddrLowPriorityEtoc, base + 488);
    EXPECT_EQ(ocbNode->AddrLowPriorityData, base + 1248);
    EXPECT_EQ(ocbNode->DeviceCap, _FindDeviceCap(ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC));
    // The node's cached RBAF starts with state 4 and interval 60.
    EXPECT_EQ(ocbNode->OcbRBAF.RegionUpdateState, 4);
    EXPECT_EQ(ocbNode->OcbRBAF.MinIntervalLowPriorityData, 60);
    EXPECT_EQ(h.g()->g_OcbShareMemoryInstanceSize, kInstance);

    // Reported as 30000, 1000 times the 30 placed in the OCSD header.
    EXPECT_EQ(GetSosUpdateInterval(h.h), 30000u);
    EXPECT_EQ(GetCommonAgentError(), 0u);

    // The region is only read: discovery writes nothing.
    EXPECT_TRUE(host.writes().empty());
}

TEST_F(Discovery, EachArrayCopyIsFreshAndOwnedByTheCaller)
{
    ThreeCardHost();
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    OPTION_CARD *a = nullptr;
    OPTION_CARD *b = nullptr;
    ASSERT_EQ(GetOcbDevices(h.h, &a), 1u);
    ASSERT_EQ(GetOcbDevices(h.h, &b), 1u);
    EXPECT_NE(a, b);
    // Each call allocates a fresh array, so changing one copy leaves the other as it was.
    a[0].OcId = 0x0177;  // the caller's copy, not the handle's
    EXPECT_EQ(b[0].OcId, 0x0101);
    EXPECT_EQ(FreeDevices(h.h, a), 1);
    // FreeDevices returns 1 both for a null handle and for a null array.
    EXPECT_EQ(FreeDevices(nullptr, b), 1);
    EXPECT_EQ(FreeDevices(h.h, nullptr), 1);
}

TEST_F(Discovery, WithoutOcsSignatureOnlyTheOcbbSideIsListed)
{
    ThreeCardHost();
    // The SMBIOS image now lacks the OCS pointer; init still succeeds, but leaves error code 3
    // set.
    host.set_smbios(RegionHost::smbios_image(std::nullopt, kOcbbHdr));
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    EXPECT_TRUE(Cards(GetSosDevices, h.h).empty());
    EXPECT_EQ(GetSosUpdateInterval(h.h), 0u);
    EXPECT_EQ(Cards(GetOcbDevices, h.h).size(), 1u);
    EXPECT_EQ(GetCommonAgentError(), 3u);
    EXPECT_STREQ(GetCommonAgentErrorStr(), "Cannot retrieve OCSD/OCBB physical addresss");
}

TEST_F(Discovery, WithNeitherSignatureTheHandleIsEmpty)
{
    host.set_smbios(RegionHost::smbios_image(std::nullopt, std::nullopt));
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    EXPECT_TRUE(Cards(GetSosDevices, h.h).empty());
    EXPECT_TRUE(Cards(GetOcbDevices, h.h).empty());
    // With neither pointer found, no region memory is read at all.
    EXPECT_TRUE(host.ops.empty());
}

TEST_F(Discovery, UnreadableSmbiosFailsWithCode4)
{
    // Unreadable SMBIOS: init fails and resets the handle to null, even though it started as a
    // non-null sentinel.
    host.set_smbios({}, false);
    COMMON_AGENT_HANDLE h = reinterpret_cast<COMMON_AGENT_HANDLE>(0x1);
    EXPECT_EQ(CommonAgentInit(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetCommonAgentError(), 4u);
    EXPECT_STREQ(GetCommonAgentErrorStr(), "Cannot read SMBIOS table");
}

TEST_F(Discovery, OcbbWithoutCardsGivesAnEmptyListAndSucceeds)
{
    SupportedCard(5, 0);
    host.set_smbios(RegionHost::smbios_image(kOcsdHdr, kOcbbHdr));
    host.ocsd(kOcsdHdr, kOcsdArray, 30, {{5, 0}});
    host.ocbb(kOcbbHdr, kOcbbBuffer, kInstance, {});
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    EXPECT_EQ(Cards(GetSosDevices, h.h).size(), 1u);
    EXPECT_TRUE(Cards(GetOcbDevices, h.h).empty());
    EXPECT_EQ(GetCommonAgentError(), 0u);
}

// A failing read at each step of discovery: which failures the handle
// survives, and the code left behind.
TEST_F(Discovery, ReadFailuresAtEachStep)
{
    struct Case {
        const char *what;
        uint64_t failingAddr;
        bool initSucceeds;
        UINT32 error;
        size_t sosCards, ocbCards;
    };
    // A failing header read leaves that side empty but init succeeds. A failing card-array read
    // fails init entirely and leaves no handle.
    const Case cases[] = {
        {"OCSD header", kOcsdHdr, true, 5, 0, 1},
        {"OCSD array", kOcsdArray, false, 6, 0, 0},
        {"OCBB header", kOcbbHdr, true, 8, 1, 0},
        {"OCBB instances", kOcbbBuffer, false, 9, 0, 0},
    };
    ThreeCardHost();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The error code persists between calls, so it is reset before each case.
        g_cae_errno = 0;
        // Only reads at that address fail; writes are never failed here.
        host.failIf = [&](const MemOp &op) { return !op.write && op.addr == c.failingAddr; };
        // Declared inside the loop, so each iteration's handle is exited before the next init.
        Handle h;
        EXPECT_EQ(CommonAgentInit(&h.h), c.initSucceeds ? 1 : 0);
        EXPECT_EQ(h.h != nullptr, c.initSucceeds);
        EXPECT_EQ(GetCommonAgentError(), c.error);
        if (h.h != nullptr) {
            EXPECT_EQ(Cards(GetSosDevices, h.h).size(), c.sosCards);
            EXPECT_EQ(Cards(GetOcbDevices, h.h).size(), c.ocbCards);
        }
    }
}

TEST_F(Discovery, ErrorMessagesByCode)
{
    const char *const expected[] = {
        "No Error",
        "Cannot initialize physical memory access",
        "Cannot allocate memory",
        "Cannot retrieve OCSD/OCBB physical addresss",
        "Cannot read SMBIOS table",
        "Cannot read OCSD Header",
        "Cannot read OCSD Option Card structure",
        "Cannot add new OCSD Option Card",
        "Cannot read OCBB Header",
        "Cannot read OCBB Option Card structure",
        "Cannot add new OCBB Option Card",
    };
    // Codes 0 to 10 index the table above; 11 and anything larger give "Unknown Error".
    for (UINT32 code = 0; code < 11; code++) {
        g_cae_errno = code;
        EXPECT_EQ(GetCommonAgentError(), code);
        EXPECT_STREQ(GetCommonAgentErrorStr(), expected[code]);
    }
    for (UINT32 code : {11u, 0xFFFFFFFFu}) {
        g_cae_errno = code;
        EXPECT_STREQ(GetCommonAgentErrorStr(), "Unknown Error");
    }
}

TEST_F(Discovery, SmbiosScanFindsTheFirstCompleteSignature)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> buffer;
        UINT32 flag;
        QRX_PHYSICAL_ADDRESS expected;
    };
    // A 4-byte signature followed by addrBytes bytes of the address, low byte first.
    auto sig = [](const char *s, uint64_t addr, size_t addrBytes = 8) {
        std::vector<uint8_t> v(s, s + 4);
        for (size_t b = 0; b < addrBytes; b++)
            v.push_back(static_cast<uint8_t>(addr >> (8 * b)));
        return v;
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Flag 1 selects $OCS, flag 0 selects $OCB, and another flag finds nothing. The first complete
    // match wins. An address with fewer than 8 bytes left in the buffer is not read. 0 means not
    // found; a buffer of '$' bytes holds no full signature.
    const Case cases[] = {
        {"OCS at 0", sig("$OCS", 0x1122334455667788ull), 1, 0x1122334455667788ull},
        {"OCB after OCS", cat(sig("$OCS", 1), sig("$OCB", 0xABCD)), 0, 0xABCD},
        {"first of two", cat(sig("$OCB", 7), sig("$OCB", 9)), 0, 7},
        {"address cut short", sig("$OCS", 0x55, 7), 1, 0},
        {"other flag", sig("$OCS", 0x55), 2, 0},
        {"no signature", std::vector<uint8_t>(64, 0x24), 1, 0},
        {"empty", {}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_FindSosOcbPointerFromBuffer(c.buffer.data(), static_cast<UINT32>(c.buffer.size()),
                                               c.flag),
                  c.expected);
    }
}

// --- handle validity ---

TEST_F(Discovery, InvalidHandlesAreRejectedWithoutTouchingTheRegions)
{
    ThreeCardHost();
    Handle live;
    ASSERT_EQ(CommonAgentInit(&live.h), 1);
    host.ops.clear();

    // A copy of live globals with only the signature changed, so the signature check is the only
    // thing that can reject it.
    COMMON_AGENT_GLOBALS forged = *live.g();
    forged.g_Signature = 0xDEADBEEE;
    for (COMMON_AGENT_HANDLE bad : {static_cast<COMMON_AGENT_HANDLE>(nullptr),
                                    static_cast<COMMON_AGENT_HANDLE>(&forged)}) {
        SCOPED_TRACE(bad == nullptr ? "null handle" : "bad signature");
        OPTION_CARD *cards = reinterpret_cast<OPTION_CARD *>(1);
        EXPECT_EQ(GetSosDevices(bad, &cards), 0u);
        EXPECT_EQ(cards, nullptr);
        EXPECT_EQ(GetOcbDevices(bad, &cards), 0u);
        EXPECT_EQ(cards, nullptr);
        THERMAL_SENSOR_DATA t{};
        t.diode[0] = {1, 40, 100, 110};
        EXPECT_EQ(WriteSosThermalInfo(bad, 0x1002, &t), 0);
        EXPECT_EQ(ReadSosThermalInfo(bad, 0x1002, &t), 0);
        EXPECT_EQ(GetSosUpdateInterval(bad), 0u);
        EXPECT_EQ(AcquireOcbDeviceAccessSemaphore(bad, 0x0101), 0);
        EXPECT_EQ(ReleaseOcbDeviceAccessSemaphore(bad, 0x0101), 0);
        UINT32 access = 0x5A5A;
        EXPECT_EQ(GetOcbSemaphore(bad, 0x0101, &access), 0);
        // Rejected calls leave their output arguments as they were.
        EXPECT_EQ(access, 0x5A5Au);
        HP_OCB_BOOT_DATA boot{};
        EXPECT_EQ(WriteInitialOcb(bad, 0x0101, &boot), 0);
        HP_OCB_LOW_PRIORITY_DEVICE_DATA dev{};
        HP_OCB_LOW_PRIORITY_PORT_DATA port{};
        HP_OCB_LOW_PRIORITY_FUNC_DATA func{};
        EXPECT_EQ(WriteOcbLowPriorityDevice(bad, 0x0101, &dev), 0);
        EXPECT_EQ(WriteOcbLowPriorityPort(bad, 0x0101, &port), 0);
        EXPECT_EQ(WriteOcbLowPriorityFunc(bad, 0x0101, &func), 0);
        EXPECT_EQ(GetLowPriorityUpdateInterval(bad, 0x0101), 0);
        UINT16 n = 77;
        EXPECT_EQ(GetNumPorts(bad, 0x0101, &n), 0);
        EXPECT_EQ(GetNumFuncs(bad, 0x0101, &n), 0);
        EXPECT_EQ(n, 77);
        UINT32 speed = 77;
        EXPECT_EQ(GetPortSpeed(bad, 0x0101, &speed), 0);
        EXPECT_EQ(speed, 77u);
        EXPECT_EQ(DumpOcbPhyMem(bad, 0x0101), 0);
        EXPECT_EQ(DumpSosPhyMem(bad, 0x1002), 0);
        // Null arrays and a zero count are passed, but the handle is rejected first.
        EXPECT_EQ(AddDebugOc(bad, nullptr, nullptr, 0), 0);
        EXPECT_EQ(CommonAgentExit(bad), 0);
    }
    // None of the rejected calls reached host memory.
    EXPECT_TRUE(host.ops.empty()) << "an invalid handle reached the region";
}

TEST_F(Discovery, OcIdsOfTheOtherRegionOrUnknownSlotsAreRejected)
{
    ThreeCardHost();
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    host.ops.clear();

    THERMAL_SENSOR_DATA t{};
    // An OcId is looked up only in its own region's list, so 0x01xx never names an OCSD card and
    // 0x10xx never an OCBB card. 0x1001 and 0x0100 are in the right range but name slots holding
    // foreign cards.
    EXPECT_EQ(_FindSosOc(h.g(), 0x0102), nullptr);
    EXPECT_EQ(_FindOcbOc(h.g(), 0x1001), nullptr);
    EXPECT_EQ(WriteSosThermalInfo(h.h, 0x0101, &t), 0);
    EXPECT_EQ(WriteSosThermalInfo(h.h, 0x1001, &t), 0);  // unsupported slot
    EXPECT_EQ(DumpSosPhyMem(h.h, 0x0102), 0);
    EXPECT_EQ(AcquireOcbDeviceAccessSemaphore(h.h, 0x1001), 0);
    EXPECT_EQ(AcquireOcbDeviceAccessSemaphore(h.h, 0x0100), 0);
    EXPECT_TRUE(host.ops.empty());

    // Succeeds for a listed card, yet reads nothing.
    EXPECT_EQ(DumpSosPhyMem(h.h, 0x1002), 1);
    EXPECT_TRUE(host.ops.empty()) << "DumpSosPhyMem only checks the card";
}

// --- untrusted region headers ---

TEST_F(Discovery, EntriesPastSlot255AreSkippedWithOneMessage)
{
    SupportedCard(5, 0);
    host.set_smbios(RegionHost::smbios_image(kOcsdHdr, kOcbbHdr));
    // The OCSD header claims 100000 cards; the OCBB claims 0xFFFFFFFF cards of 256 bytes each.
    host.ocsd(kOcsdHdr, kOcsdArray, 30, {{5, 0}}, 100000);
    host.ocbb(kOcbbHdr, kOcbbBuffer, 256, {{5, 0}}, 0xFFFFFFFF);
    Handle h;
    ASSERT_EQ(CommonAgentInit(&h.h), 1);
    EXPECT_EQ(Cards(GetSosDevices, h.h).size(), 1u);
    EXPECT_EQ(Cards(GetOcbDevices, h.h).size(), 1u);

    // Each card array is read once, for the 256 entries an OcId can name.
    std::vector<MemOp> arrayReads;
    for (const MemOp &op : host.ops) {
        if (op.addr == kOcsdArray || op.addr == kOcbbBuffer)
            arrayReads.push_back(op);
    }
    // Each array is read once, capped at 256 entries: 256 × 160 bytes for the OCSD and 256 × 256
    // bytes for the OCBB.
    ASSERT_EQ(arrayReads.size(), 2u);
    EXPECT_EQ(arrayReads[0].bytes.size(), 256u * 160u);
    EXPECT_EQ(arrayReads[1].bytes.size(), 256u * 256u);
    // The claimed count is logged once per region.
    EXPECT_EQ(host.log_count("_BuildSosOcList: region lists 100000 option cards"), 1u);
    EXPECT_EQ(host.log_count("_BuildOcbOcList: region lists 4294967295 option cards"), 1u);
}

TEST_F(Discovery, OcbbInstanceSizesThatCannotBeWalkedSafely)
{
    struct Case {
        const char *what;
        uint32_t size;
        uint32_t count;
        bool initSucceeds;
        UINT32 error;
        const char *message;
    };
    // Each size is rejected before the array is read; init still succeeds, with no OCBB cards and
    // error code 0. 0x01000000 × 256 = 2^32, one past the largest 32-bit value. 0x10000000 × 2 is
    // 512 MiB.
    const Case cases[] = {
        // Instances smaller than their own option-card fields would overlap.
        {"zero size", 0, 3, true, 0, "instance size 0 cannot hold a card's fields"},
        {"smaller than the fields", 63, 3, true, 0, "instance size 63 cannot hold"},
        // The whole array would be far more than any real region; the OCSD
        // side must survive it.
        {"huge instances", 0x10000000, 2, true, 0, "exceed the"},
        {"count times size past 32 bits", 0x01000000, 256, true, 0, "exceed the"},
    };
    SupportedCard(5, 0);
    host.set_smbios(RegionHost::smbios_image(std::nullopt, kOcbbHdr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_cae_errno = 0;
        host.ops.clear();
        host.lines.clear();
        host.ocbb(kOcbbHdr, kOcbbBuffer, c.size, {}, c.count);
        HP_OCB_OPTION_CARD_FIELDS f{};
        // Bus 5 in the second byte makes this first entry match the supported card, so any read of
        // the array would list it.
        f.SlotBusDevFun = 5u << 8;
        host.poke(kOcbbBuffer, &f, sizeof f);

        Handle h;
        EXPECT_EQ(CommonAgentInit(&h.h), c.initSucceeds ? 1 : 0);
        if (c.error != 0) {
            EXPECT_EQ(GetCommonAgentError(), c.error);
        }
        if (h.h != nullptr) {
            EXPECT_TRUE(Cards(GetOcbDevices, h.h).empty());
        }
        EXPECT_EQ(host.log_count(c.message), 1u);
        // Only the header was read.
        ASSERT_EQ(host.ops.size(), 1u);
        EXPECT_EQ(host.ops[0].addr, kOcbbHdr);
    }
}

// --- debug mode ---

TEST_F(Discovery, DebugHandleListsSupportedAddressesOnOrdinaryMemory)
{
    SupportedCard(5, 0);
    ForeignCard(6, 0);
    SupportedCard(9, 3);
    Handle h;
    ASSERT_EQ(CommonAgentInitDebug(&h.h), 1);
    EXPECT_EQ(h.g()->g_CommonDebug, 1);
    EXPECT_TRUE(Cards(GetSosDevices, h.h).empty());

    UINT16 bus[] = {5, 6, 9};
    UINT16 dev[] = {0, 0, 3};
    // The foreign card at bus 6 is skipped but keeps its position: OcIds follow the argument
    // index, giving 0x1000/0x1002 and 0x0100/0x0102.
    ASSERT_EQ(AddDebugOc(h.h, bus, dev, 3), 1);
    auto sos = Cards(GetSosDevices, h.h);
    auto ocb = Cards(GetOcbDevices, h.h);
    ASSERT_EQ(sos.size(), 2u);
    ASSERT_EQ(ocb.size(), 2u);
    EXPECT_EQ(sos[0].OcId, 0x1000);
    EXPECT_EQ(sos[1].OcId, 0x1002);
    EXPECT_EQ(ocb[0].OcId, 0x0100);
    EXPECT_EQ(ocb[1].OcId, 0x0102);
    EXPECT_EQ(ocb[1].Bus, 9);
    EXPECT_EQ(ocb[1].Device, 3);
    OCB_OC *node = _FindOcbOc(h.g(), 0x0102);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->OcbDebugMem, nullptr);
    // The debug node's addresses point into its own buffer, at the same offsets as in a real
    // region.
    EXPECT_EQ(node->AddrOcHdr, reinterpret_cast<QRX_PHYSICAL_ADDRESS>(node->OcbDebugMem->OcMem));
    EXPECT_EQ(node->AddrLowPriorityData, node->AddrOcHdr + 1248);
    // A debug handle reports 60000.
    EXPECT_EQ(GetSosUpdateInterval(h.h), 60000u);
    EXPECT_TRUE(host.ops.empty());
}

TEST_F(Discovery, AddDebugOcArguments)
{
    SupportedCard(5, 0);
    UINT16 bus[] = {5, 5, 5, 5, 5};
    UINT16 dev[] = {0, 0, 0, 0, 0};
    Handle h;
    ASSERT_EQ(CommonAgentInitDebug(&h.h), 1);
    // Five copies of one card are refused, and the empty list below shows none of them was added.
    EXPECT_EQ(AddDebugOc(h.h, bus, dev, 5), 0);
    EXPECT_EQ(AddDebugOc(h.h, nullptr, dev, 1), 0);
    EXPECT_EQ(AddDebugOc(h.h, bus, nullptr, 1), 0);
    // A count of zero succeeds and adds nothing.
    EXPECT_EQ(AddDebugOc(h.h, bus, dev, 0), 1);
    EXPECT_TRUE(Cards(GetOcbDevices, h.h).empty());

    host.set_smbios(RegionHost::smbios_image(std::nullopt, std::nullopt));
    Handle real;
    ASSERT_EQ(CommonAgentInit(&real.h), 1);
    // A handle from the non-debug init refuses AddDebugOc.
    EXPECT_EQ(AddDebugOc(real.h, bus, dev, 1), 0);
}

}  // namespace
}  // namespace ca_test
