// The management processor's reading of the two option-card regions.
//
// Everything here decodes raw bytes at fixed byte offsets, the way the
// management processor's firmware sees the regions. It deliberately shares no
// structure with the agent's own region headers: a field the agent places at
// a wrong offset shows up here as a wrong value or a reported problem.
//
// Nothing read is trusted: every length and count is bounded by the bytes
// actually read, and a region that cannot be read is reported, not guessed.
#ifndef ORVEK_HOSTSIM_REGION_DECODER_H
#define ORVEK_HOSTSIM_REGION_DECODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hostsim/invariant_report.h"

namespace hostsim {

// Reads `length` bytes of physical memory at `address` into `out`; false
// when any byte of the range is not readable.
using PhysRead = std::function<bool(uint64_t address, uint8_t *out, size_t length)>;

// Fixed geometry of the regions, as the firmware defines them.
namespace region {
constexpr size_t kHeaderSize = 64;
constexpr size_t kOcsdElementSize = 160;
constexpr size_t kOcsdSensorArrayOffset = 64;
constexpr size_t kOcsdSensorSize = 32;
constexpr size_t kSensorsPerCard = 3;
constexpr size_t kRbafOffset = 64;
constexpr size_t kRbafSize = 48;
constexpr size_t kDataAccessOffset = 16;
constexpr size_t kRegionUpdateStateOffset = kRbafOffset + 44;  // 108
// Where a correct agent puts its blocks, counted from the RBAF.
constexpr uint32_t kBootEtocFromRbaf = 48;
constexpr uint32_t kLowPriorityEtocFromRbaf = 424;
constexpr uint32_t kBootDataFromRbaf = 264;
constexpr uint32_t kLowPriorityDataFromRbaf = 1184;
constexpr size_t kBootDataSize = 159;
constexpr size_t kDeviceRecordSize = 11;
constexpr size_t kPortRecordSize = 114;
constexpr size_t kFuncRecordSize = 129;
// Slot indices carry 8 bits; the processor walks no further than that.
constexpr uint32_t kMaxCards = 256;
// An instance larger than this is not read whole (a hostile header).
constexpr uint32_t kMaxInstanceSize = 1u << 20;
}  // namespace region

// A range a region walk needed and could not read.
struct UnreadRange {
    std::string what;  // "OCSD header", "OCSD element 2", "OCBB header", "OCBB instance 1"
    uint64_t address = 0;
    uint64_t length = 0;
};

// One 32-byte OCSD sensor.
struct SensorView {
    enum class State { Empty, Present, Gone, Other };
    unsigned index = 0;
    uint32_t type = 0;
    uint32_t location = 0;
    uint32_t caution_threshold = 0;
    uint32_t max_continuous_threshold = 0;
    uint16_t config = 0;
    uint16_t status = 0;
    uint32_t reading = 0;
    uint32_t update_count = 0;
    uint32_t checksum = 0;
    State state = State::Empty;
    // The eight words plus the card's bus/device word sum to 0. Meaningless
    // for an empty sensor, which is reported false.
    bool checksum_ok = false;
};

struct OcsdCardView {
    unsigned slot = 0;
    uint64_t element_address = 0;
    uint16_t bus = 0;
    uint16_t device = 0;
    std::array<SensorView, region::kSensorsPerCard> sensors{};
};

struct OcsdView {
    bool present = false;  // header address known and header readable
    uint64_t header_address = 0;
    uint32_t version = 0;
    uint32_t buffer_size = 0;
    uint32_t max_option_count = 0;
    uint32_t element_size = 0;
    uint32_t buffer_start = 0;
    uint32_t request_interval = 0;
    uint32_t option_card_count = 0;
    std::vector<OcsdCardView> cards;
    std::vector<std::string> problems;
    std::vector<UnreadRange> unread;  // in walk order
};

// Region subcode header that opens every ETOC and data record.
struct SubcodeHeaderView {
    std::string signature;  // the four raw bytes
    uint8_t subcode = 0;
    uint8_t instance = 0;
    uint8_t reserved0 = 0;
    uint8_t reserved1 = 0;
};

struct EtocEntryView {
    std::array<uint8_t, 6> bytes{};
    bool has_text = false;
    uint8_t severity = 0;
    uint8_t visibility = 0;
    uint8_t storage = 0;
    uint8_t subcode = 0;
    bool index_flag = false;
    uint8_t index = 0;
    uint8_t event_id = 0;
    uint8_t data_type = 0;
    uint8_t size_lsb = 0;
    uint8_t size = 0;  // SizeEventDataRecordMsb: the item's size in bytes
    std::string description;  // 8 raw bytes, empty without text
};

struct EtocView {
    bool present = false;  // a signature and subcode were found where expected
    uint32_t offset = 0;   // instance offset
    SubcodeHeaderView header;
    std::vector<EtocEntryView> entries;
    bool terminated = false;
    uint32_t size = 0;  // bytes up to and including the terminator
    // Size of the data record the entries describe: 8 + the item sizes.
    uint32_t record_size() const;
};

struct RbafView {
    bool written = false;  // any byte non-zero
    uint32_t offset_boot_etoc = 0;
    uint32_t offset_high_priority_etoc = 0;
    uint32_t offset_cmd_cntrl_etoc = 0;
    uint32_t offset_low_priority_etoc = 0;
    uint32_t offset_boot_data = 0;
    uint32_t offset_high_priority_data = 0;
    uint32_t offset_cmd_cntrl_data = 0;
    uint32_t offset_low_priority_data = 0;
    uint8_t min_interval_boot_data = 0;
    uint8_t min_interval_high_priority_data = 0;
    uint8_t min_interval_cmd_cntrl_data = 0;
    uint8_t min_interval_low_priority_data = 0;
    uint8_t boot_etoc_flag = 0;
    uint8_t boot_data_flag = 0;
    uint8_t high_priority_etoc_flag = 0;
    uint8_t high_priority_data_flag = 0;
    uint8_t low_priority_etoc_flag = 0;
    uint8_t low_priority_data_flag = 0;
    uint8_t cmd_cntrl_etoc_flag = 0;
    uint8_t cmd_cntrl_data_flag = 0;
    uint8_t region_update_state = 0;
};

struct BootDataView {
    uint32_t offset = 0;  // in the instance
    SubcodeHeaderView header;
    std::string product_name;   // 40 raw bytes
    std::string serial_number;  // 10 raw bytes
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    uint16_t sub_vendor_id = 0;
    uint16_t sub_device_id = 0;
    std::string firmware_revision;  // 80 raw bytes
    uint16_t number_of_ports = 0;
    uint16_t function_per_port = 0;
    uint8_t sriov_capable = 0;
    uint16_t max_number_vf = 0;
    uint16_t max_number_vmq_per_port = 0;
    uint16_t max_number_vmq_per_pf = 0;
    uint16_t pcie_bus_number = 0;
};

struct DeviceRecordView {
    uint32_t offset = 0;  // in the instance
    SubcodeHeaderView header;
    uint8_t power_reset_state = 0;
    uint8_t pcie_bus_rx_utilization = 0;
    uint8_t pcie_bus_tx_utilization = 0;
};

struct PortRecordView {
    uint32_t offset = 0;  // in the instance
    SubcodeHeaderView header;
    uint8_t port_type = 0;
    uint8_t port_id = 0;
    uint32_t port_speed = 0;
    uint8_t port_wol = 0;
    uint8_t flow_control = 0;
    uint8_t flex10_mode_enabled = 0;
    uint32_t rx_discards = 0;
    uint32_t rx_errors = 0;
    uint64_t rx_unicast_packets = 0;
    uint64_t rx_multicast_packets = 0;
    uint64_t rx_broadcast_packets = 0;
    uint64_t tx_unicast_packets = 0;
    uint64_t tx_multicast_packets = 0;
    uint64_t tx_broadcast_packets = 0;
    uint32_t tx_errors = 0;
    uint32_t tx_discards = 0;
    uint64_t rx_frames = 0;
    uint64_t rx_bytes = 0;
    uint64_t tx_frames = 0;
    uint64_t tx_bytes = 0;
    uint8_t link_status = 0;
};

struct FuncRecordView {
    uint32_t offset = 0;  // in the instance
    SubcodeHeaderView header;
    uint8_t func_type = 0;
    uint8_t pcie_func_number = 0;
    std::string driver_version;  // 12 raw bytes
    // MAC fields as their 8 bytes in memory order (two zero bytes, then the
    // address from its first octet on).
    std::array<uint8_t, 8> mac_address{};
    std::array<uint8_t, 8> local_admin_address{};
    std::array<uint8_t, 8> additional_mac_address1{};
    std::array<uint8_t, 8> additional_mac_address2{};
    uint16_t mtu_size = 0;
    uint16_t feature_flags = 0;
    uint32_t lso_max_offload_size = 0;
    uint16_t lso_min_segment_count = 0;
    uint8_t promiscuous_mode = 0;
    uint16_t tx_descriptors_queue_size = 0;
    uint16_t rx_descriptors_queue_size = 0;
    uint64_t rx_frames = 0;
    uint64_t rx_bytes = 0;
    uint64_t tx_frames = 0;
    uint64_t tx_bytes = 0;
    uint8_t iov_offload = 0;
    uint16_t number_of_netq_vmq = 0;
    uint8_t number_of_vf_assigned = 0;
    uint32_t pci_errors_cap_id = 0;
    uint32_t pci_errors_uncorrectable_status = 0;
    uint32_t pci_errors_uncorrectable_mask = 0;
    uint32_t pci_errors_correctable_status = 0;
    uint32_t pci_errors_correctable_mask = 0;
    uint32_t pci_errors_advanced_cap_control = 0;
};

// Statistics the management processor keeps about the handshake of one card.
struct SemaphoreStats {
    uint32_t grants = 0;           // times it wrote 0 to DataAccess
    uint32_t releases = 0;         // times it saw the agent's 0xFFFFFFFF
    uint32_t updated_releases = 0; // releases with RegionUpdateState 6
    int64_t last_grant_ms = -1;    // host time, -1: never
    int64_t last_release_ms = -1;
    uint32_t writes_outside_window = 0;  // agent writes while not granted
    int64_t last_outside_write_ms = -1;  // the latest of them: host time
    uint32_t last_outside_write_offset = 0;  // and its first changed byte in the instance
    bool busy = false;             // kept busy by the scenario right now
};

// How often the agent wrote one kind of record: the number of releases whose
// window wrote at least one record of the kind (see ManagementProcessor).
struct RecordUpdates {
    uint32_t count = 0;
    int64_t last_ms = -1;  // host time of the latest such release, -1: never
};
struct RecordUpdateCounts {
    RecordUpdates boot, port, function, device;
};

struct OcbCardView {
    unsigned slot = 0;
    uint64_t base_address = 0;
    bool readable = false;
    // Option-card fields (server side).
    uint32_t version_number = 0;
    uint32_t slot_bus_dev_fun = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint32_t pci_class_sub_class = 0;
    uint32_t data_access = 0;
    uint32_t flags = 0;
    uint32_t memory_used = 0;
    RbafView rbaf;
    EtocView boot_etoc;
    EtocView device_etoc;
    EtocView port_etoc;
    EtocView func_etoc;
    std::optional<BootDataView> boot_data;
    std::optional<DeviceRecordView> device_record;
    std::vector<std::optional<PortRecordView>> port_records;  // per port ETOC instance
    std::vector<std::optional<FuncRecordView>> func_records;
    std::vector<std::string> problems;
    SemaphoreStats semaphore;  // filled by the management processor
    RecordUpdateCounts record_updates;  // likewise
};

struct OcbbView {
    bool present = false;
    uint64_t header_address = 0;
    uint32_t version = 0;
    uint32_t buffer_size = 0;
    uint32_t max_option_count = 0;
    uint32_t instance_size = 0;
    uint64_t buffer_address = 0;
    uint32_t option_card_count = 0;
    std::vector<OcbCardView> cards;
    std::vector<std::string> problems;
    std::vector<UnreadRange> unread;  // in walk order
};

// Per-sensor tracking across checks.
struct SensorTrack {
    uint32_t checks = 0;           // checks that saw this sensor non-empty
    uint32_t updates_seen = 0;     // increments of UpdateCount observed
    uint32_t checksum_failures = 0;
    uint32_t counter_regressions = 0;  // UpdateCount went down
    bool seen = false;
    uint32_t last_count = 0;
};

struct MpView {
    // False for regions decoded from a memory image alone: no host time, no
    // handshake statistics or record update counts, no sensor tracking.
    bool from_run = true;
    int64_t host_time_ms = 0;
    OcsdView ocsd;
    OcbbView ocbb;
    // Indexed like ocsd.cards, three per card.
    std::vector<std::array<SensorTrack, region::kSensorsPerCard>> sensor_tracks;
    // The host's invariants at the end of the run (none for a memory image).
    std::optional<InvariantReport> invariants;
};

// --- Pure decoders over bytes ---

// `bytes` must hold at least 32 bytes. `bus_device_word` is the word at
// offset 4 of the card's option-card fields.
SensorView decode_sensor(std::span<const uint8_t> bytes, unsigned index, uint32_t bus_device_word);
// Sum of the sensor's eight words and the bus/device word, modulo 2^32.
uint32_t sensor_checksum_sum(std::span<const uint8_t> bytes, uint32_t bus_device_word);

// Decodes one 160-byte OCSD element (option-card fields and sensors).
OcsdCardView decode_ocsd_element(std::span<const uint8_t> element, unsigned slot, uint64_t address);

// Decodes one OCBB instance held whole in `instance`.
OcbCardView decode_ocb_instance(std::span<const uint8_t> instance, unsigned slot, uint64_t base);

// --- Region walks over physical memory ---

OcsdView decode_ocsd(const PhysRead &read, uint64_t header_address);
OcbbView decode_ocbb(const PhysRead &read, uint64_t header_address);

// Both regions from their header addresses (0: that region is not looked
// for), as memory holds them: the one decoding behind the running
// management processor's view and the decode of a dump or memory image.
// The result has from_run false; the processor adds what only it knows.
MpView decode_regions(const PhysRead &read, uint64_t ocsd_header, uint64_t ocbb_header);

// Whether 64 bytes look like a region header the firmware wrote: not all
// zero, and its sixteen 32-bit words sum to 0.
bool region_header_checksum_ok(std::span<const uint8_t> header);

// Bytes of a fixed-width text field shown as printable ASCII: other bytes
// become '.', trailing blanks and NULs are dropped.
std::string printable_text(const std::string &raw);

const char *sensor_state_name(SensorView::State state);

}  // namespace hostsim

#endif
