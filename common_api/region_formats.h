// Byte layouts of the two shared-memory regions the management processor
// reads: OCSD (option-card sensor data, "$OCS") and OCBB (option-card data,
// "$OCB"), with the event tables of contents (ETOCs) and data records the
// agent writes into each card's OCBB instance.
//
// Everything is packed and little-endian; character arrays are fixed-width
// ASCII without a terminating NUL.
#ifndef ORVEK_COMMON_API_REGION_FORMATS_H
#define ORVEK_COMMON_API_REGION_FORMATS_H

#include <stddef.h>

#include "common_api/qrxtypes.h"

// SMBIOS signatures; each is followed directly by the 8-byte little-endian
// physical address of its region's structure table header.
#define SOS_OCSD_SIGNATURE "$OCS"
#define OCB_OCBB_SIGNATURE "$OCB"
#define REGION_SIGNATURE_LENGTH 4

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// OCSD
// ---------------------------------------------------------------------------

typedef struct HP_SOS_OCS_STRUCTURE_TABLE_HEADER {
    UINT32 Version;
    UINT32 OcsdBufferSize;
    UINT32 MaxOptionCount;
    UINT32 OptionCardAndSensorSize;  // ignored: elements are 160 bytes
    UINT32 OptionCardBufferStart;    // 32-bit physical address of element 0
    UINT32 Reserved0;
    UINT32 Reserved1;
    UINT32 Reserved2;
    UINT32 RequestInterval;  // seconds between thermal updates
    UINT32 Reserved3;
    UINT32 Reserved4;
    UINT32 Reserved5;
    UINT32 Reserved6;
    UINT32 Reserved7;
    UINT32 OptionCardCount;
    UINT32 Checksum;
} HP_SOS_OCS_STRUCTURE_TABLE_HEADER;

// Provided by the server side; the agent only reads it.
typedef struct HP_SOS_OCS_OPTION_CARD_FIELDS {
    UINT32 VersionNumber;
    UINT16 Bus;
    UINT16 Device;
    UINT32 Reserved0;
    UINT32 Reserved1;
    UINT32 Reserved2;
    UINT32 FlagsCapabilities;
    UINT32 VendorDefined;
    UINT32 Reserved3;
    UINT32 Reserved4;
    UINT32 Reserved5;
    UINT32 Reserved6;
    UINT32 Reserved7;
    UINT32 Reserved8;
    UINT32 Reserved9;
    UINT32 Reserved10;
    UINT32 Checksum;
} HP_SOS_OCS_OPTION_CARD_FIELDS;

typedef struct HP_SOS_OCS_SENSOR_FIELDS {
    UINT32 Type;  // SOS_SENSOR_TYPE_TEMPERATURE when reported
    UINT32 Location;
    UINT32 CautionThreshold;
    UINT32 MaxContinousThreshold;
    UINT16 Config;  // SOS_SENSOR_CONFIG_REPORTED when reported
    UINT16 Status;  // bit 0 set once the agent has reported the sensor
    UINT32 Reading;
    UINT32 UpdateCount;
    // Makes the 32-bit sum of this sensor's eight words plus the card's
    // Bus/Device word zero.
    UINT32 Checksum;
} HP_SOS_OCS_SENSOR_FIELDS;

// The 96-byte sensor part of an OCSD element: the unit the agent reads and
// writes. Slot k is SensorData<k> of the element.
typedef struct HP_SOS_SENSOR_DATA {
    HP_SOS_OCS_SENSOR_FIELDS SensorData[3];
} HP_SOS_SENSOR_DATA;

typedef struct HP_SOS_OPTION_CARD_AND_SENSOR_DATA_ARRAY {
    HP_SOS_OCS_OPTION_CARD_FIELDS OptionCard;
    HP_SOS_OCS_SENSOR_FIELDS SensorData0;
    HP_SOS_OCS_SENSOR_FIELDS SensorData1;
    HP_SOS_OCS_SENSOR_FIELDS SensorData2;
} HP_SOS_OPTION_CARD_AND_SENSOR_DATA_ARRAY;

// ---------------------------------------------------------------------------
// OCBB
// ---------------------------------------------------------------------------

typedef struct HP_OCB_STRUCTURE_TABLE_HEADER {
    UINT32 Version;
    UINT32 OcbbBufferSize;
    UINT32 MaxOptionCount;
    UINT32 SharedMemoryInstanceSize;  // bytes in one card instance
    UINT64 BufferAddress;             // physical address of instance 0
    UINT32 Reserved0;
    UINT32 Reserved1;
    UINT32 Reserved2;
    UINT32 Reserved3;
    UINT32 Reserved4;
    UINT32 Reserved5;
    UINT32 Reserved6;
    UINT32 Reserved7;
    UINT32 OptionCardCount;
    UINT32 Checksum;
} HP_OCB_STRUCTURE_TABLE_HEADER;

// Provided by the server side; the agent writes only DataAccess.
typedef struct HP_OCB_OPTION_CARD_FIELDS {
    UINT32 VersionNumber;
    // Byte 1 (bits 8-15): PCI bus; byte 2 (bits 16-23): PCI device.
    UINT32 SlotBusDevFun;
    UINT32 PciClassSubClass;
    UINT32 Reserved0;
    UINT32 DataAccess;  // device-access semaphore shared with the MP
    UINT32 Flags;
    UINT32 OptionCardInstanceMemoryUsed;
    UINT32 Reserved1;
    UINT32 Reserved2;
    UINT32 Reserved3;
    UINT32 Reserved4;
    UINT32 Reserved5;
    UINT32 Reserved6;
    UINT32 Reserved7;
    UINT32 Reserved8;
    UINT32 Reserved9;
} HP_OCB_OPTION_CARD_FIELDS;

// Region base address header (RBAF). Its offsets count from the RBAF's own
// first byte, not from the instance.
typedef struct HP_OCB_REGION_BASE_ADDRESS_HDR {
    UINT32 OffsetBootEtoc;
    UINT32 OffsetHighPriorityEtoc;
    UINT32 OffsetCmdCntrlEtoc;
    UINT32 OffsetLowPriorityEtoc;
    UINT32 OffsetBootData;
    UINT32 OffsetHighPriorityData;
    UINT32 OffsetCmdCntrlData;
    UINT32 OffsetLowPriorityData;
    UINT8 MinIntervalBootData;
    UINT8 MinIntervalHighPriorityData;
    UINT8 MinIntervalCmdCntrlData;
    UINT8 MinIntervalLowPriorityData;  // seconds between low-priority updates
    UINT8 BootEtocFlag;
    UINT8 BootDataFlag;
    UINT8 HighPriorityEtocFlag;
    UINT8 HighPriorityDataFlag;
    UINT8 LowPriorityEtocFlag;
    UINT8 LowPriorityDataFlag;
    UINT8 CmdCntrlEtocFlag;
    UINT8 CmdCntrlDataFlag;
    UINT8 RegionUpdateState;  // OCB_REGION_STATE_*
    UINT8 pad1;
    UINT8 pad2;
    UINT8 pad3;
} HP_OCB_REGION_BASE_ADDRESS_HDR;

// Opens every ETOC and every data record. In an ETOC, SubcodeInstanceNumber
// is the number of record instances it describes and Reserved0 its number of
// entries; in a record, SubcodeInstanceNumber is the 0-based instance index.
typedef struct HP_OCB_REGION_SUBCODE_HDR {
    UINT32 RegionSignature;  // OCB_SIGNATURE_BTCD or OCB_SIGNATURE_LOPD
    UINT8 Subcode;           // OCB_SUBCODE_*
    UINT8 SubcodeInstanceNumber;
    UINT8 Reserved0;
    UINT8 Reserved1;
} HP_OCB_REGION_SUBCODE_HDR;

// Bit view of an ETOC entry. g++ on x86-64 allocates bit-fields from the
// least significant bit of each byte up, so each byte lists its fields from
// bit 0 to bit 7. The raw bytes are authoritative; this view is for reading.
typedef struct HP_OCB_ETOC_ENTRY_BITS {
    UINT8 EventSeverity : 4;  // byte 0 bits 3-0: 1 crit, 2 warn, 3 info, 4 polled
    UINT8 Reserved0 : 3;      // byte 0 bits 6-4
    UINT8 HasText : 1;        // byte 0 bit 7: an 8-byte description follows
    UINT8 Reserved1 : 1;      // byte 1 bit 0
    UINT8 Subcode : 4;        // byte 1 bits 4-1
    UINT8 EventStorageAllocation : 1;  // byte 1 bit 5
    UINT8 EventVisibility : 2;         // byte 1 bits 7-6
    UINT8 EventIndex : 7;              // byte 2 bits 6-0
    UINT8 EventIndexFlag : 1;          // byte 2 bit 7
    UINT8 EventId;                     // byte 3
    UINT8 SizeEventDataRecordLsb : 4;  // byte 4 bits 3-0
    UINT8 EventDataType : 4;           // byte 4 bits 7-4: OCB_DATA_TYPE_*
    UINT8 SizeEventDataRecordMsb;      // byte 5: size of the item in bytes
} HP_OCB_ETOC_ENTRY_BITS;

typedef union HP_OCB_ETOC_ENTRY {
    UINT8 Bytes[6];
    HP_OCB_ETOC_ENTRY_BITS Bits;
} HP_OCB_ETOC_ENTRY;

typedef struct HP_OCB_ETOC_ENTRY_TEXT {
    HP_OCB_ETOC_ENTRY Event;
    CHAR EventDescription[8];  // blank-padded, no NUL
} HP_OCB_ETOC_ENTRY_TEXT;

// An ETOC: header, text entries, and an all-zero terminator entry. The items
// it lists lie in its data record in entry order, packed from offset 8.
typedef struct HP_OCB_BOOT_ETOC {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    HP_OCB_ETOC_ENTRY_TEXT Entry[14];
    HP_OCB_ETOC_ENTRY Terminator;
} HP_OCB_BOOT_ETOC;

typedef struct HP_OCB_LOW_PRIORITY_DEVICE_ETOC {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    HP_OCB_ETOC_ENTRY_TEXT Entry[3];
    HP_OCB_ETOC_ENTRY Terminator;
} HP_OCB_LOW_PRIORITY_DEVICE_ETOC;

typedef struct HP_OCB_LOW_PRIORITY_PORT_ETOC {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    HP_OCB_ETOC_ENTRY_TEXT Entry[21];
    HP_OCB_ETOC_ENTRY Terminator;
} HP_OCB_LOW_PRIORITY_PORT_ETOC;

typedef struct HP_OCB_LOW_PRIORITY_FUNC_ETOC {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    HP_OCB_ETOC_ENTRY_TEXT Entry[27];
    HP_OCB_ETOC_ENTRY Terminator;
} HP_OCB_LOW_PRIORITY_FUNC_ETOC;

typedef struct HP_OCB_BOOT_DATA {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    CHAR ProductName[40];   // VPD identifier string, blank-padded
    CHAR SerialNumber[10];  // VPD "SN", blank-padded
    UINT16 VendorId;
    UINT16 DeviceId;
    UINT16 SubVendorId;
    UINT16 SubDeviceId;
    CHAR FirmwareRevision[80];
    UINT16 NumberOfPorts;
    UINT16 FunctionPerPort;
    UINT8 SriovCapable;
    UINT16 MaxNumberVf;  // the maximum VF count in both bytes
    UINT16 MaxNumberVmqPerPort;
    UINT16 MaxNumberVmqPerPf;
    UINT16 PcieBusNumber;
} HP_OCB_BOOT_DATA;

typedef struct HP_OCB_LOW_PRIORITY_DEVICE_DATA {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    UINT8 DevicePowerResetState;
    UINT8 PcieBusRxUtilization;
    UINT8 PcieBusTxUtilization;
} HP_OCB_LOW_PRIORITY_DEVICE_DATA;

typedef struct HP_OCB_LOW_PRIORITY_PORT_DATA {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    UINT8 PortType;
    UINT8 PortId;
    UINT32 PortSpeed;
    UINT8 PortWoL;
    UINT8 FlowControl8023x;
    UINT8 Flex10ModeEnabled;
    UINT32 RxDiscards;
    UINT32 RxErrors;
    UINT64 RxUnicastPackets;
    UINT64 RxMulticastPackets;
    UINT64 RxBroadcastPackets;
    UINT64 TxUnicastPackets;
    UINT64 TxMulticastPackets;
    UINT64 TxBroadcastPackets;
    UINT32 TxErrors;
    UINT32 TxDiscards;
    UINT64 RxFramesReceived;
    UINT64 RxBytesReceived;
    UINT64 TxFramesSent;
    UINT64 TxBytesSent;
    UINT8 PortPLinkStatus;
} HP_OCB_LOW_PRIORITY_PORT_DATA;

typedef struct HP_OCB_LOW_PRIORITY_FUNC_DATA {
    HP_OCB_REGION_SUBCODE_HDR OcbRegionHdr;
    UINT8 FuncType;
    UINT8 PcieFuncNumber;
    CHAR DriverVersion[12];
    UINT8 MacAddress[8];
    UINT8 LocalAdminAddress[8];
    UINT8 AdditionalMacAddress1[8];
    UINT8 AdditionalMacAddress2[8];
    UINT16 MtuSize;
    UINT16 FeatureFlags;
    UINT32 LsoMaxOffloadSize;
    UINT16 LsoMinSegmentCount;
    UINT8 PromiscuousMode;
    UINT16 TxDescriptorsQueueSize;
    UINT16 RxDescriptorsQueueSize;
    UINT64 RxFramesReceived;
    UINT64 RxBytesReceived;
    UINT64 TxFramesSent;
    UINT64 TxBytesSent;
    UINT8 IovOffload;
    UINT16 NumberOfNetQVmq;
    UINT8 NumberOfVfAssigned;
    UINT32 PciErrorsCapId;
    UINT32 PciErrorsUncorrectableErrorStatus;
    UINT32 PciErrorsUncorrectableErrorMask;
    UINT32 PciErrorsCorrectableErrorStatus;
    UINT32 PciErrorsCorrectableErrorMask;
    UINT32 PciErrorsAdvancedErrorCapabilitiesAndControlRegister;
} HP_OCB_LOW_PRIORITY_FUNC_DATA;

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// OCSD sensor fields as the agent writes them.
#define SOS_SENSOR_TYPE_TEMPERATURE 1
#define SOS_SENSOR_CONFIG_REPORTED 2
#define SOS_SENSOR_STATUS_PRESENT 0x000B
#define SOS_SENSOR_STATUS_GONE 0x0008
#define SOS_SENSOR_STATUS_REPORTED_BIT 0x0001

// "BTCD" and "LOPD" read as little-endian 32-bit words.
#define OCB_SIGNATURE_BTCD 0x44435442u
#define OCB_SIGNATURE_LOPD 0x44504F4Cu

#define OCB_SUBCODE_BOOT 1
#define OCB_SUBCODE_LP_DEVICE 3
#define OCB_SUBCODE_LP_PORT 4
#define OCB_SUBCODE_LP_FUNC 5

#define OCB_DATA_TYPE_BINARY 0
#define OCB_DATA_TYPE_TEXT 1
#define OCB_DATA_TYPE_UNSIGNED 2
#define OCB_DATA_TYPE_MAC 4

// DataAccess: 0 lets the agent write; the agent stores all ones when done.
#define OCB_DATA_ACCESS_FREE 0u
#define OCB_DATA_ACCESS_RELEASED 0xFFFFFFFFu

// RegionUpdateState values.
#define OCB_REGION_STATE_FAIL_BOOT_ETOC 0
#define OCB_REGION_STATE_FAIL_BOOT_DATA 1
#define OCB_REGION_STATE_FAIL_LP_ETOC 2
#define OCB_REGION_STATE_INITIAL_WRITTEN 4
#define OCB_REGION_STATE_LP_DATA_UPDATED 6

// Seconds between low-priority updates, as announced in every RBAF.
#define OCB_LP_MIN_INTERVAL 60

// Size of one OCSD element; the header's OptionCardAndSensorSize is ignored.
#define SOS_OPTION_CARD_ELEMENT_SIZE 160u
// Offset of the sensor data array inside an OCSD element.
#define SOS_SENSOR_DATA_OFFSET 64u

// Fixed offsets inside an OCBB card instance. The four top-level blocks each
// start at the first multiple of 8 after the block before; the boot ETOC
// starts right behind the RBAF.
#define OCB_INSTANCE_OFFSET_OC_HDR 0u
#define OCB_INSTANCE_OFFSET_DATA_ACCESS 16u
#define OCB_INSTANCE_OFFSET_RBAF 64u
#define OCB_INSTANCE_OFFSET_REGION_UPDATE_STATE 108u
#define OCB_INSTANCE_OFFSET_BOOT_ETOC 112u
#define OCB_INSTANCE_OFFSET_BOOT_DATA 328u
#define OCB_INSTANCE_OFFSET_LP_ETOC 488u
#define OCB_INSTANCE_OFFSET_LP_DEVICE_ETOC 488u
#define OCB_INSTANCE_OFFSET_LP_PORT_ETOC 544u
#define OCB_INSTANCE_OFFSET_LP_FUNC_ETOC 852u
#define OCB_INSTANCE_OFFSET_LP_DATA 1248u
#define OCB_INSTANCE_OFFSET_LP_PORT_DATA 1259u

// Offsets inside the low-priority ETOC block (from its start).
#define OCB_LP_ETOC_OFFSET_PORT 56u
#define OCB_LP_ETOC_OFFSET_FUNC 364u

// Instance offset of the low-priority data record of port `port`.
constexpr UINT32 OcbLpPortDataOffset(UINT32 port)
{
    return OCB_INSTANCE_OFFSET_LP_PORT_DATA + 114u * port;
}

// Instance offset of function record `func`, when `ports` port records were
// written in the same poll.
constexpr UINT32 OcbLpFuncDataOffset(UINT32 ports, UINT32 func)
{
    return OCB_INSTANCE_OFFSET_LP_PORT_DATA + 114u * ports + 129u * func;
}

// Bytes of an instance used by a card with `ports` port records and `funcs`
// function records (ports x functions per port).
constexpr UINT32 OcbInstanceSpaceUsed(UINT32 ports, UINT32 funcs)
{
    return OcbLpFuncDataOffset(ports, funcs);
}

// The RBAF every card of ours gets; the writer only changes RegionUpdateState.
inline constexpr HP_OCB_REGION_BASE_ADDRESS_HDR OCB_RBAF_INITIAL = {
    OCB_INSTANCE_OFFSET_BOOT_ETOC - OCB_INSTANCE_OFFSET_RBAF,  // 48
    0,
    0,
    OCB_INSTANCE_OFFSET_LP_ETOC - OCB_INSTANCE_OFFSET_RBAF,  // 424
    OCB_INSTANCE_OFFSET_BOOT_DATA - OCB_INSTANCE_OFFSET_RBAF,  // 264
    0,
    0,
    OCB_INSTANCE_OFFSET_LP_DATA - OCB_INSTANCE_OFFSET_RBAF,  // 1184
    255,  // MinIntervalBootData
    0,
    0,
    OCB_LP_MIN_INTERVAL,
    5,  // BootEtocFlag
    5,  // BootDataFlag
    0,
    0,
    5,  // LowPriorityEtocFlag
    5,  // LowPriorityDataFlag
    0,
    0,
    OCB_REGION_STATE_INITIAL_WRITTEN,
    0,
    0,
    0,
};

// The four ETOC templates. Writable: the OCBB writer patches
// SubcodeInstanceNumber of the port and function templates per card.
extern HP_OCB_BOOT_ETOC g_OcbBootEtoc;
extern HP_OCB_LOW_PRIORITY_DEVICE_ETOC g_OcbLpDeviceEtoc;
extern HP_OCB_LOW_PRIORITY_PORT_ETOC g_OcbLpPortEtoc;
extern HP_OCB_LOW_PRIORITY_FUNC_ETOC g_OcbLpFuncEtoc;

// ---------------------------------------------------------------------------
// Layout checks
// ---------------------------------------------------------------------------

static_assert(sizeof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER) == 64);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, OcsdBufferSize) == 4);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, MaxOptionCount) == 8);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, OptionCardAndSensorSize) == 12);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, OptionCardBufferStart) == 16);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, Reserved0) == 20);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, RequestInterval) == 32);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, Reserved3) == 36);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, OptionCardCount) == 56);
static_assert(offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, Checksum) == 60);

static_assert(sizeof(HP_SOS_OCS_OPTION_CARD_FIELDS) == 64);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, Bus) == 4);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, Device) == 6);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, Reserved0) == 8);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, FlagsCapabilities) == 20);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, VendorDefined) == 24);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, Reserved3) == 28);
static_assert(offsetof(HP_SOS_OCS_OPTION_CARD_FIELDS, Checksum) == 60);

static_assert(sizeof(HP_SOS_OCS_SENSOR_FIELDS) == 32);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, Location) == 4);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, CautionThreshold) == 8);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, MaxContinousThreshold) == 12);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, Config) == 16);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, Status) == 18);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, Reading) == 20);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, UpdateCount) == 24);
static_assert(offsetof(HP_SOS_OCS_SENSOR_FIELDS, Checksum) == 28);

static_assert(sizeof(HP_SOS_SENSOR_DATA) == 96);
static_assert(sizeof(HP_SOS_OPTION_CARD_AND_SENSOR_DATA_ARRAY) == SOS_OPTION_CARD_ELEMENT_SIZE);
static_assert(offsetof(HP_SOS_OPTION_CARD_AND_SENSOR_DATA_ARRAY, SensorData0) == SOS_SENSOR_DATA_OFFSET);
static_assert(offsetof(HP_SOS_OPTION_CARD_AND_SENSOR_DATA_ARRAY, SensorData1) == 96);
static_assert(offsetof(HP_SOS_OPTION_CARD_AND_SENSOR_DATA_ARRAY, SensorData2) == 128);

static_assert(sizeof(HP_OCB_STRUCTURE_TABLE_HEADER) == 64);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, OcbbBufferSize) == 4);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, MaxOptionCount) == 8);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, SharedMemoryInstanceSize) == 12);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, BufferAddress) == 16);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, Reserved0) == 24);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, OptionCardCount) == 56);
static_assert(offsetof(HP_OCB_STRUCTURE_TABLE_HEADER, Checksum) == 60);

static_assert(sizeof(HP_OCB_OPTION_CARD_FIELDS) == 64);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, SlotBusDevFun) == 4);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, PciClassSubClass) == 8);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, Reserved0) == 12);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, DataAccess) == OCB_INSTANCE_OFFSET_DATA_ACCESS);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, Flags) == 20);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, OptionCardInstanceMemoryUsed) == 24);
static_assert(offsetof(HP_OCB_OPTION_CARD_FIELDS, Reserved1) == 28);

static_assert(sizeof(HP_OCB_REGION_BASE_ADDRESS_HDR) == 48);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetHighPriorityEtoc) == 4);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetCmdCntrlEtoc) == 8);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetLowPriorityEtoc) == 12);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetBootData) == 16);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetHighPriorityData) == 20);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetCmdCntrlData) == 24);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, OffsetLowPriorityData) == 28);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, MinIntervalBootData) == 32);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, MinIntervalLowPriorityData) == 35);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, BootEtocFlag) == 36);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, LowPriorityEtocFlag) == 40);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, CmdCntrlDataFlag) == 43);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, RegionUpdateState) ==
              OCB_INSTANCE_OFFSET_REGION_UPDATE_STATE - OCB_INSTANCE_OFFSET_RBAF);
static_assert(offsetof(HP_OCB_REGION_BASE_ADDRESS_HDR, pad1) == 45);
static_assert(OCB_RBAF_INITIAL.OffsetBootEtoc == 0x30);
static_assert(OCB_RBAF_INITIAL.OffsetLowPriorityEtoc == 0x1A8);
static_assert(OCB_RBAF_INITIAL.OffsetBootData == 0x108);
static_assert(OCB_RBAF_INITIAL.OffsetLowPriorityData == 0x4A0);

static_assert(sizeof(HP_OCB_REGION_SUBCODE_HDR) == 8);
static_assert(offsetof(HP_OCB_REGION_SUBCODE_HDR, Subcode) == 4);
static_assert(offsetof(HP_OCB_REGION_SUBCODE_HDR, SubcodeInstanceNumber) == 5);
static_assert(offsetof(HP_OCB_REGION_SUBCODE_HDR, Reserved0) == 6);
static_assert(offsetof(HP_OCB_REGION_SUBCODE_HDR, Reserved1) == 7);

static_assert(sizeof(HP_OCB_ETOC_ENTRY_BITS) == 6);
static_assert(sizeof(HP_OCB_ETOC_ENTRY) == 6);
static_assert(sizeof(HP_OCB_ETOC_ENTRY_TEXT) == 14);
static_assert(offsetof(HP_OCB_ETOC_ENTRY_TEXT, EventDescription) == 6);

static_assert(sizeof(HP_OCB_BOOT_ETOC) == 210);
static_assert(offsetof(HP_OCB_BOOT_ETOC, Entry) == 8);
static_assert(offsetof(HP_OCB_BOOT_ETOC, Terminator) == 204);
static_assert(sizeof(HP_OCB_LOW_PRIORITY_DEVICE_ETOC) == 56);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_DEVICE_ETOC, Terminator) == 50);
static_assert(sizeof(HP_OCB_LOW_PRIORITY_PORT_ETOC) == 308);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_ETOC, Terminator) == 302);
static_assert(sizeof(HP_OCB_LOW_PRIORITY_FUNC_ETOC) == 392);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_ETOC, Terminator) == 386);

static_assert(sizeof(HP_OCB_BOOT_DATA) == 159);
static_assert(offsetof(HP_OCB_BOOT_DATA, ProductName) == 8);
static_assert(offsetof(HP_OCB_BOOT_DATA, SerialNumber) == 48);
static_assert(offsetof(HP_OCB_BOOT_DATA, VendorId) == 58);
static_assert(offsetof(HP_OCB_BOOT_DATA, DeviceId) == 60);
static_assert(offsetof(HP_OCB_BOOT_DATA, SubVendorId) == 62);
static_assert(offsetof(HP_OCB_BOOT_DATA, SubDeviceId) == 64);
static_assert(offsetof(HP_OCB_BOOT_DATA, FirmwareRevision) == 66);
static_assert(offsetof(HP_OCB_BOOT_DATA, NumberOfPorts) == 146);
static_assert(offsetof(HP_OCB_BOOT_DATA, FunctionPerPort) == 148);
static_assert(offsetof(HP_OCB_BOOT_DATA, SriovCapable) == 150);
static_assert(offsetof(HP_OCB_BOOT_DATA, MaxNumberVf) == 151);
static_assert(offsetof(HP_OCB_BOOT_DATA, MaxNumberVmqPerPort) == 153);
static_assert(offsetof(HP_OCB_BOOT_DATA, MaxNumberVmqPerPf) == 155);
static_assert(offsetof(HP_OCB_BOOT_DATA, PcieBusNumber) == 157);

static_assert(sizeof(HP_OCB_LOW_PRIORITY_DEVICE_DATA) == 11);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_DEVICE_DATA, DevicePowerResetState) == 8);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_DEVICE_DATA, PcieBusRxUtilization) == 9);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_DEVICE_DATA, PcieBusTxUtilization) == 10);

static_assert(sizeof(HP_OCB_LOW_PRIORITY_PORT_DATA) == 114);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, PortType) == 8);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, PortId) == 9);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, PortSpeed) == 10);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, PortWoL) == 14);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, FlowControl8023x) == 15);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, Flex10ModeEnabled) == 16);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxDiscards) == 17);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxErrors) == 21);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxUnicastPackets) == 25);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxMulticastPackets) == 33);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxBroadcastPackets) == 41);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxUnicastPackets) == 49);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxMulticastPackets) == 57);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxBroadcastPackets) == 65);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxErrors) == 73);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxDiscards) == 77);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxFramesReceived) == 81);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, RxBytesReceived) == 89);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxFramesSent) == 97);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, TxBytesSent) == 105);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_PORT_DATA, PortPLinkStatus) == 113);

static_assert(sizeof(HP_OCB_LOW_PRIORITY_FUNC_DATA) == 129);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, FuncType) == 8);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PcieFuncNumber) == 9);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, DriverVersion) == 10);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, MacAddress) == 22);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, LocalAdminAddress) == 30);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, AdditionalMacAddress1) == 38);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, AdditionalMacAddress2) == 46);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, MtuSize) == 54);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, FeatureFlags) == 56);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, LsoMaxOffloadSize) == 58);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, LsoMinSegmentCount) == 62);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PromiscuousMode) == 64);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, TxDescriptorsQueueSize) == 65);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, RxDescriptorsQueueSize) == 67);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, RxFramesReceived) == 69);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, RxBytesReceived) == 77);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, TxFramesSent) == 85);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, TxBytesSent) == 93);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, IovOffload) == 101);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, NumberOfNetQVmq) == 102);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, NumberOfVfAssigned) == 104);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PciErrorsCapId) == 105);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PciErrorsUncorrectableErrorStatus) == 109);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PciErrorsUncorrectableErrorMask) == 113);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PciErrorsCorrectableErrorStatus) == 117);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA, PciErrorsCorrectableErrorMask) == 121);
static_assert(offsetof(HP_OCB_LOW_PRIORITY_FUNC_DATA,
                       PciErrorsAdvancedErrorCapabilitiesAndControlRegister) == 125);

// The instance layout follows from the block sizes and the 8-byte alignment
// of the four top-level blocks.
constexpr UINT32 OcbAlign8(UINT32 offset) { return (offset + 7u) & ~7u; }
static_assert(OCB_INSTANCE_OFFSET_RBAF == sizeof(HP_OCB_OPTION_CARD_FIELDS));
static_assert(OCB_INSTANCE_OFFSET_BOOT_ETOC ==
              OCB_INSTANCE_OFFSET_RBAF + sizeof(HP_OCB_REGION_BASE_ADDRESS_HDR));
static_assert(OCB_INSTANCE_OFFSET_BOOT_DATA ==
              OcbAlign8(OCB_INSTANCE_OFFSET_BOOT_ETOC + sizeof(HP_OCB_BOOT_ETOC)));
static_assert(OCB_INSTANCE_OFFSET_LP_ETOC ==
              OcbAlign8(OCB_INSTANCE_OFFSET_BOOT_DATA + sizeof(HP_OCB_BOOT_DATA)));
static_assert(OCB_LP_ETOC_OFFSET_PORT == sizeof(HP_OCB_LOW_PRIORITY_DEVICE_ETOC));
static_assert(OCB_LP_ETOC_OFFSET_FUNC ==
              OCB_LP_ETOC_OFFSET_PORT + sizeof(HP_OCB_LOW_PRIORITY_PORT_ETOC));
static_assert(OCB_INSTANCE_OFFSET_LP_PORT_ETOC ==
              OCB_INSTANCE_OFFSET_LP_ETOC + OCB_LP_ETOC_OFFSET_PORT);
static_assert(OCB_INSTANCE_OFFSET_LP_FUNC_ETOC ==
              OCB_INSTANCE_OFFSET_LP_ETOC + OCB_LP_ETOC_OFFSET_FUNC);
static_assert(OCB_INSTANCE_OFFSET_LP_DATA ==
              OcbAlign8(OCB_INSTANCE_OFFSET_LP_FUNC_ETOC + sizeof(HP_OCB_LOW_PRIORITY_FUNC_ETOC)));
static_assert(OCB_INSTANCE_OFFSET_LP_PORT_DATA ==
              OCB_INSTANCE_OFFSET_LP_DATA + sizeof(HP_OCB_LOW_PRIORITY_DEVICE_DATA));
static_assert(OcbLpPortDataOffset(1) - OcbLpPortDataOffset(0) == sizeof(HP_OCB_LOW_PRIORITY_PORT_DATA));
static_assert(OcbLpFuncDataOffset(0, 1) - OcbLpFuncDataOffset(0, 0) ==
              sizeof(HP_OCB_LOW_PRIORITY_FUNC_DATA));
static_assert(OcbInstanceSpaceUsed(2, 2) == 1745);
static_assert(OcbLpPortDataOffset(3) == 1601 && OcbLpFuncDataOffset(4, 3) == 2102);

#endif
