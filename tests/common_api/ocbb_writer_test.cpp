// The OCBB writers and the device-access semaphore: write order, the state
// published on a failing step, record placement, the release, and the
// refusal to write past a card's instance.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common_api/common_api_internals.h"
#include "common_api/orvek_ids.h"
#include "region_host.h"

namespace ca_test {
namespace {

// Physical addresses at which the fake host serves the OCBB header and the instance array; each
// card owns kInstance bytes of that array.
constexpr uint64_t kHdr = 0x4000;
constexpr uint64_t kBuffer = 0x40000;
constexpr uint32_t kInstance = 0x1000;
// Base uses only the low byte as the instance index, so kDual is instance 0 and kQuad is instance
// 1.
constexpr UINT16 kDual = 0x0100;  // slot 0: two ports, one function each
constexpr UINT16 kQuad = 0x0101;  // slot 1: four ports, one function each
// Open lists these buses in the OCBB in this order, which is what gives the dual card instance 0
// and the quad card instance 1.
constexpr uint16_t kDualBus = 0x31;
constexpr uint16_t kQuadBus = 0x32;

// Raw byte copy of an object, for byte-exact comparison with recorded writes.
std::vector<uint8_t> Bytes(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return {b, b + n};
}

// The RBAF every card gets, byte by byte, with the given update state.
std::vector<uint8_t> ExpectedRbaf(uint8_t state)
{
    // Only index 44 varies. Because the RBAF is written at instance offset 64, that byte lands at
    // 64 + 44 = 108, the address the release's one-byte mark targets.
    return {0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA8, 0x01, 0, 0,
            0x08, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x04, 0, 0,
            0xFF, 0, 0, 0x3C, 5, 5, 0, 0, 5, 5, 0, 0, state, 0, 0, 0};
}

class OcbbWriter : public RegionTest {
protected:
    // Registers both cards, an SMBIOS image carrying only the OCBB pointer, and an OCBB with the
    // given instance size, then opens a handle. Clearing ops afterwards leaves each test only its
    // own memory traffic. SmallInstance calls this directly with its own size.
    void Open(uint32_t instanceSize)
    {
        host.pci_card(kDualBus, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC);
        host.pci_card(kQuadBus, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_GENERIC);
        host.set_smbios(RegionHost::smbios_image(std::nullopt, kHdr));
        host.ocbb(kHdr, kBuffer, instanceSize, {{kDualBus, 0}, {kQuadBus, 0}});
        // A failing ASSERT inside this void helper only returns from Open, so the calling test
        // body still runs, with h left null.
        ASSERT_EQ(CommonAgentInit(&h), 1);
        host.ops.clear();
    }
    void SetUp() override
    {
        RegionTest::SetUp();
        Open(kInstance);
    }
    // Runs even when Open failed and h is null; the discovery tests show that CommonAgentExit
    // returns 0 for a null handle.
    void TearDown() override { CommonAgentExit(h); }

    // Start of a card's instance, built from kInstance; for kQuad this is 0x40000 + 0x1000 × 1 =
    // 0x41000.
    static uint64_t Base(UINT16 ocid) { return kBuffer + kInstance * (ocid & 0xFF); }
    // Reaches into the handle's internals so tests can inspect and plant the per-card window
    // counters and capability pointer.
    OCB_OC *Node(UINT16 ocid) { return _FindOcbOc(static_cast<COMMON_AGENT_GLOBALS *>(h), ocid); }

    // Fixed product name, vendor and device; everything else is zeroed, so whatever else shows up
    // in the record was filled in by WriteInitialOcb.
    HP_OCB_BOOT_DATA BootData()
    {
        HP_OCB_BOOT_DATA b;
        memset(&b, 0, sizeof b);
        _CopyFill(b.ProductName, sizeof b.ProductName, "Orvek Quad", 10);
        b.VendorId = ORVEK_PCI_VENDOR_ID;
        b.DeviceId = ORVEK_DEVICE_ID_BROMSEL_D;
        return b;
    }

    COMMON_AGENT_HANDLE h = nullptr;
};

TEST_F(OcbbWriter, AcquireNeedsDataAccessZeroAndOpensANewWindow)
{
    // dataAccess is planted in the 32-bit semaphore word at instance offset 16. readFails makes
    // every memory operation fail, including that read.
    struct Case {
        uint32_t dataAccess;
        bool readFails;
        BOOLEAN granted;
    };
    // Only a zero word grants access; any non-zero value, and a word that cannot be read, refuse
    // it.
    const Case cases[] = {
        {0x00000000, false, 1},
        {0x00000001, false, 0},
        {0xFFFFFFFF, false, 0},
        {0x00000000, true, 0},
    };
    OCB_OC *node = Node(kDual);
    ASSERT_NE(node, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dataAccess << (c.readFails ? " unreadable" : ""));
        host.poke32(Base(kDual) + 16, c.dataAccess);
        // Captures c by reference; the lambda is replaced on each iteration and reset to null
        // after the loop, so it never outlives c.
        host.failIf = [&](const MemOp &) { return c.readFails; };
        // Non-zero counters are planted so the checks below can tell that a grant resets the
        // window counters and a refusal leaves them as they were.
        node->NumLpPortUpdate = 2;
        node->NumLpFuncUpdate = 3;
        node->LpDeviceUpdated = 1;
        host.ops.clear();

        EXPECT_EQ(AcquireOcbDeviceAccessSemaphore(h, kDual), c.granted);
        // Even a failed acquire first issues a 4-byte read of the semaphore word, and acquiring
        // never writes.
        ASSERT_FALSE(host.ops.empty());
        EXPECT_EQ(host.ops[0].addr, Base(kDual) + 16);
        EXPECT_EQ(host.ops[0].bytes.size(), 4u);
        EXPECT_TRUE(host.writes().empty()) << "acquiring writes nothing";
        if (c.granted) {
            EXPECT_EQ(node->NumLpPortUpdate, 0);
            EXPECT_EQ(node->NumLpFuncUpdate, 0);
            EXPECT_EQ(node->LpDeviceUpdated, 0);
        } else {
            EXPECT_EQ(node->NumLpPortUpdate, 2);
            EXPECT_EQ(node->NumLpFuncUpdate, 3);
            EXPECT_EQ(node->LpDeviceUpdated, 1);
        }
    }
    host.failIf = nullptr;
    // GetOcbSemaphore reports the raw word whatever its value, unlike acquire, which only tests it
    // for zero.
    host.poke32(Base(kDual) + 16, 0x12345678);
    UINT32 access = 0;
    EXPECT_EQ(GetOcbSemaphore(h, kDual, &access), 1);
    EXPECT_EQ(access, 0x12345678u);
    EXPECT_EQ(GetWaitTimeForSemaphore(), 100u);
}

TEST_F(OcbbWriter, InitialWriteOrderAndContentForFourPorts)
{
    HP_OCB_BOOT_DATA boot = BootData();
    ASSERT_EQ(WriteInitialOcb(h, kQuad, &boot), 1);

    // The caller's record was completed. (Packed fields are compared by
    // value: gtest would bind a misaligned reference.)
    EXPECT_EQ(+boot.OcbRegionHdr.RegionSignature, 0x44435442u);
    EXPECT_EQ(boot.OcbRegionHdr.Subcode, 1);
    EXPECT_EQ(+boot.NumberOfPorts, 4);
    EXPECT_EQ(+boot.FunctionPerPort, 1);
    EXPECT_EQ(boot.SriovCapable, 1);
    // Both bytes carry 7, the NumMaxVf of the Bromsel D capability row.
    EXPECT_EQ(+boot.MaxNumberVf, 0x0707);
    EXPECT_EQ(+boot.MaxNumberVmqPerPort, 7);
    EXPECT_EQ(+boot.MaxNumberVmqPerPf, 7);
    // The bus number is taken from the card's node, not from the caller's record, which BootData
    // left at zero.
    EXPECT_EQ(+boot.PcieBusNumber, kQuadBus);

    // One expected write: its offset inside the instance, its full length, and the leading bytes
    // to compare.
    struct Expect {
        uint64_t offset;
        size_t size;
        std::vector<uint8_t> head;  // leading bytes
    };
    // Write order: boot ETOC at 112, boot data at 328, then the device, port and function ETOCs,
    // each packed after the last (488 + 56 = 544, 544 + 308 = 852). The RBAF comes last, carrying
    // state 4 after a full run. Byte 5 of the port and function ETOCs is 4, the quad card's port
    // count.
    const Expect expected[] = {
        {112, 210, {0x42, 0x54, 0x43, 0x44, 0x01, 0x01, 0x0E, 0x00}},
        {328, 159, {0x42, 0x54, 0x43, 0x44, 0x01, 0x00, 0x00, 0x00, 'O', 'r', 'v'}},
        {488, 56, {0x4C, 0x4F, 0x50, 0x44, 0x03, 0x01, 0x03, 0x00}},
        {544, 308, {0x4C, 0x4F, 0x50, 0x44, 0x04, 0x04, 0x15, 0x00}},
        {852, 392, {0x4C, 0x4F, 0x50, 0x44, 0x05, 0x04, 0x1D, 0x00}},
        {64, 48, ExpectedRbaf(4)},
    };
    auto w = host.writes();
    ASSERT_EQ(w.size(), std::size(expected));
    for (size_t i = 0; i < w.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].addr, Base(kQuad) + expected[i].offset);
        ASSERT_EQ(w[i].bytes.size(), expected[i].size);
        // Compares only the leading bytes; the length ASSERT just above guarantees the slice is in
        // range.
        std::vector<uint8_t> head(w[i].bytes.begin(), w[i].bytes.begin() + expected[i].head.size());
        EXPECT_EQ(head, expected[i].head) << hex(head);
    }
    // Templates go out byte for byte; the boot data as completed.
    EXPECT_EQ(w[0].bytes, Bytes(&g_OcbBootEtoc, sizeof g_OcbBootEtoc));
    EXPECT_EQ(w[1].bytes, Bytes(&boot, sizeof boot));
    // Last six bytes of a write, which must all be zero in each ETOC.
    auto tail = [](const std::vector<uint8_t> &v) { return std::vector<uint8_t>(v.end() - 6, v.end()); };
    // Indices 0, 2, 3 and 4 are the ETOC writes; index 1 is the boot data, which has no such tail.
    for (size_t i : {0, 2, 3, 4})
        EXPECT_EQ(tail(w[i].bytes), std::vector<uint8_t>(6, 0)) << "terminator of write " << i;
    // The state byte at 108 lies inside the RBAF written at 64..111, and the node's cached RBAF
    // holds the same value.
    EXPECT_EQ(host.peek8(Base(kQuad) + 108), 4);
    EXPECT_EQ(Node(kQuad)->OcbRBAF.RegionUpdateState, 4);
}

TEST_F(OcbbWriter, InitialWritePatchesInstanceCountsPerCard)
{
    HP_OCB_BOOT_DATA boot = BootData();
    ASSERT_EQ(WriteInitialOcb(h, kDual, &boot), 1);
    // Byte 5 of the port and function ETOCs is patched with this card's count, 2 here against 4
    // for the quad card.
    EXPECT_EQ(host.peek8(Base(kDual) + 544 + 5), 2);
    EXPECT_EQ(host.peek8(Base(kDual) + 852 + 5), 2);
    // In the boot data, the byte at 146 becomes 2. The two bytes at 151 become 0x3F, which is 63,
    // the Quendra row's VF limit written into both bytes the way 7 is for the quad card.
    EXPECT_EQ(host.peek8(Base(kDual) + 328 + 146), 2);
    EXPECT_EQ(host.peek(Base(kDual) + 328 + 151, 2), (std::vector<uint8_t>{0x3F, 0x3F}));
}

TEST_F(OcbbWriter, AFailingStepStopsTheWriteAndIsPublishedInTheRbaf)
{
    // failingOffset is the step whose write fails. writesBeforeRbaf counts the steps that
    // succeeded before it. state is the RBAF update state published afterwards.
    struct Case {
        uint64_t failingOffset;
        size_t writesBeforeRbaf;
        uint8_t state;
    };
    // The published state counts the completed phases: 0 when the boot ETOC fails, 1 when the boot
    // data fails, and 2 for any failure among the three low-priority ETOCs; a full run reaches 4.
    const Case cases[] = {
        {112, 0, 0},  // boot ETOC
        {328, 1, 1},  // boot data
        {488, 2, 2},  // device ETOC
        {544, 3, 2},  // port ETOC
        {852, 4, 2},  // function ETOC
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failingOffset);
        host.ops.clear();
        // Only writes to that one address fail; reads and all other writes go through.
        host.failIf = [&](const MemOp &op) { return op.write && op.addr == Base(kQuad) + c.failingOffset; };
        HP_OCB_BOOT_DATA boot = BootData();
        EXPECT_EQ(WriteInitialOcb(h, kQuad, &boot), 0);
        auto w = host.writes();
        // The successful steps, the failed one, then the RBAF.
        ASSERT_EQ(w.size(), c.writesBeforeRbaf + 2);
        EXPECT_TRUE(w[c.writesBeforeRbaf].failed);
        EXPECT_EQ(w.back().addr, Base(kQuad) + 64);
        EXPECT_EQ(w.back().bytes, ExpectedRbaf(c.state)) << hex(w.back().bytes);
    }

    // A failing RBAF write fails the call although every step went out.
    host.ops.clear();
    // With only the RBAF failing, all five steps succeed, and the failed RBAF makes the sixth
    // write.
    host.failIf = [](const MemOp &op) { return op.write && op.addr == Base(kQuad) + 64; };
    HP_OCB_BOOT_DATA boot = BootData();
    EXPECT_EQ(WriteInitialOcb(h, kQuad, &boot), 0);
    EXPECT_EQ(host.writes().size(), 6u);
}

// One poll window on each card, as the daemon runs it: ports, functions,
// device record, release.
struct Placement {
    // Expected instance offsets of the port and function records written during one window on a
    // card.
    UINT16 ocid;
    int ports;
    std::vector<uint64_t> portOffsets;
    std::vector<uint64_t> funcOffsets;
};

TEST_F(OcbbWriter, RecordsArePlacedByTheWindowCounters)
{
    // Port records start at 1259, right after the 11-byte device record at 1248, and follow every
    // 114 bytes. Function records follow the last port every 129 bytes. For the dual card that
    // gives ports 1259 and 1373, and functions 1373 + 114 = 1487 and 1616.
    const Placement placements[] = {
        {kDual, 2, {1259, 1373}, {1487, 1616}},
        {kQuad, 4, {1259, 1373, 1487, 1601}, {1715, 1844, 1973, 2102}},
    };
    for (const Placement &p : placements) {
        SCOPED_TRACE(p.ports);
        const uint64_t base = Base(p.ocid);
        // A zero semaphore word lets the acquire grant and reset the window counters, so placement
        // starts from slot 0 on each card.
        host.poke32(base + 16, 0);
        ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, p.ocid), 1);
        host.ops.clear();
        for (int i = 0; i < p.ports; i++) {
            HP_OCB_LOW_PRIORITY_PORT_DATA port;
            memset(&port, 0, sizeof port);
            // The caller's reserved header bytes must survive; the writer fills in only the
            // signature, subcode and instance number.
            port.OcbRegionHdr.Reserved0 = 0xAA;  // the caller's, kept
            port.OcbRegionHdr.Reserved1 = 0xBB;
            port.PortId = static_cast<UINT8>(i);
            ASSERT_EQ(WriteOcbLowPriorityPort(h, p.ocid, &port), 1);
        }
        for (int i = 0; i < p.ports; i++) {
            HP_OCB_LOW_PRIORITY_FUNC_DATA func;
            memset(&func, 0, sizeof func);
            func.PcieFuncNumber = static_cast<UINT8>(i);
            ASSERT_EQ(WriteOcbLowPriorityFunc(h, p.ocid, &func), 1);
        }
        HP_OCB_LOW_PRIORITY_DEVICE_DATA dev;
        memset(&dev, 0, sizeof dev);
        dev.PcieBusRxUtilization = 9;
        ASSERT_EQ(WriteOcbLowPriorityDevice(h, p.ocid, &dev), 1);
        ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, p.ocid), 1);

        auto w = host.writes();
        // Ports plus functions, then the device record, the mark and the release: 2 × ports + 3
        // writes.
        ASSERT_EQ(w.size(), static_cast<size_t>(2 * p.ports + 3));
        for (int i = 0; i < p.ports; i++) {
            const MemOp &port = w[i];
            EXPECT_EQ(port.addr, base + p.portOffsets[i]) << "port " << i;
            EXPECT_EQ(port.bytes.size(), 114u);
            // Byte 5 is the instance number taken from the window counter, bytes 6 and 7 are the
            // caller's reserved bytes, and byte 9 is the caller's PortId.
            EXPECT_EQ(std::vector<uint8_t>(port.bytes.begin(), port.bytes.begin() + 10),
                      (std::vector<uint8_t>{'L', 'O', 'P', 'D', 4, static_cast<uint8_t>(i), 0xAA, 0xBB, 0,
                                            static_cast<uint8_t>(i)}));
            const MemOp &func = w[p.ports + i];
            EXPECT_EQ(func.addr, base + p.funcOffsets[i]) << "function " << i;
            EXPECT_EQ(func.bytes.size(), 129u);
            EXPECT_EQ(std::vector<uint8_t>(func.bytes.begin(), func.bytes.begin() + 6),
                      (std::vector<uint8_t>{'L', 'O', 'P', 'D', 5, static_cast<uint8_t>(i)}));
        }
        const MemOp &device = w[2 * p.ports];
        // The device record always lands at 1248, whatever the number of ports, and carries the
        // caller's utilisation value 9 in byte 9.
        EXPECT_EQ(device.addr, base + 1248);
        EXPECT_EQ(device.bytes, (std::vector<uint8_t>{'L', 'O', 'P', 'D', 3, 0, 0, 0, 0, 9, 0}));

        // The release: the update mark first, alone, then the semaphore.
        const MemOp &mark = w[2 * p.ports + 1];
        // The single byte 6 targets offset 108, the state byte inside the RBAF, so the rest of the
        // RBAF is not rewritten.
        EXPECT_EQ(mark.addr, base + 108);
        EXPECT_EQ(mark.bytes, std::vector<uint8_t>{6});
        const MemOp &release = w[2 * p.ports + 2];
        EXPECT_EQ(release.addr, base + 16);
        // The release writes all ones; since acquire grants only on zero, a further acquire is
        // refused until something clears the word.
        EXPECT_EQ(release.bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
        // The mark changes only the memory; the node's cached RBAF stays at 4, which
        // ExpectedRbaf(4) in later initial writes relies on.
        EXPECT_EQ(Node(p.ocid)->OcbRBAF.RegionUpdateState, 4) << "the node's copy keeps its state";
    }
}

TEST_F(OcbbWriter, ReleaseMarksTheRegionOnlyAfterARecordWasWritten)
{
    struct Case {
        const char *what;
        int ports, funcs;
        bool device;
        bool marked;
    };
    // The mark at 108 is written only when the window wrote at least one record of any kind; an
    // empty window releases with the semaphore write alone.
    const Case cases[] = {
        {"nothing written", 0, 0, false, false},
        {"device record only", 0, 0, true, true},
        {"one port", 1, 0, false, true},
        {"one function", 0, 1, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.poke32(Base(kDual) + 16, 0);
        ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, kDual), 1);
        HP_OCB_LOW_PRIORITY_PORT_DATA port{};
        HP_OCB_LOW_PRIORITY_FUNC_DATA func{};
        HP_OCB_LOW_PRIORITY_DEVICE_DATA dev{};
        for (int i = 0; i < c.ports; i++)
            WriteOcbLowPriorityPort(h, kDual, &port);
        for (int i = 0; i < c.funcs; i++)
            WriteOcbLowPriorityFunc(h, kDual, &func);
        if (c.device)
            WriteOcbLowPriorityDevice(h, kDual, &dev);
        // Records go out before ops is cleared, so only the release's writes are counted.
        host.ops.clear();
        ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, kDual), 1);
        auto w = host.writes();
        ASSERT_EQ(w.size(), c.marked ? 2u : 1u);
        EXPECT_EQ(w.back().addr, Base(kDual) + 16);
        if (c.marked) {
            EXPECT_EQ(w[0].addr, Base(kDual) + 108);
        }
    }
}

TEST_F(OcbbWriter, ReleaseResultIsTheSemaphoreWrite)
{
    host.poke32(Base(kDual) + 16, 0);
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, kDual), 1);
    HP_OCB_LOW_PRIORITY_DEVICE_DATA dev{};
    ASSERT_EQ(WriteOcbLowPriorityDevice(h, kDual, &dev), 1);

    // A failing mark write does not change the result; the semaphore is still set to all ones.
    host.failIf = [](const MemOp &op) { return op.write && op.addr == Base(kDual) + 108; };
    EXPECT_EQ(ReleaseOcbDeviceAccessSemaphore(h, kDual), 1) << "a failed mark does not decide";
    EXPECT_EQ(host.peek32(Base(kDual) + 16), 0xFFFFFFFFu);

    host.failIf = [](const MemOp &op) { return op.write && op.addr == Base(kDual) + 16; };
    // The release's result follows the semaphore write alone.
    EXPECT_EQ(ReleaseOcbDeviceAccessSemaphore(h, kDual), 0);
}

TEST_F(OcbbWriter, AFailedRecordWriteKeepsItsSlotForTheNextOne)
{
    host.poke32(Base(kDual) + 16, 0);
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, kDual), 1);
    HP_OCB_LOW_PRIORITY_PORT_DATA port{};
    // Every write fails. The port counter stays at 0, so the retry reuses slot 0 at offset 1259
    // and instance number 0.
    host.failIf = [](const MemOp &op) { return op.write; };
    EXPECT_EQ(WriteOcbLowPriorityPort(h, kDual, &port), 0);
    EXPECT_EQ(Node(kDual)->NumLpPortUpdate, 0);
    host.failIf = nullptr;
    host.ops.clear();
    EXPECT_EQ(WriteOcbLowPriorityPort(h, kDual, &port), 1);
    ASSERT_EQ(host.writes().size(), 1u);
    EXPECT_EQ(host.writes()[0].addr, Base(kDual) + 1259);
    // The writer stores the instance number back into the caller's record.
    EXPECT_EQ(port.OcbRegionHdr.SubcodeInstanceNumber, 0);
}

TEST_F(OcbbWriter, QueriesFromTheCapabilityRow)
{
    UINT16 n = 0;
    // Port and function counts come from the Bromsel D capability row: four ports and one
    // function.
    ASSERT_EQ(GetNumPorts(h, kQuad, &n), 1);
    EXPECT_EQ(n, 4);
    ASSERT_EQ(GetNumFuncs(h, kQuad, &n), 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(GetLowPriorityUpdateInterval(h, kQuad), 60);
    // 60 is the interval the node's RBAF holds after init; an OcId that names no card yields 0.
    EXPECT_EQ(GetLowPriorityUpdateInterval(h, 0x0105), 0);

    struct Case {
        OC_DEVICE_TYPE type;
        UINT32 speed;
    };
    // Port speed is chosen by device type; an unknown type reports 0, yet the call still returns
    // 1.
    const Case cases[] = {{OC_BROMSEL, 10}, {OC_TALVERN, 100}, {OC_QUENDRA, 100},
                          {static_cast<OC_DEVICE_TYPE>(9), 0}};
    OCB_OC *node = Node(kQuad);
    const OC_DEVICE_CAP *real = node->DeviceCap;
    for (const Case &c : cases) {
        // node->DeviceCap points at this loop-local copy, so it is set to null right after the
        // loop and restored to the real row before TearDown.
        OC_DEVICE_CAP cap = *real;
        cap.DeviceType = c.type;
        node->DeviceCap = &cap;
        UINT32 speed = 77;
        EXPECT_EQ(GetPortSpeed(h, kQuad, &speed), 1);
        EXPECT_EQ(speed, c.speed) << c.type;
    }
    node->DeviceCap = nullptr;
    n = 9;
    // Without a capability row the call fails and writes 0 to the output.
    EXPECT_EQ(GetNumPorts(h, kQuad, &n), 0);
    EXPECT_EQ(n, 0);
    node->DeviceCap = real;
}

// --- instances too small for the card ---

class SmallInstance : public OcbbWriter {
protected:
    // Skips the base fixture's Open so each test can open with its own instance size; the
    // inherited TearDown still exits the handle.
    void SetUp() override { RegionTest::SetUp(); }
};

TEST_F(SmallInstance, InitialWriteIsRefusedWhenTheCardDoesNotFit)
{
    // The dual-port card needs 1259 + 2 x 114 + 2 x 129 = 1745 bytes.
    Open(1744);
    HP_OCB_BOOT_DATA boot = BootData();
    // Refused before any write; a second call is refused the same way.
    EXPECT_EQ(WriteInitialOcb(h, kDual, &boot), 0);
    EXPECT_EQ(WriteInitialOcb(h, kDual, &boot), 0);
    EXPECT_TRUE(host.writes().empty()) << "nothing of the card may reach the next instance";
    // Two refused calls, but the message is logged only once.
    EXPECT_EQ(host.log_count("WriteInitialOcb: OcId 0x100 needs 1745 bytes"), 1u) << "logged once";
}

TEST_F(SmallInstance, AnExactFitIsWrittenAndRecordsStopAtTheInstanceEnd)
{
    // An exact fit. kDual is instance 0, so its base is kBuffer whatever the instance size.
    Open(1745);
    HP_OCB_BOOT_DATA boot = BootData();
    ASSERT_EQ(WriteInitialOcb(h, kDual, &boot), 1);
    const uint64_t base = kBuffer;
    host.poke32(base + 16, 0);
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, kDual), 1);
    HP_OCB_LOW_PRIORITY_PORT_DATA port{};
    HP_OCB_LOW_PRIORITY_FUNC_DATA func{};
    ASSERT_EQ(WriteOcbLowPriorityPort(h, kDual, &port), 1);
    ASSERT_EQ(WriteOcbLowPriorityPort(h, kDual, &port), 1);
    ASSERT_EQ(WriteOcbLowPriorityFunc(h, kDual, &func), 1);
    ASSERT_EQ(WriteOcbLowPriorityFunc(h, kDual, &func), 1);
    host.ops.clear();
    // One function record more than the card has would cross into the next
    // instance.
    EXPECT_EQ(WriteOcbLowPriorityFunc(h, kDual, &func), 0);
    EXPECT_TRUE(host.writes().empty());
    // The refused record leaves the function counter at 2.
    EXPECT_EQ(Node(kDual)->NumLpFuncUpdate, 2);
    EXPECT_EQ(host.log_count("WriteOcbLowPriorityFunc: OcId 0x100 needs 1874 bytes"), 1u);
    EXPECT_EQ(host.log_count("OcId 0x100 needs"), 1u) << "one message per card";
}

// --- debug mode ---

TEST(OcbbDebug, WritesGoToOrdinaryMemoryAndTheSemaphoreIsAlwaysGranted)
{
    // A bare host without the RegionTest fixture; it still records any memory op, which the final
    // check relies on.
    RegionHost host;
    host.pci_card(kQuadBus, 0, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_GENERIC);
    COMMON_AGENT_HANDLE h = nullptr;
    // Debug init needs no SMBIOS image or regions.
    ASSERT_EQ(CommonAgentInitDebug(&h), 1);
    UINT16 bus = kQuadBus, dev = 0;
    // The first debug card gets instance 0, hence OcId 0x0100.
    ASSERT_EQ(AddDebugOc(h, &bus, &dev, 1), 1);
    OCB_OC *node = _FindOcbOc(static_cast<COMMON_AGENT_GLOBALS *>(h), 0x0100);
    ASSERT_NE(node, nullptr);
    UINT8 *mem = node->OcbDebugMem->OcMem;
    // A non-zero word like this refuses the acquire outside debug mode; here the acquire below is
    // still granted.
    memset(mem + 16, 0x11, 4);  // would refuse access outside debug mode

    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, 0x0100), 1);
    HP_OCB_BOOT_DATA boot{};
    // An all-zero boot record is accepted.
    ASSERT_EQ(WriteInitialOcb(h, 0x0100, &boot), 1);
    HP_OCB_LOW_PRIORITY_PORT_DATA port{};
    // Four port records fill slots 1259 through 1601; the last one, instance 3, is checked below.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(WriteOcbLowPriorityPort(h, 0x0100, &port), 1);
    HP_OCB_LOW_PRIORITY_FUNC_DATA func{};
    ASSERT_EQ(WriteOcbLowPriorityFunc(h, 0x0100, &func), 1);
    ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, 0x0100), 1);

    // The RBAF as written, with the release's update mark in it.
    EXPECT_EQ(Bytes(mem + 64, 48), ExpectedRbaf(6));
    EXPECT_EQ(Bytes(mem + 112, 8), (std::vector<uint8_t>{'B', 'T', 'C', 'D', 1, 1, 14, 0}));
    // Byte 5 of the port ETOC is 4, the quad card's port count.
    EXPECT_EQ(Bytes(mem + 544, 6), (std::vector<uint8_t>{'L', 'O', 'P', 'D', 4, 4}));
    EXPECT_EQ(Bytes(mem + 1601, 6), (std::vector<uint8_t>{'L', 'O', 'P', 'D', 4, 3}));
    // The first function record follows the fourth port, at 1601 + 114 = 1715.
    EXPECT_EQ(Bytes(mem + 1715, 6), (std::vector<uint8_t>{'L', 'O', 'P', 'D', 5, 0}));
    EXPECT_EQ(Bytes(mem + 16, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    UINT32 access = 0;
    EXPECT_EQ(GetOcbSemaphore(h, 0x0100, &access), 1);
    EXPECT_EQ(access, 0xFFFFFFFFu);
    // All of the above went to the node's own buffer; the host saw no memory operation.
    EXPECT_TRUE(host.ops.empty()) << "debug mode reads no physical memory";
    CommonAgentExit(h);
}

// --- VPD strings ---

TEST(CopyFill, PadsWithBlanksOrCuts)
{
    struct Case {
        const char *src;
        size_t slen, dlen;
        const char *expected;
    };
    // A shorter source is padded with blanks, an equal one is copied, a longer one is cut to the
    // field length, and an empty one gives all blanks.
    const Case cases[] = {
        {"ABC", 3, 6, "ABC   "},
        {"ABCDEF", 6, 6, "ABCDEF"},
        {"ABCDEFGH", 8, 6, "ABCDEF"},
        {"", 0, 3, "   "},
    };
    for (const Case &c : cases) {
        char dest[8];
        memset(dest, '#', sizeof dest);
        _CopyFill(dest, c.dlen, c.src, c.slen);
        EXPECT_EQ(std::string(dest, c.dlen), c.expected);
        // dest holds 8 bytes and dlen is at most 6, so dest[dlen] is in bounds and must keep its
        // '#'.
        EXPECT_EQ(dest[c.dlen], '#') << "nothing past the field";
    }
}

// A VPD image: identifier string, read-only area with the given keywords,
// end tag.
std::vector<uint16_t> VpdWords(const std::string &name, const std::vector<std::pair<std::string, std::string>> &ro)
{
    // Builds a 256-byte image, then reinterprets it as 128 words for LoadVPDFromBuffer. Lengths
    // are two bytes with only the low one set, so names or areas over 255 bytes would wrap.
    std::vector<uint8_t> img;
    if (!name.empty()) {
        img.push_back(0x82);
        img.push_back(static_cast<uint8_t>(name.size()));
        img.push_back(0);
        img.insert(img.end(), name.begin(), name.end());
    }
    std::vector<uint8_t> area;
    for (const auto &[key, value] : ro) {
        area.insert(area.end(), key.begin(), key.end());
        area.push_back(static_cast<uint8_t>(value.size()));
        area.insert(area.end(), value.begin(), value.end());
    }
    img.push_back(0x90);
    img.push_back(static_cast<uint8_t>(area.size()));
    img.push_back(0);
    img.insert(img.end(), area.begin(), area.end());
    img.push_back(0x78);
    // Zero-pads, or cuts, the image to exactly 256 bytes.
    img.resize(256, 0);
    std::vector<uint16_t> words(128);
    // memcpy keeps the byte order, so the words read back as the image bytes in host order.
    memcpy(words.data(), img.data(), 256);
    return words;
}

TEST(FillOcbVpdData, ProductNameAndSerialNumberFromTheVpd)
{
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::pair<std::string, std::string>> ro;
        UINT32 result;
        std::string product;  // 40 bytes expected, or empty: untouched
        std::string serial;   // 10 bytes expected, or empty: untouched
        std::string printed;
    };
    // '#' fill marks which fields the call left alone.
    const std::string untouched40(40, '#');
    const std::string untouched10(10, '#');
    // The product name is blank-padded to 40 bytes, and the serial number is cut to 10
    // ("SN0123456789AB" gives "SN01234567"). Without an identifier nothing is written and the
    // result is 0. Without a serial number the name is still written, but the result is 0.
    const Case cases[] = {
        {"both", "Orvek Duo 10", {{"PN", "P1"}, {"SN", "SN0123456789AB"}}, 1,
         "Orvek Duo 10" + std::string(28, ' '), "SN01234567", ""},
        {"no identifier string", "", {{"SN", "X"}}, 0, untouched40, untouched10,
         "FillOcbVpdData: str failed with 7\n"},
        {"no serial number", "Orvek", {{"PN", "P1"}}, 0, "Orvek" + std::string(35, ' '), untouched10,
         "FillOcbVpdData: sn failed with 7\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto words = VpdWords(c.name, c.ro);
        VPD vpd;
        memset(&vpd, 0, sizeof vpd);
        ASSERT_EQ(LoadVPDFromBuffer(words.data(), 128, &vpd), 0);
        HP_OCB_BOOT_DATA boot;
        // Every byte starts as '#' (0x23), so an untouched VendorId reads back as 0x2323.
        memset(&boot, '#', sizeof boot);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FillOcbVpdData(&boot, &vpd), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(std::string(boot.ProductName, 40), c.product);
        EXPECT_EQ(std::string(boot.SerialNumber, 10), c.serial);
        EXPECT_EQ(+boot.VendorId, 0x2323) << "other fields untouched";
    }
}

TEST(FillOcbVpdData, NoBootRecordFailsQuietly)
{
    auto words = VpdWords("Orvek", {{"SN", "1"}});
    VPD vpd;
    memset(&vpd, 0, sizeof vpd);
    ASSERT_EQ(LoadVPDFromBuffer(words.data(), 128, &vpd), 0);
    testing::internal::CaptureStdout();
    // A null boot record returns 0 without printing anything.
    EXPECT_EQ(FillOcbVpdData(nullptr, &vpd), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ca_test
