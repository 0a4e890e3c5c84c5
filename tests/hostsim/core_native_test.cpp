// The native drivers of the simulated host, asked through the product's own
// channel functions: what each command answers, skipped and failing drivers.
#include <gtest/gtest.h>

#include <cstring>

#include "common_api/orvek_ids.h"
#include "core_fixture.h"
#include "platform/mgmt_signatures.h"
#include "platform/native_channel.h"
#include "platform/pci_helpers.h"
#include "vpd/vpd.h"

namespace {

using coretest::BoundHost;
using coretest::MakeCard;
using coretest::MakeScenario;
using hostsim::Host;

// The olkn id also indexes indrv_MgmtSignatures in the last test, so it picks out olkn's own
// signature there.
constexpr int kOlkn = INDRV_DRIVER_ID_OLKN;
constexpr int kVarnen = INDRV_DRIVER_ID_VARNEN;

// Two native cards, one per driver: "a" (olkn, bus 3, two functions, a sensor
// and the bit-swap setting) and "b" (varnen, bus 4, four functions, a PHY).
hostsim::Scenario TwoDrivers() {
    // The last argument is the function count: 2 gives functions 0 and 1 on bus 3. This matches
    // the two-entry olkn device list and FindMaxFunctionOfDevice(3, 0) == 1.
    hostsim::Card a = MakeCard("a", 3, "olkn", ORVEK_DEVICE_ID_QUENDRA, 2);
    // Only indexes 0 and 2 get sensors, so tempStats[1] stays 0. The second sensor's -3 shows how
    // a negative temperature is packed.
    a.sensors = {hostsim::Sensor{0, true, 1, 45, 80, 75}, hostsim::Sensor{2, true, 2, -3, 90, 95}};
    a.bitswap = true;
    a.functions[1].port = 0;  // both functions on port 0
    // Counters are a base plus a per-second rate. After advance(10 s), rxframes reads 1000 + 10 *
    // 100 = 2000 and rxbytes reads 0 + 10 * 150000 = 1500000.
    a.functions[0].port_data.rate = {100, 150000, 0, 0};
    a.functions[0].port_data.counters.rxframes = 1000;
    a.firmware.text = "7.1.2";
    a.vpd.product_name = "Card A";
    a.vpd.serial_number = "SN-A-0001";
    hostsim::Card b = MakeCard("b", 4, "varnen", ORVEK_DEVICE_ID_BROMSEL_E, 4);
    b.phy.present = true;
    b.phy.temp = -10;
    b.phy.thresh = 95;
    b.phy.warn = 105;
    // GetRegsData reports this port in bits 2..3 of data[1] for function 4.0.2.
    b.functions[2].port = 3;
    return MakeScenario({a, b});
}

class CoreNative : public BoundHost {
protected:
    // Each test starts from TwoDrivers(). Tests that need other settings call Bind again with a
    // changed copy.
    void SetUp() override { Bind(TwoDrivers()); }

    // Searches the loaded native drivers for bus.0.fn and returns its handle, or 0 with a failed
    // expectation. A successful search also sets the globals baseDriverId and deviceHandle, which
    // calls without a handle, such as GetMiiData, act on.
    vmk_uint64 Handle(uint8_t bus, uint8_t fn) {
        vmk_uint64 h = 0;
        EXPECT_TRUE(find_native_device(bus, 0, fn, &h)) << int(bus) << "." << int(fn);
        return h;
    }
};

TEST_F(CoreNative, DeviceListsOfBothDrivers) {
    indrv_DrvDevices list{};
    // The return value is the device count, and devList is filled in function order. Both olkn
    // entries sit on bus 3.
    ASSERT_EQ(GetDevicesListByDriverId(kOlkn, &list), 2);
    EXPECT_EQ(+list.devList[0].bus, 3);
    EXPECT_EQ(+list.devList[1].function, 1);
    // A handle is built from the driver id and the PCI address, so Host::device_handle gives the
    // expected value without a search.
    EXPECT_EQ(+list.devList[1].handle, Host::device_handle(kOlkn, 3, 0, 1));
    ASSERT_EQ(GetDevicesListByDriverId(kVarnen, &list), 4);
    EXPECT_EQ(+list.devList[3].bus, 4);
    EXPECT_EQ(+list.devList[3].function, 3);

    vmk_uint64 h = 0;
    EXPECT_TRUE(find_native_device(4, 0, 2, &h));
    EXPECT_EQ(baseDriverId, kVarnen);
    EXPECT_EQ(deviceHandle, h);
    // Card b has functions 0..3, so function 4 is not found. The selection made for 4.0.2 just
    // before must survive the failed search.
    EXPECT_FALSE(find_native_device(4, 0, 4, &h));
    EXPECT_EQ(baseDriverId, kVarnen) << "a failed search keeps the selection";
}

TEST_F(CoreNative, UnloadedDriverIsSkippedAndFailsItsRequests) {
    // Unloading olkn hides every olkn device from the search while varnen's card stays findable. A
    // request sent with an olkn handle then fails instead of answering.
    host->set_driver_loaded("olkn", false);
    vmk_uint64 h = 0;
    EXPECT_FALSE(find_native_device(3, 0, 0, &h));
    EXPECT_TRUE(find_native_device(4, 0, 0, &h));
    indrv_DrvPortInfo info{};
    EXPECT_NE(GetPortInfo(Host::device_handle(kOlkn, 3, 0, 0), kOlkn, &info), 0);
    host->set_driver_loaded("olkn", true);
    EXPECT_TRUE(find_native_device(3, 0, 0, &h));
}

TEST_F(CoreNative, IdentityFunctionsAndBitSwap) {
    UINT16 v = 0, d = 0, sv = 0, sd = 0;
    Get4PartId(4, 0, &v, &d, &sv, &sd);
    EXPECT_EQ(v, ORVEK_PCI_VENDOR_ID);
    EXPECT_EQ(d, ORVEK_DEVICE_ID_BROMSEL_E);
    EXPECT_EQ(sv, 0x103C);
    EXPECT_EQ(sd, 0x5F00);
    EXPECT_NE(_NativeIsBusDeviceOurs(3, 0), nullptr);
    EXPECT_EQ(_NativeIsBusDeviceOurs(9, 0), nullptr);

    // The result is the highest function number found, and 0 when nothing sits at that bus and
    // device. An absent device and a one-function device therefore answer alike.
    EXPECT_EQ(FindMaxFunctionOfDevice(3, 0), 1);
    EXPECT_EQ(FindMaxFunctionOfDevice(4, 0), 3);
    EXPECT_EQ(FindMaxFunctionOfDevice(9, 0), 0);

    EXPECT_TRUE(IsBitSwapEnabled(3, 0, 0)) << "olkn's register 0x5B30";
    EXPECT_FALSE(IsBitSwapEnabled(4, 0, 0));
    // The scenario is changed in place through host, and the next call sees the change without a
    // new Bind.
    host->scenario().cards[1].bitswap = true;
    EXPECT_TRUE(IsBitSwapEnabled(4, 0, 1)) << "varnen's register 0x10150";
    // Reading olkn's bit-swap offset through varnen returns 0, so a bit-swap register means
    // something only to its own driver.
    indrv_RegisterAccess reg{INDRV_REG_CMD_READ32, 0x5B30, 0};
    ASSERT_EQ(GetRegisterValue(Host::device_handle(kVarnen, 4, 0, 0), kVarnen, &reg), 0);
    EXPECT_EQ(+reg.value, 0u) << "the other driver's register is an ordinary one";
}

TEST_F(CoreNative, FunctionsMissingFromTheList) {
    hostsim::Scenario s = TwoDrivers();
    // Function 3 stays listed, yet the expected maximum is 1. The scan ends at the gap at function
    // 2, while the gap at function 0 does not stop it.
    s.cards[1].functions[0].listed = false;
    s.cards[1].functions[2].listed = false;
    Bind(s);
    EXPECT_EQ(FindMaxFunctionOfDevice(4, 0), 1) << "0 missing, 1 present, 2 missing";
    // Sentinel values make it visible that Get4PartId writes nothing when function 0 is not
    // listed.
    UINT16 v = 0x1111, d = 0x2222, sv = 0, sd = 0;
    Get4PartId(4, 0, &v, &d, &sv, &sd);
    EXPECT_EQ(v, 0x1111) << "no function 0: identity untouched";
}

TEST_F(CoreNative, PortInformation) {
    // Ten simulated seconds pass before the read, so the rates have added to the base counters.
    host->advance(10 * hostsim::kNsPerSecond);
    indrv_DrvPortInfo info{};
    ASSERT_EQ(GetPortInfo(Handle(3, 0), kOlkn, &info), 0);
    // Sensor 0 packs temp 45 (0x2D) in the low byte, 75 (0x4B) in the next byte and 80 (0x50) in
    // the top byte.
    EXPECT_EQ(+info.tempStats[0], 0x504B2Du) << "temperature, maximum operating, caution";
    EXPECT_EQ(+info.tempStats[1], 0u);
    // Sensor 2's -3 becomes 0xFD in the low byte, with 95 (0x5F) and 90 (0x5A) above it.
    EXPECT_EQ(+info.tempStats[2], 0x5A5FFDu) << "a negative temperature as its low byte";
    EXPECT_EQ(+info.rxframes, 2000u) << "base plus 10 s at 100 frames per second";
    EXPECT_EQ(+info.rxbytes, 1500000u);
    EXPECT_EQ(+info.mtusize, 1500);
    EXPECT_EQ(+info.funcid, 0);
    // The low three bytes are bus 03, device 00 and function 00 of the asked function.
    EXPECT_EQ(+info.macburn, 0x02A5E1030000u);
    EXPECT_EQ(+info.maclla1, 0xFFFFFFFFFFFFu);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.funcvers.string), "1.0-olkn");
    EXPECT_EQ(+info.linkstat, 1);
}

// Functions sharing a port, and functions of a four-port card, each report
// their own function's counters.
TEST_F(CoreNative, EachFunctionCarriesItsOwnCounters) {
    hostsim::Scenario s = TwoDrivers();
    // Function 1 shares port 0 with function 0 but gets its own counters and rates, so its row
    // must differ from function 0's.
    s.cards[0].functions[1].port_data.counters.rxframes = 7;
    s.cards[0].functions[1].port_data.rate = {1, 2, 3, 4};
    for (size_t f = 0; f < s.cards[1].functions.size(); ++f) {
        // Base txbytes of 1000 * f and a tx rate of 100 * (f + 1) make each function distinct.
        // After 10 s, txframes is 1000 * (f + 1), while txbytes stays at 1000 * f.
        s.cards[1].functions[f].port_data.counters.txbytes = 1000 * f;
        s.cards[1].functions[f].port_data.rate.tx_frames = 100 * (f + 1);
    }
    Bind(s);
    host->advance(10 * hostsim::kNsPerSecond);
    struct Row {
        uint8_t bus, fn;
        int driver;
        uint64_t rxframes, rxbytes, txframes, txbytes;
    };
    // For 3.1, rx frames are 7 + 10 * 1 = 17, rx bytes are 0 + 10 * 2 = 20, and tx is 10 * 3 and
    // 10 * 4. For 4.f, tx frames are 1000 * (f + 1).
    const Row rows[] = {
        {3, 0, kOlkn, 2000, 1500000, 0, 0},
        {3, 1, kOlkn, 17, 20, 30, 40},
        {4, 0, kVarnen, 0, 0, 1000, 0},
        {4, 1, kVarnen, 0, 0, 2000, 1000},
        {4, 2, kVarnen, 0, 0, 3000, 2000},
        {4, 3, kVarnen, 0, 0, 4000, 3000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.bus) << "." << int(r.fn));
        indrv_DrvPortInfo info{};
        ASSERT_EQ(GetPortInfo(Handle(r.bus, r.fn), r.driver, &info), 0);
        EXPECT_EQ(+info.rxframes, r.rxframes);
        EXPECT_EQ(+info.rxbytes, r.rxbytes);
        EXPECT_EQ(+info.txframes, r.txframes);
        EXPECT_EQ(+info.txupacks, r.txframes) << "frames count as unicast packets";
        EXPECT_EQ(+info.txbytes, r.txbytes);
    }
}

TEST_F(CoreNative, DriverInformationRegistersAndErrors) {
    indrv_DrvInfo info{};
    // busInfo is the full PCI address of the asked function, here 0000:04:00.2.
    ASSERT_EQ(GetDrvInfo(Handle(4, 2), kVarnen, &info), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.driver), "varnen");
    EXPECT_STREQ(reinterpret_cast<const char *>(info.version), "1.0-varnen");
    EXPECT_STREQ(reinterpret_cast<const char *>(info.busInfo), "0000:04:00.2");

    indrv_DrvRegsSet regs{};
    regs.len = 10;
    ASSERT_EQ(GetRegsData(Handle(4, 2), kVarnen, &regs), 0);
    // Bits 2..3 of data[1] carry the function's port: 3 for 4.0.2, and 0 for 3.0.1, which shares
    // port 0.
    EXPECT_EQ((regs.data[1] >> 2) & 3, 3) << "function 2 serves port 3";
    ASSERT_EQ(GetRegsData(Handle(3, 1), kOlkn, &regs), 0);
    EXPECT_EQ((regs.data[1] >> 2) & 3, 0);

    indrv_DrvPcieErrorInfo err{};
    ASSERT_EQ(GetPciErrorInfo(Handle(3, 0), kOlkn, &err), 0);
    EXPECT_EQ(+err.numRegs, 7u);
    EXPECT_EQ(+err.data[0], 0x14820001u);

    vmk_uint16 link = 0;
    ASSERT_EQ(GetLinkInfo(Handle(3, 0), kOlkn, &link), 0);
    EXPECT_EQ(link, 0x0082) << "5 GT/s x8";
}

TEST_F(CoreNative, MiiRegistersOfThePhySensor) {
    // The returned handle is dropped. The call only selects 4.0.0 as the device that GetMiiData
    // addresses, since GetMiiData takes no handle.
    Handle(4, 0);  // the current device for GetMiiData
    struct Case {
        uint16_t reg;
        uint16_t value;
    } cases[] = {{0xc820, 0xF600}, {0xc421, 0x5F00}, {0xc423, 0x6900}};
    for (const auto &c : cases) {
        indrv_DrvMiiData mii{0x801e, c.reg, 0, 0, 0};
        ASSERT_EQ(GetMiiData(&mii), 0);
        EXPECT_EQ(+mii.value, c.value) << std::hex << c.reg;
    }
    Handle(3, 0);  // no PHY sensor on card a
    // The value field is preloaded with 0x1234 so an unanswered read shows. Card a has no PHY, yet
    // the call still returns 0.
    indrv_DrvMiiData mii{0x801e, 0xc820, 0x1234, 0, 0};
    EXPECT_EQ(GetMiiData(&mii), 0);
    EXPECT_EQ(+mii.value, 0x1234) << "a refused register leaves the value";
}

TEST_F(CoreNative, NvmHoldsAParsableVpdAndTheFirmwareBytes) {
    vmk_uint64 h = Handle(3, 0);
    indrv_DrvNvm nvm{};
    // The agent reads 256 bytes from byte 94 and hands them to the VPD parser as 128 words.
    nvm.offset = 94;
    nvm.len = 256;
    ASSERT_EQ(ReadEepromData(h, kOlkn, &nvm), 0);
    VPD vpd{};
    UINT16 words[128];
    memcpy(words, nvm.data, sizeof words);
    ASSERT_EQ(LoadVPDFromBuffer(words, 128, &vpd), 0);
    VPD_FIELD field{};
    // TYPE_LSTRING with no keyword finds the identifier string, which carries the product name.
    // The serial number is looked up by its SN keyword.
    ASSERT_EQ(FindVPDField(&vpd, TYPE_LSTRING, nullptr, &field), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(field.value), "Card A");
    UINT8 sn[2] = {'S', 'N'};
    ASSERT_EQ(FindVPDField(&vpd, TYPE_VPDR_FIELD, sn, &field), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(field.value), "SN-A-0001");

    // The firmware block at 90: bytes 2 and 3 mark it, the agent prints 2, 3, 0, 1.
    nvm = indrv_DrvNvm{};
    nvm.offset = 90;
    nvm.len = 128;
    ASSERT_EQ(ReadEepromData(h, kOlkn, &nvm), 0);
    // With the default VPD at 94, bytes 90..93 belong to the firmware block.
    const uint8_t expected[4] = {0x12, 0x03, 0x80, 0x00};
    EXPECT_EQ(memcmp(nvm.data, expected, 4), 0);

    // Past the end of the part: a nonzero status, nothing copied.
    nvm = indrv_DrvNvm{};
    nvm.offset = 4000;
    nvm.len = 200;
    nvm.data[0] = 0xAB;
    // The call itself returns 0 even for an offset past the end of the part. The refusal shows
    // only as the untouched 0xAB marker.
    EXPECT_EQ(ReadEepromData(h, kOlkn, &nvm), 0);
    EXPECT_EQ(nvm.data[0], 0xAB);
}

TEST_F(CoreNative, FirmwareBytesAt132WhenTheVpdEndsBefore) {
    hostsim::Scenario s = TwoDrivers();
    // A fresh VpdFields with only a short product name keeps the image small enough to end before
    // byte 132, where the firmware word is moved.
    s.cards[0].vpd = hostsim::VpdFields{};
    s.cards[0].vpd.product_name = "Short";
    s.cards[0].firmware.nvm_offset = 132;
    // The word 0x80001234 reads back as 12 34 80 00. The low half comes first, then the high half,
    // each with its high byte first.
    s.cards[0].firmware.nvm_word = 0x80001234;
    Bind(s);
    indrv_DrvNvm nvm{};
    nvm.offset = 132;
    nvm.len = 128;
    ASSERT_EQ(ReadEepromData(Handle(3, 0), kOlkn, &nvm), 0);
    const uint8_t expected[4] = {0x12, 0x34, 0x80, 0x00};
    EXPECT_EQ(memcmp(nvm.data, expected, 4), 0);
}

TEST_F(CoreNative, FaultsOnceTimesAndAlways) {
    struct Case {
        int times;
        int failures_in_five;
    } cases[] = {{1, 1}, {3, 3}, {-1, 5}};
    for (const auto &c : cases) {
        // Faults persist across rounds, so each case starts from an empty fault list.
        host->clear_faults();
        hostsim::Fault f;
        f.op = "pci_config";
        f.driver = "olkn";
        // The fault matches olkn function 1 only, so the call on function 0 after the loop must
        // still succeed.
        f.function = 1;
        f.times = c.times;
        // No effect is set, and with this default the call returns this result itself, unlike the
        // Status fault in the next test.
        f.result = 0x77;
        host->add_fault(f);
        int failures = 0;
        UINT16 space[128];
        for (int i = 0; i < 5; ++i) {
            int rc = GetPciConfSpace(Handle(3, 1), kOlkn, space);
            if (rc != 0) {
                EXPECT_EQ(rc, 0x77);
                ++failures;
            }
        }
        EXPECT_EQ(failures, c.failures_in_five) << c.times;
        EXPECT_EQ(GetPciConfSpace(Handle(3, 0), kOlkn, space), 0) << "function 0 is not affected";
    }
}

TEST_F(CoreNative, StatusAndShortFaults) {
    hostsim::Fault status;
    status.op = "pci_config";
    // With the Status effect, GetPciConfSpace still returns 0. Only the untouched 0xEE fill shows
    // the failure.
    status.effect = hostsim::FaultEffect::Status;
    status.times = 1;
    host->add_fault(status);
    UINT16 space[128];
    memset(space, 0xEE, sizeof space);
    EXPECT_EQ(GetPciConfSpace(Handle(3, 0), kOlkn, space), 0);
    EXPECT_EQ(space[0], 0xEEEE) << "a nonzero status leaves the buffer";

    hostsim::Fault cut;
    cut.op = "port_info";
    cut.effect = hostsim::FaultEffect::Short;
    // The Short effect cuts the returned record to 8 bytes while the call succeeds. macburn lies
    // within those bytes, and tempStats lies beyond them.
    cut.length = 8;
    host->add_fault(cut);
    indrv_DrvPortInfo info{};
    ASSERT_EQ(GetPortInfo(Handle(3, 0), kOlkn, &info), 0);
    EXPECT_NE(+info.macburn, 0u);
    EXPECT_EQ(+info.tempStats[0], 0u) << "everything after 8 bytes is lost";
}

// A caller whose signature gives a record size other than the callback's
// envelope is refused at the open, before the driver could touch a record.
TEST_F(CoreNative, RefusesARecordOfTheWrongSize) {
    check_channel_ = false;  // the mismatch is reported, as it should be
    vmk_MgmtCallbackInfo cb[4];
    // Copies four callback entries so the product's own table stays unchanged for later tests.
    memcpy(cb, indrv_MgmtCallbacks, sizeof cb);
    // Sets parameter 1 of callback 0 to a size of 100, which the open must find differing from the
    // callback's envelope.
    cb[0].parmSizes[1] = 100;
    vmk_MgmtApiSignature sig = indrv_MgmtSignatures[kOlkn];
    sig.callbacks = cb;
    vmk_MgmtUserHandle user = nullptr;
    // The open fails with VMK_STANDIN_ERR_SIGNATURE and leaves user null, so no handle exists to
    // send a record through.
    EXPECT_EQ(vmk_MgmtUserInit(&sig, 0, &user), VMK_STANDIN_ERR_SIGNATURE);
    EXPECT_EQ(user, nullptr);
}

}  // namespace
