/*
 * Tests the native management channel: the packed record layout, the signature and callback tables
 * registered for each driver, the request functions that send a record through a FakeNativeDriver
 * and copy its reply back, and the device search. A request finds its driver by signature name;
 * with no driver of that name loaded, the request fails. find_native_device and
 * native::find_loaded_driver set the shared globals baseDriverId and deviceHandle, and GetMiiData
 * uses the device they selected, so one of the two must succeed before an MII read. The tests also
 * pin down, per request, which failures log, what is returned and whether the reply is copied when
 * the driver's status is nonzero.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/mgmt_signatures.h"
#include "platform/native_channel.h"
#include "platform_fixture.h"

namespace platform_test {
namespace {

constexpr const char *kOlkn = "olkn_DrvMgmtToKernel";
constexpr const char *kVarnen = "varnen_DrvMgmtToKernel";

// Byte 1 of the device entry holds the function shifted left by five above the device. For
// example, device 3 with function 2 gives 2<<5 | 3 = 0x43, device 0x1F gives 0x1F, and function 7
// gives 0xE0.
TEST(NativeRecords, DeviceEntryPacksDeviceInLowFiveBitsAndFunctionInHighThree) {
    struct Case {
        UINT8 device, function, byte1;
    } cases[] = {{0x1F, 0, 0x1F}, {0, 7, 0xE0}, {3, 2, 0x43}};
    for (const Case &c : cases) {
        indrv_DrvDevice d{};
        d.device = c.device;
        d.function = c.function;
        UINT8 raw[sizeof d];
        memcpy(raw, &d, sizeof raw);
        EXPECT_EQ(raw[1], c.byte1) << int(c.device) << "." << int(c.function);
    }
}

// Names and vendor are compared over all 32 bytes, so everything after the text must be zero.
// Every row points at the same callback table.
TEST(NativeRecords, SignatureTablesMatchWhatTheDriversRegister) {
    const char *names[] = {"tamrn_DrvMgmtToKernel", "olkn_DrvMgmtToKernel", "varnen_DrvMgmtToKernel"};
    for (int id = 0; id < INDRV_DRIVER_ID_NUMBER_OF_DRIVERS; ++id) {
        const vmk_MgmtApiSignature &sig = indrv_MgmtSignatures[id];
        char expected[32] = {};
        strcpy(expected, names[id]);
        EXPECT_EQ(memcmp(sig.name.string, expected, 32), 0) << "row " << id << " zero-padded";
        char vendor[32] = "Orvek Corporation";
        EXPECT_EQ(memcmp(sig.vendor.string, vendor, 32), 0);
        EXPECT_EQ(sig.version, 0x01000001u);
        EXPECT_EQ(sig.numCallbacks, 4u);
        EXPECT_EQ(sig.callbacks, indrv_MgmtCallbacks);
    }
    // Second-parameter sizes of callbacks 16 to 19 in order. Callback 16 carries the register read
    // and 18 the device list, as later tests show.
    const size_t sizes[] = {108, 508, 3008, 5008};
    for (int i = 0; i < 4; ++i) {
        const vmk_MgmtCallbackInfo &cb = indrv_MgmtCallbacks[i];
        EXPECT_EQ(cb.callbackId, vmk_uint64(16 + i));
        EXPECT_EQ(cb.location, VMK_MGMT_CALLBACK_KERNEL);
        EXPECT_EQ(cb.callback, nullptr);
        EXPECT_EQ(cb.synchronous, 1);
        EXPECT_EQ(cb.numParms, 2u);
        EXPECT_EQ(cb.parmTypes[0], VMK_MGMT_PARMTYPE_IN);
        EXPECT_EQ(cb.parmTypes[1], VMK_MGMT_PARMTYPE_INOUT);
        EXPECT_EQ(cb.parmSizes[0], 8u);
        EXPECT_EQ(cb.parmSizes[1], sizes[i]);
    }
    // Before any search, no driver is selected and the device handle is all ones.
    EXPECT_EQ(baseDriverId, -1);
    EXPECT_EQ(deviceHandle, 0xFFFFFFFFFFFFFFFFull);
}

using NativeRequests = PlatformTest;

TEST_F(NativeRequests, RegisterReadSendsCommandAndAddressAndReturnsTheValue) {
    FakeNativeDriver drv(kOlkn);
    drv.registers[0x5B30] = 0xCAFEF00D;
    indrv_RegisterAccess ra{9, 0x5B30, 0};
    // The register read passes the given device handle (0x77) through as the call's device.
    EXPECT_EQ(GetRegisterValue(0x77, INDRV_DRIVER_ID_OLKN, &ra), 0);
    EXPECT_EQ(UINT32{ra.value}, 0xCAFEF00Du);
    ASSERT_EQ(drv.calls.size(), 1u);
    EXPECT_EQ(drv.calls[0].callback, 16u);
    EXPECT_EQ(drv.calls[0].cmd, UINT32(INDRV_CMD_RW_REG));
    EXPECT_EQ(drv.calls[0].device, 0x77u);
    // After the record's first four bytes come the first field (9) and then the address 0x5B30,
    // each as a little-endian 32-bit word.
    EXPECT_EQ(hex(drv.lastRecordSent.data() + 4, 8), hex("\x09\0\0\0\x30\x5B\0\0", 8));
    EXPECT_TRUE(host.lines.empty());
}

// Every failure returns -1 and leaves the value as it was. Only the not-loaded case logs the open
// failure; the other two log the read failure.
TEST_F(NativeRequests, RegisterReadFailuresLogAndReturnMinusOne) {
    struct Case {
        const char *what;
        bool loaded;
        int invokeResult;
        int32_t status;
        const char *message;
    } cases[] = {
        {"driver not loaded", false, 0, 0, "Cannot init user handle\n"},
        {"invocation fails", true, 5, 0, "GetRegisterValue: Cannot read registers value!\n"},
        {"nonzero status", true, 0, 4, "GetRegisterValue: Cannot read registers value!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.lines.clear();
        std::unique_ptr<FakeNativeDriver> drv;
        if (c.loaded) {
            drv = std::make_unique<FakeNativeDriver>(kVarnen);
            drv->registers[0x10150] = 0x12345678;
            drv->invokeResult = c.invokeResult;
            drv->status = c.status;
        }
        indrv_RegisterAccess ra{9, 0x10150, 0xAAAA};
        EXPECT_EQ(GetRegisterValue(1, INDRV_DRIVER_ID_VARNEN, &ra), -1);
        EXPECT_EQ(UINT32{ra.value}, 0xAAAAu) << "no value on failure";
        EXPECT_EQ(host.lines, std::vector<std::string>{c.message});
    }
}

// Driver ids 3 and -1 fall outside the signature table, so the request fails before anything
// reaches the loaded olkn driver.
TEST_F(NativeRequests, DriverIdOutsideTheTableFailsAtTheOpen) {
    FakeNativeDriver drv(kOlkn);
    indrv_DrvInfo info{};
    EXPECT_NE(GetDrvInfo(1, 3, &info), 0);
    EXPECT_NE(GetDrvInfo(1, -1, &info), 0);
    EXPECT_TRUE(drv.calls.empty());
}

// The requests whose reply is copied back only with a zero status: what each
// logs when the status is nonzero and when the invocation itself fails.
struct GatedRequest {
    const char *name;
    // Runs the request against the olkn driver; reports whether the caller's
    // output changed.
    std::function<int(FakeNativeDriver &, bool *changed)> run;
    const char *statusLog;   // "" for none
    const char *failureLog;  // with %d for the invocation result; "" for none
};

// Each run gives the fake a reply, fills the caller's output with a different pattern and sets
// changed only if the reply's values arrived.
std::vector<GatedRequest> gated_requests() {
    return {
        {"GetPciConfSpace",
         [](FakeNativeDriver &d, bool *changed) {
             // Filling with byte 0x5A makes every 16-bit word read 0x5A5A, so the first and last
             // of the 128 words show a whole copy.
             d.config[0x10].fill(0x5A);
             UINT16 buf[128];
             memset(buf, 0xEE, sizeof buf);
             int rc = GetPciConfSpace(0x10, INDRV_DRIVER_ID_OLKN, buf);
             *changed = buf[0] == 0x5A5A && buf[127] == 0x5A5A;
             return rc;
         },
         "GetPciConfSpace status 0", "GetPciConfSpace status %d"},
        {"GetPciErrorInfo",
         [](FakeNativeDriver &d, bool *changed) {
             d.pcieErrors.numRegs = 7;
             d.pcieErrors.data[6] = 0x66;
             indrv_DrvPcieErrorInfo e{};
             int rc = GetPciErrorInfo(0x10, INDRV_DRIVER_ID_OLKN, &e);
             *changed = e.numRegs == 7 && e.data[6] == 0x66;
             return rc;
         },
         "", "GetPciErrorInfo status %d\n"},
        {"GetDrvInfo",
         [](FakeNativeDriver &d, bool *changed) {
             strcpy(reinterpret_cast<char *>(d.drvInfo.version), "2.4.1");
             d.drvInfo.regdumpLen = 640;
             indrv_DrvInfo info{};
             int rc = GetDrvInfo(0x10, INDRV_DRIVER_ID_OLKN, &info);
             *changed = info.regdumpLen == 640 && strcmp(reinterpret_cast<char *>(info.version), "2.4.1") == 0;
             return rc;
         },
         "", "GetDrvInfo status %d\n"},
        {"ReadEepromData",
         [](FakeNativeDriver &d, bool *changed) {
             // The reply holds 300 bytes, and the bytes at offset 132 must land at data[0] and
             // data[1].
             d.eeprom.assign(300, 0);
             d.eeprom[132] = 0x80;
             d.eeprom[133] = 0x01;
             indrv_DrvNvm nvm{};
             nvm.offset = 132;
             nvm.len = 128;
             int rc = ReadEepromData(0x10, INDRV_DRIVER_ID_OLKN, &nvm);
             *changed = nvm.data[0] == 0x80 && nvm.data[1] == 0x01;
             return rc;
         },
         "ReadEepromData status 0\n", "ReadEepromData status %d\n"},
    };
}

// Three passes per request. A good reply is copied and nothing is logged. A nonzero status still
// returns 0 but copies nothing. A failed invocation returns its result, 9, and copies nothing.
TEST_F(NativeRequests, RepliesAreCopiedOnlyWithAZeroStatus) {
    for (const GatedRequest &r : gated_requests()) {
        SCOPED_TRACE(r.name);
        {
            FakeNativeDriver drv(kOlkn);
            host.lines.clear();
            bool changed = false;
            EXPECT_EQ(r.run(drv, &changed), 0);
            EXPECT_TRUE(changed);
            EXPECT_TRUE(host.lines.empty());
        }
        {
            FakeNativeDriver drv(kOlkn);
            drv.status = INDRV_MGMT_NOT_SUPPORTED;
            host.lines.clear();
            bool changed = true;
            EXPECT_EQ(r.run(drv, &changed), 0) << "a status alone is no failure result";
            EXPECT_FALSE(changed);
            std::vector<std::string> expected;
            if (*r.statusLog) expected.push_back(r.statusLog);
            EXPECT_EQ(host.lines, expected);
        }
        {
            FakeNativeDriver drv(kOlkn);
            host.lines.clear();
            bool changed = true;
            drv.invokeResult = 9;
            int rc = r.run(drv, &changed);
            EXPECT_EQ(rc, 9);
            EXPECT_FALSE(changed);
            std::vector<std::string> expected;
            if (*r.failureLog) {
                char text[128];
                snprintf(text, sizeof text, r.failureLog, 9);
                expected.push_back(text);
            }
            EXPECT_EQ(host.lines, expected);
        }
    }
}

// The MII read takes no device argument; it goes to whatever the last search selected, here 0x41
// for 4:00.1.
TEST_F(NativeRequests, MiiReadAddressesTheCurrentDevice) {
    FakeNativeDriver drv(kOlkn);
    drv.add_device(4, 0, 0, 0x40);
    drv.add_device(4, 0, 1, 0x41);
    drv.miiValue = 0x1234;
    vmk_uint64 h;
    ASSERT_TRUE(find_native_device(4, 0, 1, &h));
    // Drops the search's own calls so only the MII call is counted.
    drv.calls.clear();

    indrv_DrvMiiData mii{};
    mii.phyID = 1;
    mii.regNum = 0xC820;
    EXPECT_EQ(GetMiiData(&mii), 0);
    EXPECT_EQ(UINT16{mii.value}, 0x1234);
    ASSERT_EQ(drv.calls.size(), 1u);
    EXPECT_EQ(drv.calls[0].device, 0x41u);
    EXPECT_EQ(drv.calls[0].cmd, UINT32(INDRV_CMD_GET_MII_DATA));
    // The sent record is phyID 1, register 0xC820 and a zero value, each as a little-endian 16-bit
    // word.
    EXPECT_EQ(hex(drv.lastRecordSent.data() + 4, 6), "01 00 20 c8 00 00");

    struct Case {
        int invokeResult;
        int32_t status;
        int rc;
    } cases[] = {{0, 4, 0}, {6, 0, 6}};
    for (const Case &c : cases) {
        drv.invokeResult = c.invokeResult;
        drv.status = c.status;
        mii.value = 0xEEEE;
        EXPECT_EQ(GetMiiData(&mii), c.rc);
        EXPECT_EQ(UINT16{mii.value}, 0xEEEE) << "no value without a good reply";
    }
    EXPECT_TRUE(host.lines.empty());
}

// With no driver loaded, each request returns nonzero, writes nothing to the caller's output and
// logs nothing.
TEST_F(NativeRequests, RequestsToADriverThatIsNotLoadedFailSilently) {
    UINT16 conf[128] = {};
    indrv_DrvPortInfo port{};
    indrv_DrvPcieErrorInfo err{};
    indrv_DrvInfo info{};
    indrv_DrvNvm nvm{};
    vmk_uint16 link = 0xBEEF;
    EXPECT_NE(GetPciConfSpace(1, INDRV_DRIVER_ID_OLKN, conf), 0);
    EXPECT_NE(GetPortInfo(1, INDRV_DRIVER_ID_OLKN, &port), 0);
    EXPECT_NE(GetPciErrorInfo(1, INDRV_DRIVER_ID_OLKN, &err), 0);
    EXPECT_NE(GetDrvInfo(1, INDRV_DRIVER_ID_OLKN, &info), 0);
    EXPECT_NE(ReadEepromData(1, INDRV_DRIVER_ID_OLKN, &nvm), 0);
    EXPECT_NE(GetLinkInfo(1, INDRV_DRIVER_ID_OLKN, &link), 0);
    EXPECT_EQ(link, 0xBEEF) << "not written when the handle was not opened";
    EXPECT_TRUE(host.lines.empty());

    // GetMiiData names its open failure, also when nothing was ever selected.
    indrv_DrvMiiData mii{};
    // With nothing selected, GetMiiData returns -1 and logs that status.
    EXPECT_EQ(GetMiiData(&mii), -1);
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0], "GetMiiData status -1");
}

// The whole caller record is sent; funcid 0x0203 puts its low byte 0x03 at offset 178 of the
// record. The reply is copied back even with a failure status, and only a failed invocation
// (returning 3) leaves the output untouched.
TEST_F(NativeRequests, PortInfoTravelsWholeBothWaysWhateverTheStatus) {
    FakeNativeDriver drv(kVarnen);
    drv.portInfo.portspeed = 10000;
    drv.portInfo.tempStats[2] = 61;
    drv.portInfo.linkstat = 1;
    drv.status = INDRV_MGMT_FAILURE;
    indrv_DrvPortInfo info{};
    info.funcid = 0x0203;
    EXPECT_EQ(GetPortInfo(0x99, INDRV_DRIVER_ID_VARNEN, &info), 0);
    EXPECT_EQ(drv.lastRecordSent[4 + 178], 0x03) << "the caller's record is sent";
    EXPECT_EQ(UINT32{info.portspeed}, 10000u);
    EXPECT_EQ(UINT32{info.tempStats[2]}, 61u);
    EXPECT_EQ(info.linkstat, 1);

    drv.invokeResult = 3;
    indrv_DrvPortInfo untouched{};
    EXPECT_EQ(GetPortInfo(0x99, INDRV_DRIVER_ID_VARNEN, &untouched), 3);
    EXPECT_EQ(UINT32{untouched.portspeed}, 0u);
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(NativeRequests, LinkInfoIsTheLowWordAndIsWrittenEvenWhenTheInvocationFails) {
    FakeNativeDriver drv(kOlkn);
    drv.linkStatus = 0x12345678;
    vmk_uint16 link = 0;
    // Only the low 16 bits are stored: 0x12345678 gives 0x5678.
    EXPECT_EQ(GetLinkInfo(5, INDRV_DRIVER_ID_OLKN, &link), 0);
    EXPECT_EQ(link, 0x5678);

    drv.linkStatus = 0;
    drv.invokeResult = 11;
    link = 0xBEEF;
    // The link word is written even though the invocation fails, here with the fake's 0, and the
    // result 11 is returned and logged.
    EXPECT_EQ(GetLinkInfo(5, INDRV_DRIVER_ID_OLKN, &link), 11);
    EXPECT_EQ(link, 0);
    EXPECT_EQ(host.lines, std::vector<std::string>{"GetLinkInfo status 11\n"});
}

// The copy length is the smaller of the caller's len and the record's data size (4096 bytes, as
// the second case shows); the driver's reply length is ignored. So 10 asked against 8192 claimed
// copies 10, and 10000 asked copies 4096. A nonzero status still copies. A line naming the
// invocation result is logged when either the status or the invocation fails. With no driver, the
// caller's length is zeroed and nonzero is returned.
TEST_F(NativeRequests, RegisterDumpCopiesTheCallersLengthAtMostTheRecordData) {
    struct Case {
        const char *what;
        bool loaded;
        UINT32 callerLen;
        UINT32 replyLen;
        int32_t status;
        int invokeResult;
        size_t copied;  // bytes of the caller's data overwritten
        bool fromDriver;
    } cases[] = {
        {"reply claims more than asked", true, 10, 8192, 0, 0, 10, true},
        {"caller asks past the record", true, 10000, 4096, 0, 0, 4096, true},
        {"nonzero status still copies", true, 16, 16, 2, 0, 16, true},
        {"failed invocation: its result", true, 16, 16, 0, 7, 16, true},
        {"not loaded: zeros", false, 12, 0, 0, 0, 12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.lines.clear();
        std::unique_ptr<FakeNativeDriver> drv;
        if (c.loaded) {
            drv = std::make_unique<FakeNativeDriver>(kOlkn);
            drv->regsDump.assign(4096, 0x3C);
            drv->regsReplyLen = c.replyLen;
            drv->status = c.status;
            drv->invokeResult = c.invokeResult;
        }
        // The record sits between guards so that a copy past its data shows.
        struct {
            indrv_DrvRegsSet regs;
            UINT8 after[64];
        } frame;
        memset(&frame, 0xAA, sizeof frame);
        frame.regs.cmd = 4;
        frame.regs.version = 1;
        frame.regs.len = c.callerLen;
        int rc = GetRegsData(0x42, INDRV_DRIVER_ID_OLKN, &frame.regs);
        if (c.loaded) {
            EXPECT_EQ(rc, c.invokeResult);
            // Only the first four bytes, the cmd 4 as a little-endian word, are compared.
            EXPECT_EQ(hex(drv->lastRecordSent.data() + 4, 12).substr(0, 11), "04 00 00 00");
        } else {
            EXPECT_NE(rc, 0);
        }
        const UINT8 expect = c.fromDriver ? 0x3C : 0x00;
        for (size_t i = 0; i < c.copied; ++i) ASSERT_EQ(frame.regs.data[i], expect) << "byte " << i;
        for (size_t i = c.copied; i < sizeof frame.regs.data; ++i) ASSERT_EQ(frame.regs.data[i], 0xAA) << i;
        for (UINT8 b : frame.after) ASSERT_EQ(b, 0xAA) << "nothing written past the record";
        // The caller's len field is never rewritten.
        EXPECT_EQ(UINT32{frame.regs.len}, c.callerLen);
        std::vector<std::string> expected;
        if (c.status != 0 || c.invokeResult != 0)
            expected.push_back("GetRegsData status " + std::to_string(c.invokeResult) + "\n");
        EXPECT_EQ(host.lines, expected);
    }
}

// The request overwrites cmd with 0x0b and config with 0, but sends offset 90 (0x5a) and len 5000
// (0x1388) as given. The copy still stops at the end of the record data: data[4095] is filled and
// the guard after it is untouched.
TEST_F(NativeRequests, EepromReadSendsTheNvmCommandAndBoundsTheCopy) {
    FakeNativeDriver drv(kOlkn);
    drv.eeprom.assign(8192, 0x11);
    struct {
        indrv_DrvNvm nvm;
        UINT8 after[32];
    } frame;
    memset(&frame, 0, sizeof frame);
    memset(frame.after, 0xAA, sizeof frame.after);
    frame.nvm.cmd = 99;     // replaced by the read command
    frame.nvm.config = 5;   // replaced by 0
    frame.nvm.offset = 90;
    frame.nvm.len = 5000;   // more than the record carries
    EXPECT_EQ(ReadEepromData(7, INDRV_DRIVER_ID_OLKN, &frame.nvm), 0);
    const UINT8 *sent = drv.lastRecordSent.data() + 4;
    EXPECT_EQ(hex(sent, 16), hex("\x0b\0\0\0\0\0\0\0\x5a\0\0\0\x88\x13\0\0", 16));
    EXPECT_EQ(frame.nvm.data[4095], 0x11);
    for (UINT8 b : frame.after) ASSERT_EQ(b, 0xAA);
}

using DeviceSearch = PlatformTest;

// Returns the device count (2). It copies the entry array past the count, as zeros, but leaves the
// caller's devCount field at its filler 0xEE. The list is asked through callback 18 with device
// handle 0, and a nonzero status or an unloaded driver gives -1.
TEST_F(DeviceSearch, DeviceListCountsAndCopiesTheWholeListButNotTheCount) {
    FakeNativeDriver drv(kOlkn);
    drv.add_device(2, 0, 0, 0xA0);
    drv.add_device(2, 0, 1, 0xA1);
    indrv_DrvDevices list;
    memset(&list, 0xEE, sizeof list);
    EXPECT_EQ(GetDevicesListByDriverId(INDRV_DRIVER_ID_OLKN, &list), 2);
    EXPECT_EQ(list.devCount, 0xEE);
    EXPECT_EQ(UINT64{list.devList[1].handle}, 0xA1u);
    EXPECT_EQ(UINT64{list.devList[2].handle}, 0u) << "the rest of the list is copied too";
    EXPECT_EQ(drv.calls.at(0).device, 0u) << "the list is asked with device handle 0";
    EXPECT_EQ(drv.calls.at(0).callback, 18u);

    drv.status = INDRV_MGMT_ERROR_IO;
    EXPECT_EQ(GetDevicesListByDriverId(INDRV_DRIVER_ID_OLKN, &list), -1);
    EXPECT_EQ(GetDevicesListByDriverId(INDRV_DRIVER_ID_VARNEN, &list), -1) << "not loaded";
}

// olkn is skipped in both cases. Its one entry at 6:00.0 lies beyond a count of 0, so the search
// goes on to varnen and sets both globals from the match.
TEST_F(DeviceSearch, SkipsDriversNotLoadedOrWithoutDevicesAndSelectsTheMatch) {
    struct Case {
        const char *what;
        bool olknLoaded;
        int olknCount;  // devCount reported by olkn
    } cases[] = {{"olkn not loaded", false, 0}, {"olkn lists none", true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakeNativeDriver> olkn;
        if (c.olknLoaded) {
            olkn = std::make_unique<FakeNativeDriver>(kOlkn);
            olkn->add_device(6, 0, 0, 0xBAD);  // present but beyond the count
            olkn->devCountOverride = c.olknCount;
        }
        FakeNativeDriver varnen(kVarnen);
        varnen.add_device(6, 0, 0, 0x600);
        vmk_uint64 handle = 0;
        EXPECT_TRUE(find_native_device(6, 0, 0, &handle));
        EXPECT_EQ(handle, 0x600u);
        EXPECT_EQ(deviceHandle, 0x600u);
        EXPECT_EQ(baseDriverId, INDRV_DRIVER_ID_VARNEN);
        EXPECT_TRUE(host.lines.empty());
    }
}

// Drivers are searched in table order, olkn before varnen, and the search stops at the first
// match, so varnen is never called.
TEST_F(DeviceSearch, TheFirstDriverWinsASharedAddress) {
    FakeNativeDriver olkn(kOlkn), varnen(kVarnen);
    olkn.add_device(3, 1, 0, 0x100);
    varnen.add_device(3, 1, 0, 0x200);
    vmk_uint64 handle = 0;
    ASSERT_TRUE(find_native_device(3, 1, 0, &handle));
    EXPECT_EQ(handle, 0x100u);
    EXPECT_EQ(baseDriverId, INDRV_DRIVER_ID_OLKN);
    EXPECT_TRUE(varnen.calls.empty()) << "the search stops at the first match";
}

// The search compares the given bus, device and function in full, not cut to the entry's bit
// widths: device 32 does not match device 0, and function 8 does not match function 0. Entries
// past the reported count (the fourth here) are never searched, and a miss leaves the caller's
// handle as it was.
TEST_F(DeviceSearch, MatchesBusDeviceAndFunctionAsTheirFieldWidthsAllow) {
    FakeNativeDriver olkn(kOlkn);
    olkn.add_device(3, 0, 0, 0x300);
    olkn.add_device(3, 31, 7, 0x31F);
    olkn.add_device(4, 2, 1, 0x421);
    olkn.add_device(9, 9, 1, 0x991);
    olkn.devCountOverride = 3;  // the fourth entry is not part of the list
    struct Case {
        UINT8 bus, dev, func;
        bool found;
        vmk_uint64 handle;
    } cases[] = {
        {3, 0, 0, true, 0x300},   {3, 31, 7, true, 0x31F}, {4, 2, 1, true, 0x421},
        {3, 32, 0, false, 0},     // device 32 is not device 0
        {3, 0, 8, false, 0},      // function 8 is not function 0
        {3, 63, 7, false, 0},     {4, 2, 0, false, 0},     {5, 2, 1, false, 0},
        {9, 9, 1, false, 0},      // past devCount
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.bus) << ":" << int(c.dev) << "." << int(c.func));
        vmk_uint64 handle = 0xDEAD;
        EXPECT_EQ(find_native_device(c.bus, c.dev, c.func, &handle), c.found);
        EXPECT_EQ(handle, c.found ? c.handle : 0xDEAD);
    }
}

// The failed search for 8:00.1 changes neither the caller's handle nor the selected driver and
// device.
TEST_F(DeviceSearch, AFailedSearchKeepsThePreviousSelection) {
    FakeNativeDriver varnen(kVarnen);
    varnen.add_device(8, 0, 0, 0x800);
    vmk_uint64 handle = 0;
    ASSERT_TRUE(find_native_device(8, 0, 0, &handle));
    EXPECT_FALSE(find_native_device(8, 0, 1, &handle));
    EXPECT_EQ(handle, 0x800u);
    EXPECT_EQ(deviceHandle, 0x800u);
    EXPECT_EQ(baseDriverId, INDRV_DRIVER_ID_VARNEN);
}

// With no driver loaded, the search fails and no driver is selected. Then olkn reports no devices,
// so varnen's first entry (0x1000) replaces the earlier 1:00.1 selection. Once olkn's count
// override is -1, olkn has its device back and, searched first, wins with 0x2000.
TEST_F(DeviceSearch, LoadedDriverSelectsDeviceZeroOfTheFirstDriverWithDevices) {
    EXPECT_FALSE(native::find_loaded_driver());
    EXPECT_EQ(baseDriverId, -1);

    FakeNativeDriver olkn(kOlkn), varnen(kVarnen);
    varnen.add_device(1, 0, 0, 0x1000);
    varnen.add_device(1, 0, 1, 0x1001);
    olkn.add_device(2, 0, 0, 0x2000);
    olkn.devCountOverride = 0;
    vmk_uint64 handle;
    // Select another device first: the loaded-driver search replaces it.
    ASSERT_TRUE(find_native_device(1, 0, 1, &handle));
    ASSERT_TRUE(native::find_loaded_driver());
    EXPECT_EQ(deviceHandle, 0x1000u);
    EXPECT_EQ(baseDriverId, INDRV_DRIVER_ID_VARNEN);

    olkn.devCountOverride = -1;
    ASSERT_TRUE(native::find_loaded_driver());
    EXPECT_EQ(deviceHandle, 0x2000u);
    EXPECT_EQ(baseDriverId, INDRV_DRIVER_ID_OLKN);
}

}  // namespace
}  // namespace platform_test
