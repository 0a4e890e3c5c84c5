// Records of the driver-management channel to the native network drivers.
//
// The drivers share this wire format: every record is byte-packed and
// little-endian, and every offset below is fixed by the drivers. A request is
// an envelope of one of four size classes (one callback each): the command of
// that class, a payload union, and the driver's status in the last four bytes.
#ifndef ORVEK_PLATFORM_INDRV_RECORDS_H
#define ORVEK_PLATFORM_INDRV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "common_api/qrxtypes.h"
#include "standin/vmkmgmt/vmkmgmt.h"

// Native driver identifiers: the row of the signature table of each driver.
enum {
    // Values index the per-driver arrays sized by INDRV_DRIVER_ID_NUMBER_OF_DRIVERS; the device
    // search walks only OLKN and then VARNEN.
    INDRV_DRIVER_ID_TAMRN = 0,
    INDRV_DRIVER_ID_OLKN = 1,
    INDRV_DRIVER_ID_VARNEN = 2,
    // The count of drivers; it works as an array bound only while the ids stay dense from 0 and it
    // stays last.
    INDRV_DRIVER_ID_NUMBER_OF_DRIVERS = 3,
};

// Callback identifiers, one per envelope size class.
enum INDRV_MGMT_CB_TYPES {
    // Callbacks run from 16 to 19; INDRV_CB_NUMBER_OF_CALLBACKS is 20 - 16 = 4, one per envelope
    // class.
    INDRV_CB_FIRST = 16,
    INDRV_CB_ACCESS_100B = INDRV_CB_FIRST,
    INDRV_CB_ACCESS_500B = 17,
    INDRV_CB_ACCESS_3KB = 18,
    INDRV_CB_ACCESS_5KB = 19,
    INDRV_CB_MAX = 20,
    INDRV_CB_NUMBER_OF_CALLBACKS = INDRV_CB_MAX - INDRV_CB_FIRST,
};

// Commands of each size class.
enum INDRV_CMD_ACCESS_100B {
    // Command numbers restart at 0 in each class, so 0 names a different command under each
    // callback; the envelope class decides which enum a cmd belongs to.
    INDRV_CMD_GET_LINK_INFO = 0,
    INDRV_CMD_GET_MII_DATA = 1,
    INDRV_CMD_DIAG_TEST = 2,
    INDRV_CMD_RW_REG = 3,
};

enum INDRV_CMD_ACCESS_500B {
    INDRV_CMD_GET_PCIE_ERROR_INFO = 0,
    INDRV_CMD_GET_PCI_CONFIG = 1,
    INDRV_CMD_GET_PORT_INFO = 2,
    INDRV_CMD_GET_DRV_INFO = 3,
};

enum INDRV_CMD_ACCESS_3KB {
    // The one command of the 3 KB class; it is the device-list request.
    INDRV_CMD_GET_DEVICE_INFO = 0,
};

enum INDRV_CMD_ACCESS_5KB {
    INDRV_CMD_RW_DRV_NVM = 0,
    INDRV_CMD_WRITE_MEM_BUF = 1,
    INDRV_CMD_READ_MEM_BUF = 2,
    INDRV_CMD_GET_REGS_SET = 3,
};

// What a driver may put in an envelope's status; this side only tells zero
// from nonzero.
enum INDRV_MGMT_STATUS {
    // Only INDRV_MGMT_SUCCESS passes a zero test; every other value, INDRV_MGMT_DRVINFO_FWVER
    // included, makes ask_device_list return -1.
    INDRV_MGMT_SUCCESS = 0,
    INDRV_MGMT_FAILURE = 1,
    INDRV_MGMT_DRVINFO_FWVER = 2,
    INDRV_MGMT_NOT_SUPPORTED = 4,
    INDRV_MGMT_ERROR_IO = 8,
    INDRV_MGMT_NOT_FOUND = 16,
    INDRV_MGMT_NO_MEMORY = 32,
};

enum INDRV_DIAG_TEST_ID {
    INDRV_DIAG_TEST_REG = 0,
    INDRV_DIAG_TEST_EEPROM = 1,
    INDRV_DIAG_TEST_INTR = 2,
    INDRV_DIAG_TEST_LOOPBACK = 3,
    INDRV_DIAG_TEST_LINK = 4,
    // One past the last test identifier.
    INDRV_DIAG_TEST_MAX = 5,
};

// Register command of a 32-bit register read.
#define INDRV_REG_CMD_READ32 9
// NVM command of an EEPROM read.
#define INDRV_NVM_CMD_READ 11
// Bytes of data an NVM, memory-buffer or register-set payload carries.
#define INDRV_DATA_BUFFER_SIZE 4096
// Entries of a device list.
#define INDRV_MAX_DEVICES 256

#pragma pack(push, 1)

// cmd takes a register command such as INDRV_REG_CMD_READ32; three UINT32 give 12 bytes.
struct indrv_RegisterAccess {
    UINT32 cmd;
    UINT32 address;
    UINT32 value;
};

struct indrv_DrvDiagTest {
    int64_t data[5];
};

struct indrv_DrvLinkInfo {
    UINT32 linkStatus;
};

// Packing puts reserved1 at the unaligned offset 6; 2 + 2 + 2 + 4 + 4 = 14 bytes, with no padding.
struct indrv_DrvMiiData {
    UINT16 phyID;
    UINT16 regNum;
    UINT16 value;
    UINT32 reserved1;
    UINT32 reserved2;
};

struct indrv_DrvDevPciConfSpace {
    UINT32 pciConfSpace[64];
};

struct indrv_DrvPcieErrorInfo {
    UINT32 numRegs;
    UINT32 data[32];
};

// Four 32-byte arrays end at 128, then four UINT32 give 144.
struct indrv_DrvInfo {
    UINT8 driver[32];
    UINT8 version[32];
    UINT8 fwVersion[32];
    UINT8 busInfo[32];
    UINT32 regdumpLen;
    UINT32 status;
    UINT32 reserved1;
    UINT32 reserved2;
};

// Sixteen UINT64 end at 128, seven UINT32 at 156, tempStats at 168, seven UINT16 at 182, two UINT8
// at 184, and four trailing UINT8 at 220.
struct indrv_DrvPortInfo {
    UINT64 macburn;
    UINT64 macadmn;
    UINT64 maclla1;
    UINT64 rxframes;
    UINT64 rxbytes;
    UINT64 txframes;
    UINT64 txbytes;
    UINT64 rxupacks;
    UINT64 rxmpacks;
    UINT64 rxbpacks;
    UINT64 txupacks;
    UINT64 txmpacks;
    UINT64 txbpacks;
    UINT64 txqavg;
    UINT64 rxqavg;
    UINT64 reserved1;
    UINT32 fwbanner;
    UINT32 rxdrops;
    UINT32 rxerrors;
    UINT32 portspeed;
    UINT32 txerrors;
    UINT32 txdrops;
    UINT32 reserved2;
    UINT32 tempStats[3];
    UINT16 mtusize;
    UINT16 featflag;
    UINT16 lsominct;
    UINT16 txdscqsz;
    UINT16 rxdscqsz;
    UINT16 funcid;
    UINT16 reserved3;
    UINT8 iovotype;
    UINT8 funcnbr;
    // The asserted offsets 184 here and 216 for wqlflag hold only while vmk_Name is 32 bytes.
    vmk_Name funcvers;
    UINT8 wqlflag;
    UINT8 xflowctl;
    UINT8 prommode;
    UINT8 linkstat;
};

// One device a driver serves. Byte 1 packs the PCI device number (low 5
// bits) and function number (high 3 bits): bit-fields are allocated from the
// least significant bit on this ABI. `handle` is the driver's own handle of
// the device, passed back as parameter 1 of later requests.
struct indrv_DrvDevice {
    UINT8 bus;
    UINT8 device : 5;
    UINT8 function : 3;
    // At offset 2, unaligned; packing makes the compiler read it bytewise as needed.
    UINT64 handle;
};

struct indrv_DrvDevices {
    // One byte, so it counts at most 255 of the 256 entries.
    UINT8 devCount;
    // 256 entries of 10 bytes after the count byte: 2561 bytes.
    indrv_DrvDevice devList[INDRV_MAX_DEVICES];
};

// A 16-byte header then the buffer: 4112 bytes, within the 5 KB class.
struct indrv_DrvNvm {
    UINT32 cmd;
    UINT32 config;
    UINT32 offset;
    UINT32 len;
    UINT8 data[INDRV_DATA_BUFFER_SIZE];
};

// 8 + 4 + 4096 = 4108 bytes.
struct indrv_DrvMemBuf {
    UINT64 addr;
    UINT32 len;
    UINT8 data[INDRV_DATA_BUFFER_SIZE];
};

struct indrv_DrvRegsSet {
    UINT32 cmd;
    UINT32 version;
    UINT32 len;
    UINT8 data[INDRV_DATA_BUFFER_SIZE];
};

// The generic buffer sets the size to 100: the largest other member, the diagnostic test, is 40
// bytes.
union indrv_Access100B {
    indrv_DrvLinkInfo linkInfo;
    indrv_DrvMiiData miiData;
    indrv_DrvDiagTest diagTest;
    indrv_RegisterAccess registerAccess;
    UINT8 genericBuffer[100];
};

// The largest other member, the PCI config space, is 256 bytes, so the union is 500.
union indrv_Access500B {
    indrv_DrvPcieErrorInfo pcieErrorInfo;
    indrv_DrvDevPciConfSpace pciConfSpace;
    indrv_DrvPortInfo portInfo;
    indrv_DrvInfo drvInfo;
    UINT8 genericBuffer[500];
};

// The 2561-byte device list fits in the 3000-byte buffer, which sets the size.
union indrv_Access3KB {
    indrv_DrvDevices devices;
    UINT8 genericBuffer[3000];
};

// The largest member, the NVM record, is 4112 bytes; the buffer makes the union 5000.
union indrv_Access5KB {
    indrv_DrvNvm nvm;
    indrv_DrvMemBuf memBuf;
    indrv_DrvRegsSet regsSet;
    UINT8 genericBuffer[5000];
};

// Envelope of callback 16.
struct indrv_Data100Bytes {
    // Each envelope is 4 + payload + 4 bytes, with the status right after the union.
    UINT32 cmd;
    indrv_Access100B cmdReq;
    int32_t status;
};

// Envelope of callback 17.
struct indrv_Data500Bytes {
    UINT32 cmd;
    indrv_Access500B cmdReq;
    int32_t status;
};

// Envelope of callback 18.
struct indrv_Data3Kbytes {
    UINT32 cmd;
    indrv_Access3KB cmdReq;
    int32_t status;
};

// Envelope of callback 19.
struct indrv_Data5Kbytes {
    UINT32 cmd;
    indrv_Access5KB cmdReq;
    int32_t status;
};

#pragma pack(pop)

// The layout the drivers rely on.
static_assert(sizeof(indrv_RegisterAccess) == 12);
// Any change of packing or of a field type stops the build here instead of changing the bytes a
// driver reads.
static_assert(offsetof(indrv_RegisterAccess, cmd) == 0);
static_assert(offsetof(indrv_RegisterAccess, address) == 4);
static_assert(offsetof(indrv_RegisterAccess, value) == 8);

static_assert(sizeof(indrv_DrvDiagTest) == 40);
static_assert(sizeof(indrv_DrvLinkInfo) == 4);

static_assert(sizeof(indrv_DrvMiiData) == 14);
static_assert(offsetof(indrv_DrvMiiData, phyID) == 0);
static_assert(offsetof(indrv_DrvMiiData, regNum) == 2);
static_assert(offsetof(indrv_DrvMiiData, value) == 4);
static_assert(offsetof(indrv_DrvMiiData, reserved1) == 6);
static_assert(offsetof(indrv_DrvMiiData, reserved2) == 10);

static_assert(sizeof(indrv_DrvDevPciConfSpace) == 256);

static_assert(sizeof(indrv_DrvPcieErrorInfo) == 132);
static_assert(offsetof(indrv_DrvPcieErrorInfo, numRegs) == 0);
static_assert(offsetof(indrv_DrvPcieErrorInfo, data) == 4);

static_assert(sizeof(indrv_DrvInfo) == 144);
static_assert(offsetof(indrv_DrvInfo, driver) == 0);
static_assert(offsetof(indrv_DrvInfo, version) == 32);
static_assert(offsetof(indrv_DrvInfo, fwVersion) == 64);
static_assert(offsetof(indrv_DrvInfo, busInfo) == 96);
static_assert(offsetof(indrv_DrvInfo, regdumpLen) == 128);
static_assert(offsetof(indrv_DrvInfo, status) == 132);
static_assert(offsetof(indrv_DrvInfo, reserved1) == 136);
static_assert(offsetof(indrv_DrvInfo, reserved2) == 140);

static_assert(sizeof(indrv_DrvPortInfo) == 220);
static_assert(offsetof(indrv_DrvPortInfo, macburn) == 0);
static_assert(offsetof(indrv_DrvPortInfo, macadmn) == 8);
static_assert(offsetof(indrv_DrvPortInfo, maclla1) == 16);
static_assert(offsetof(indrv_DrvPortInfo, rxframes) == 24);
static_assert(offsetof(indrv_DrvPortInfo, rxbytes) == 32);
static_assert(offsetof(indrv_DrvPortInfo, txframes) == 40);
static_assert(offsetof(indrv_DrvPortInfo, txbytes) == 48);
static_assert(offsetof(indrv_DrvPortInfo, rxupacks) == 56);
static_assert(offsetof(indrv_DrvPortInfo, rxmpacks) == 64);
static_assert(offsetof(indrv_DrvPortInfo, rxbpacks) == 72);
static_assert(offsetof(indrv_DrvPortInfo, txupacks) == 80);
static_assert(offsetof(indrv_DrvPortInfo, txmpacks) == 88);
static_assert(offsetof(indrv_DrvPortInfo, txbpacks) == 96);
static_assert(offsetof(indrv_DrvPortInfo, txqavg) == 104);
static_assert(offsetof(indrv_DrvPortInfo, rxqavg) == 112);
static_assert(offsetof(indrv_DrvPortInfo, reserved1) == 120);
static_assert(offsetof(indrv_DrvPortInfo, fwbanner) == 128);
static_assert(offsetof(indrv_DrvPortInfo, rxdrops) == 132);
static_assert(offsetof(indrv_DrvPortInfo, rxerrors) == 136);
static_assert(offsetof(indrv_DrvPortInfo, portspeed) == 140);
static_assert(offsetof(indrv_DrvPortInfo, txerrors) == 144);
static_assert(offsetof(indrv_DrvPortInfo, txdrops) == 148);
static_assert(offsetof(indrv_DrvPortInfo, reserved2) == 152);
static_assert(offsetof(indrv_DrvPortInfo, tempStats) == 156);
static_assert(offsetof(indrv_DrvPortInfo, mtusize) == 168);
static_assert(offsetof(indrv_DrvPortInfo, featflag) == 170);
static_assert(offsetof(indrv_DrvPortInfo, lsominct) == 172);
static_assert(offsetof(indrv_DrvPortInfo, txdscqsz) == 174);
static_assert(offsetof(indrv_DrvPortInfo, rxdscqsz) == 176);
static_assert(offsetof(indrv_DrvPortInfo, funcid) == 178);
static_assert(offsetof(indrv_DrvPortInfo, reserved3) == 180);
static_assert(offsetof(indrv_DrvPortInfo, iovotype) == 182);
static_assert(offsetof(indrv_DrvPortInfo, funcnbr) == 183);
static_assert(offsetof(indrv_DrvPortInfo, funcvers) == 184);
static_assert(offsetof(indrv_DrvPortInfo, wqlflag) == 216);
static_assert(offsetof(indrv_DrvPortInfo, xflowctl) == 217);
static_assert(offsetof(indrv_DrvPortInfo, prommode) == 218);
static_assert(offsetof(indrv_DrvPortInfo, linkstat) == 219);

// Bus byte, the shared device/function byte, then the 8-byte handle: 10.
static_assert(sizeof(indrv_DrvDevice) == 10);
static_assert(offsetof(indrv_DrvDevice, bus) == 0);
static_assert(offsetof(indrv_DrvDevice, handle) == 2);

// 1 + 256 × 10 = 2561.
static_assert(sizeof(indrv_DrvDevices) == 2561);
static_assert(offsetof(indrv_DrvDevices, devCount) == 0);
static_assert(offsetof(indrv_DrvDevices, devList) == 1);

static_assert(sizeof(indrv_DrvNvm) == 4112);
static_assert(offsetof(indrv_DrvNvm, cmd) == 0);
static_assert(offsetof(indrv_DrvNvm, config) == 4);
static_assert(offsetof(indrv_DrvNvm, offset) == 8);
static_assert(offsetof(indrv_DrvNvm, len) == 12);
static_assert(offsetof(indrv_DrvNvm, data) == 16);

static_assert(sizeof(indrv_DrvMemBuf) == 4108);
static_assert(offsetof(indrv_DrvMemBuf, addr) == 0);
static_assert(offsetof(indrv_DrvMemBuf, len) == 8);
static_assert(offsetof(indrv_DrvMemBuf, data) == 12);

static_assert(sizeof(indrv_DrvRegsSet) == 4108);
static_assert(offsetof(indrv_DrvRegsSet, cmd) == 0);
static_assert(offsetof(indrv_DrvRegsSet, version) == 4);
static_assert(offsetof(indrv_DrvRegsSet, len) == 8);
static_assert(offsetof(indrv_DrvRegsSet, data) == 12);

static_assert(sizeof(indrv_Data100Bytes) == 108);
static_assert(offsetof(indrv_Data100Bytes, cmd) == 0);
static_assert(offsetof(indrv_Data100Bytes, cmdReq) == 4);
static_assert(offsetof(indrv_Data100Bytes, status) == 104);

static_assert(sizeof(indrv_Data500Bytes) == 508);
static_assert(offsetof(indrv_Data500Bytes, cmd) == 0);
static_assert(offsetof(indrv_Data500Bytes, cmdReq) == 4);
static_assert(offsetof(indrv_Data500Bytes, status) == 504);

// 4 + 3000 + 4 = 3008.
static_assert(sizeof(indrv_Data3Kbytes) == 3008);
static_assert(offsetof(indrv_Data3Kbytes, cmd) == 0);
static_assert(offsetof(indrv_Data3Kbytes, cmdReq) == 4);
static_assert(offsetof(indrv_Data3Kbytes, status) == 3004);

// 4 + 5000 + 4 = 5008.
static_assert(sizeof(indrv_Data5Kbytes) == 5008);
static_assert(offsetof(indrv_Data5Kbytes, cmd) == 0);
static_assert(offsetof(indrv_Data5Kbytes, cmdReq) == 4);
static_assert(offsetof(indrv_Data5Kbytes, status) == 5004);

#endif
