// Merging thermal readings into a card's OCSD sensor array: status, update
// counter and checksum, in debug mode and through physical memory.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "common_api/common_api_internals.h"
#include "common_api/orvek_ids.h"
#include "region_host.h"

namespace ca_test {
namespace {

// A sensor as raw little-endian words, decoded independently of the
// library's structs.
struct Sensor {
    // Together these make a 32-byte record: four words, two 16-bit fields at offsets 16 and 18,
    // then reading, counter and checksum at 20, 24 and 28.
    uint32_t type, location, caution, maxop;
    uint16_t config, status;
    uint32_t reading, count, checksum;
};

// Little-endian. The top byte is widened so the 24-bit shift cannot overflow int.
uint32_t Word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

Sensor Decode(const uint8_t *p)
{
    Sensor s;
    s.type = Word(p);
    s.location = Word(p + 4);
    s.caution = Word(p + 8);
    s.maxop = Word(p + 12);
    s.config = static_cast<uint16_t>(p[16] | p[17] << 8);
    s.status = static_cast<uint16_t>(p[18] | p[19] << 8);
    s.reading = Word(p + 20);
    s.count = Word(p + 24);
    s.checksum = Word(p + 28);
    return s;
}

// The management processor's check: the sensor's eight words plus the card's
// bus/device word sum to zero.
uint32_t ChecksumSum(const uint8_t *p, uint16_t bus, uint16_t device)
{
    // Starts from the bus/device word (bus 5, device 2 give 0x00020005) and adds the eight words
    // modulo 2^32. Zero means the checksum matches.
    uint32_t sum = (static_cast<uint32_t>(device) << 16) | bus;
    for (int w = 0; w < 8; w++)
        sum += Word(p + 4 * w);
    return sum;
}

TEST(ThermalChecksum, WorkedExample)
{
    HP_SOS_OCS_SENSOR_FIELDS s{};
    s.Type = 1;
    s.Location = 2;
    s.CautionThreshold = 95;
    s.MaxContinousThreshold = 105;
    s.Config = 2;
    s.Status = 11;
    s.Reading = 45;
    s.UpdateCount = 1;
    // The words sum to 1 + 2 + 95 + 105 + 0x000B0002 + 45 + 1 = 0x000B00FB. Adding bus 5 gives
    // 0x000B0100, whose negation is 0xFFF4FF00.
    EXPECT_EQ(_CalcSosThermalChecksum(5, 0, &s), 0xFFF4FF00u);
    // The bus/device word counts with the device in the high half.
    EXPECT_EQ(_CalcSosThermalChecksum(5, 1, &s), 0xFFF3FF00u);
}

// Debug mode keeps the array in ordinary memory, which shows the merge rules
// without any driver in the way.
class ThermalMerge : public RegionTest {
protected:
    // Debug mode supports only the card the procfs header describes. Added first, it becomes OCSD
    // card 0x1000.
    void SetUp() override
    {
        RegionTest::SetUp();
        host.pci_card(5, 2, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_GENERIC);
        ASSERT_EQ(CommonAgentInitDebug(&h), 1);
        UINT16 bus = 5, dev = 2;
        ASSERT_EQ(AddDebugOc(h, &bus, &dev, 1), 1);
        node = _FindSosOc(static_cast<COMMON_AGENT_GLOBALS *>(h), 0x1000);
        ASSERT_NE(node, nullptr);
    }
    void TearDown() override { CommonAgentExit(h); }

    // Sensors are 32 bytes apart from the start of the array.
    const uint8_t *Raw(int slot) const
    {
        return reinterpret_cast<const uint8_t *>(&node->SosDebugMem->SosSensorData) + 32 * slot;
    }
    Sensor Slot(int slot) const { return Decode(Raw(slot)); }
    std::vector<uint8_t> Bytes(int slot) const { return {Raw(slot), Raw(slot) + 32}; }
    // Omitted diodes are all zero, which the merge treats as no sensor.
    BOOLEAN Write(THERMAL_DIODE_DATA d0, THERMAL_DIODE_DATA d1 = {}, THERMAL_DIODE_DATA d2 = {})
    {
        THERMAL_SENSOR_DATA t{{d0, d1, d2}};
        return WriteSosThermalInfo(h, 0x1000, &t);
    }

    COMMON_AGENT_HANDLE h = nullptr;
    SOS_OC *node = nullptr;
};

TEST_F(ThermalMerge, PhySensorGetsTheFiveDegreeMarginAndACountedChecksum)
{
    ASSERT_EQ(Write({1, 40, 100, 110}), 1);
    Sensor s = Slot(0);
    EXPECT_EQ(s.type, 1u);
    EXPECT_EQ(s.location, 1u);
    EXPECT_EQ(s.caution, 95u);
    EXPECT_EQ(s.maxop, 105u);
    EXPECT_EQ(s.config, 2);
    EXPECT_EQ(s.status, 11);
    EXPECT_EQ(s.reading, 40u);
    EXPECT_EQ(s.count, 1u);
    // All eight words plus 0x00020005 sum to zero.
    EXPECT_EQ(ChecksumSum(Raw(0), 5, 2), 0u);
    EXPECT_EQ(Bytes(1), std::vector<uint8_t>(32, 0)) << "an empty slot stays untouched";
    EXPECT_EQ(Bytes(2), std::vector<uint8_t>(32, 0));

    const uint32_t first = s.checksum;
    ASSERT_EQ(Write({1, 40, 100, 110}), 1);
    s = Slot(0);
    EXPECT_EQ(s.count, 2u);
    // Each write bumps the counter, so the checksum changes even when the reading does not.
    EXPECT_NE(s.checksum, first);
    EXPECT_EQ(ChecksumSum(Raw(0), 5, 2), 0u);
}

TEST_F(ThermalMerge, ThresholdsByLocation)
{
    struct Case {
        THERMAL_DIODE_DATA d;
        uint32_t caution, maxop;
    };
    // The PHY margin subtracts 5 in unsigned arithmetic: 3 − 5 wraps to 0xFFFFFFFE, 5 − 5 gives 0
    // and 255 − 5 gives 250.
    const Case cases[] = {
        {{2, 45, 95, 105}, 95, 105},         // driver-reported: copied
        {{7, 45, 3, 4}, 3, 4},               // copied, however low
        {{1, 45, 3, 5}, 0xFFFFFFFE, 0},      // PHY: unsigned 32-bit margin
        {{1, 45, 255, 255}, 250, 250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.d.location));
        // Every case rewrites slot 1, overwriting the previous case.
        ASSERT_EQ(Write({}, c.d), 1);
        Sensor s = Slot(1);
        EXPECT_EQ(s.location, c.d.location);
        EXPECT_EQ(s.caution, c.caution);
        EXPECT_EQ(s.maxop, c.maxop);
        EXPECT_EQ(s.reading, c.d.temp);
        EXPECT_EQ(ChecksumSum(Raw(1), 5, 2), 0u);
    }
}

TEST_F(ThermalMerge, GoneSensorIsMarkedOnceAndComesBack)
{
    ASSERT_EQ(Write({}, {}, {2, 50, 90, 100}), 1);
    ASSERT_EQ(Write({}, {}, {2, 51, 90, 100}), 1);

    // Gone: status 8, reading 0, counted; identity and thresholds kept.
    ASSERT_EQ(Write({}, {}, {}), 1);
    Sensor s = Slot(2);
    EXPECT_EQ(s.status, 8);
    EXPECT_EQ(s.reading, 0u);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.type, 1u);
    EXPECT_EQ(s.location, 2u);
    EXPECT_EQ(s.caution, 90u);
    EXPECT_EQ(s.maxop, 100u);
    EXPECT_EQ(s.config, 2);
    EXPECT_EQ(ChecksumSum(Raw(2), 5, 2), 0u);

    // Gone again: nothing changes.
    const std::vector<uint8_t> marked = Bytes(2);
    // A sensor already marked gone gets no new count or checksum.
    ASSERT_EQ(Write({}, {}, {}), 1);
    EXPECT_EQ(Bytes(2), marked);

    // Back: present again, counting on.
    ASSERT_EQ(Write({}, {}, {2, 52, 90, 100}), 1);
    s = Slot(2);
    EXPECT_EQ(s.status, 11);
    EXPECT_EQ(s.reading, 52u);
    EXPECT_EQ(s.count, 4u);
}

// Status is preset to 11 so slot 0 counts as an existing present sensor. The increment from
// 0xFFFFFFFF wraps to 0 and the checksum still balances.
TEST_F(ThermalMerge, UpdateCounterWrapsAt32Bits)
{
    node->SosDebugMem->SosSensorData.SensorData[0].UpdateCount = 0xFFFFFFFF;
    node->SosDebugMem->SosSensorData.SensorData[0].Status = 11;
    ASSERT_EQ(Write({2, 30, 80, 90}), 1);
    EXPECT_EQ(Slot(0).count, 0u);
    EXPECT_EQ(ChecksumSum(Raw(0), 5, 2), 0u);
}

// Readings come back as their low byte (0x1234 gives 0x34). Thresholds come back as stored, 95 and
// 105 rather than the 100 and 110 that were written.
TEST_F(ThermalMerge, ReadBackGivesLowBytesWithoutUndoingTheMargin)
{
    ASSERT_EQ(Write({1, 40, 100, 110}, {2, 0x41, 0x90, 0xA0}), 1);
    node->SosDebugMem->SosSensorData.SensorData[1].Reading = 0x1234;
    THERMAL_SENSOR_DATA t{};
    ASSERT_EQ(ReadSosThermalInfo(h, 0x1000, &t), 1);
    EXPECT_EQ(t.diode[0].location, 1);
    EXPECT_EQ(t.diode[0].temp, 40);
    EXPECT_EQ(t.diode[0].caution_thresh, 95);
    EXPECT_EQ(t.diode[0].max_op_thresh, 105);
    EXPECT_EQ(t.diode[1].temp, 0x34);
    EXPECT_EQ(t.diode[2].location, 0);

    // A null data pointer fails both calls.
    EXPECT_EQ(ReadSosThermalInfo(h, 0x1000, nullptr), 0);
    EXPECT_EQ(WriteSosThermalInfo(h, 0x1000, nullptr), 0);
}

// Through physical memory: one 96-byte read and one 96-byte write at the
// card's sensor array.
class ThermalRegion : public RegionTest {
protected:
    static constexpr uint64_t kHdr = 0x8000;
    static constexpr uint32_t kArray = 0x9000;
    // Element 1 starts 160 bytes into the array and its sensors sit 64 bytes into the element:
    // 0x9000 + 160 + 64 = 0x90E0.
    static constexpr uint64_t kSensors = kArray + 160 + 64;  // element 1

    void SetUp() override
    {
        RegionTest::SetUp();
        host.pci_card(0x21, 4, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_BROMSEL_E, ORVEK_SUBSYS_GENERIC);
        host.set_smbios(RegionHost::smbios_image(kHdr, std::nullopt));
        // Bus 0x40 has no PCI header, so only the element-1 card is supported. It keeps its
        // element index as OcId 0x1001.
        host.ocsd(kHdr, kArray, 30, {{0x40, 0}, {0x21, 4}});
        ASSERT_EQ(CommonAgentInit(&h), 1);
        // Init's own transfers are cleared, so the counts below cover only the call under test.
        host.ops.clear();
    }
    void TearDown() override { CommonAgentExit(h); }

    COMMON_AGENT_HANDLE h = nullptr;
};

TEST_F(ThermalRegion, ReadsMergesAndWritesTheWholeArrayOnce)
{
    // A sensor already reported by an earlier run of the agent.
    uint8_t old[32] = {};
    old[0] = 1;
    old[4] = 2;
    old[18] = 11;
    old[24] = 41;  // UpdateCount
    // Placed in sensor slot 1, which the write below leaves empty.
    host.poke(kSensors + 32, old, sizeof old);

    THERMAL_SENSOR_DATA t{{{1, 60, 100, 110}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
    ASSERT_EQ(WriteSosThermalInfo(h, 0x1001, &t), 1);
    ASSERT_EQ(host.ops.size(), 2u);
    EXPECT_FALSE(host.ops[0].write);
    EXPECT_EQ(host.ops[0].addr, kSensors);
    EXPECT_EQ(host.ops[0].bytes.size(), 96u);
    EXPECT_TRUE(host.ops[1].write);
    EXPECT_EQ(host.ops[1].addr, kSensors);
    EXPECT_EQ(host.ops[1].bytes.size(), 96u);

    auto bytes = host.peek(kSensors, 96);
    EXPECT_EQ(Decode(&bytes[0]).reading, 60u);
    EXPECT_EQ(ChecksumSum(&bytes[0], 0x21, 4), 0u);
    Sensor gone = Decode(&bytes[32]);
    EXPECT_EQ(gone.status, 8);
    // The count continues from 41 to 42 because the merge starts from the 96 bytes it read.
    EXPECT_EQ(gone.count, 42u) << "the counter continues from the region";
    EXPECT_EQ(ChecksumSum(&bytes[32], 0x21, 4), 0u);
}

TEST_F(ThermalRegion, FailedTransfersFailTheCall)
{
    THERMAL_SENSOR_DATA t{{{2, 60, 100, 110}, {}, {}}};
    // Failing only reads stops the write call before any write. The update interval then comes
    // back as 0.
    host.failIf = [](const MemOp &op) { return !op.write; };
    EXPECT_EQ(WriteSosThermalInfo(h, 0x1001, &t), 0);
    EXPECT_TRUE(host.writes().empty()) << "nothing is written after a failed read";
    EXPECT_EQ(ReadSosThermalInfo(h, 0x1001, &t), 0);
    EXPECT_EQ(GetSosUpdateInterval(h), 0u);

    host.failIf = [](const MemOp &op) { return op.write; };
    EXPECT_EQ(WriteSosThermalInfo(h, 0x1001, &t), 0);
}

TEST_F(ThermalRegion, UpdateIntervalIsReadAfreshInMilliseconds)
{
    // The header says 30, so the interval reads as 30000.
    EXPECT_EQ(GetSosUpdateInterval(h), 30000u);
    host.poke32(kHdr + 32, 7);
    EXPECT_EQ(GetSosUpdateInterval(h), 7000u);
    // Two reads, one per call: the value is never cached.
    ASSERT_EQ(host.ops.size(), 2u);
    EXPECT_EQ(host.ops[1].addr, kHdr + 32);
    EXPECT_EQ(_GetSosUpdateIntervalAddr(kHdr), kHdr + 32);
}

}  // namespace
}  // namespace ca_test
