/*
 * Decodes the management processor's view of the two option-card regions from raw bytes read at
 * fixed little-endian offsets. decode_regions reads each region through a PhysRead callback.
 * decode_ocsd reads a 64-byte header and then 160-byte elements, each holding three 32-byte
 * sensors. decode_ocbb reads a header and then whole instances, which decode_ocb_instance turns
 * into option-card fields, an RBAF, ETOCs and data records, where later steps take their offsets
 * and strides from earlier ones. Inconsistencies are collected as text in each view's problems,
 * and ranges that could not be read go into unread.
 */
#include "hostsim/region_decoder.h"

#include <cstdio>

namespace hostsim {

namespace {

// Little-endian field accessors; callers check the bounds first.
uint8_t u8(std::span<const uint8_t> b, size_t off) { return b[off]; }
// Little-endian: bytes 0x34, 0x12 at off give 0x1234.
uint16_t u16(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
uint32_t u32(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
uint64_t u64(std::span<const uint8_t> b, size_t off) {
    // Built from two 32-bit halves, the low word at off and the high word at off + 4.
    return static_cast<uint64_t>(u32(b, off)) | (static_cast<uint64_t>(u32(b, off + 4)) << 32);
}
// Keeps every byte, NULs included, and adds no terminator; printable_text cleans the result up for
// display.
std::string raw_text(std::span<const uint8_t> b, size_t off, size_t len) {
    return std::string(reinterpret_cast<const char *>(b.data() + off), len);
}
std::array<uint8_t, 8> bytes8(std::span<const uint8_t> b, size_t off) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = b[off + i];
    return out;
}

// Checking off first and then comparing len with the bytes left avoids computing off + len, which
// could overflow. Example: size 100, off 96, len 8 gives 8 <= 4, which is false.
bool fits(std::span<const uint8_t> b, uint64_t off, uint64_t len) {
    return off <= b.size() && len <= b.size() - off;
}

// An empty span counts as all zero.
bool all_zero(std::span<const uint8_t> b) {
    for (uint8_t v : b)
        if (v != 0) return false;
    return true;
}

// snprintf cuts the result to 255 characters plus the NUL.
std::string format(const char *fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Eight bytes: a four-byte signature, then subcode, instance and two reserved bytes. The caller
// must make sure all eight lie inside b.
SubcodeHeaderView decode_subcode_header(std::span<const uint8_t> b, size_t off) {
    SubcodeHeaderView h;
    h.signature = raw_text(b, off, 4);
    h.subcode = u8(b, off + 4);
    h.instance = u8(b, off + 5);
    h.reserved0 = u8(b, off + 6);
    h.reserved1 = u8(b, off + 7);
    return h;
}

// The four kinds of block the agent describes, with what the firmware
// expects of each.
struct BlockKind {
    const char *name;
    const char *signature;
    uint8_t subcode;
    // The fixed size the decoder for this kind reads. It is compared with the size the ETOC
    // describes.
    uint32_t record_size;
};
constexpr BlockKind kBoot{"boot", "BTCD", 1, region::kBootDataSize};
constexpr BlockKind kDevice{"device", "LOPD", 3, region::kDeviceRecordSize};
constexpr BlockKind kPort{"port", "LOPD", 4, region::kPortRecordSize};
constexpr BlockKind kFunc{"function", "LOPD", 5, region::kFuncRecordSize};

// The signature is compared as four raw bytes, so a header holding NULs does not match.
bool header_is(const SubcodeHeaderView &h, const BlockKind &kind) {
    return h.signature == kind.signature && h.subcode == kind.subcode;
}

// The six bytes are bit-packed. Byte 1 holds visibility in bits 7-6, storage in bit 5 and subcode
// in bits 4-1. For example, byte 1 = 0x0A gives subcode (0x0A >> 1) & 0x0F = 5, with visibility
// and storage both 0.
EtocEntryView decode_entry(std::span<const uint8_t> b, size_t off) {
    EtocEntryView e;
    for (size_t i = 0; i < 6; ++i) e.bytes[i] = b[off + i];
    e.has_text = (e.bytes[0] & 0x80) != 0;
    e.severity = e.bytes[0] & 0x0F;
    e.visibility = static_cast<uint8_t>(e.bytes[1] >> 6);
    e.storage = (e.bytes[1] >> 5) & 1;
    e.subcode = (e.bytes[1] >> 1) & 0x0F;
    e.index_flag = (e.bytes[2] & 0x80) != 0;
    e.index = e.bytes[2] & 0x7F;
    e.event_id = e.bytes[3];
    e.data_type = static_cast<uint8_t>(e.bytes[4] >> 4);
    e.size_lsb = e.bytes[4] & 0x0F;
    e.size = e.bytes[5];
    return e;
}

// An ETOC: header, entries (14 bytes with a description, 6 without) and a
// terminator of six zero bytes. The walk stops at the instance's end.
EtocView decode_etoc(std::span<const uint8_t> inst, uint64_t off, const BlockKind &kind,
                     std::vector<std::string> &problems) {
    EtocView etoc;
    etoc.offset = static_cast<uint32_t>(off);
    // off is the RBAF base plus a 32-bit offset the agent wrote, so a value far out of range ends
    // up here rather than being read.
    if (!fits(inst, off, 8)) {
        problems.push_back(format("%s ETOC at offset %llu lies outside the instance", kind.name,
                                  static_cast<unsigned long long>(off)));
        return etoc;
    }
    etoc.header = decode_subcode_header(inst, off);
    // An all-zero header means nothing was written yet and is not reported. Either way present
    // stays false.
    if (!header_is(etoc.header, kind)) {
        if (!all_zero(inst.subspan(off, 8)))
            problems.push_back(format("%s ETOC at offset %llu has a foreign header", kind.name,
                                      static_cast<unsigned long long>(off)));
        return etoc;
    }
    etoc.present = true;
    uint64_t pos = off + 8;
    // No ETOC has more entries than fit in the instance; the cap only keeps
    // a corrupt one from running on.
    while (etoc.entries.size() < 256) {
        // An entry cut off by the instance's end stops the walk with terminated still false, and
        // that is reported below.
        if (!fits(inst, pos, 6)) break;
        if (all_zero(inst.subspan(pos, 6))) {
            etoc.terminated = true;
            pos += 6;
            break;
        }
        EtocEntryView e = decode_entry(inst, pos);
        // 14 is the 6 entry bytes plus an 8-byte description.
        uint64_t len = e.has_text ? 14 : 6;
        // A text entry whose description would cross the instance's end is dropped rather than
        // kept half-read.
        if (!fits(inst, pos, len)) break;
        if (e.has_text) e.description = raw_text(inst, pos + 6, 8);
        // An entry with the wrong subcode is reported but still kept and counted.
        if (e.subcode != kind.subcode)
            problems.push_back(format("%s ETOC entry %zu names subcode %u", kind.name,
                                      etoc.entries.size(), e.subcode));
        etoc.entries.push_back(std::move(e));
        pos += len;
    }
    // Counts the header, the entries and the terminator when one was found. Example: 8 + 6 + 14 +
    // 6 = 34 for one plain entry, one text entry and the terminator. The caller adds this to find
    // the next ETOC.
    etoc.size = static_cast<uint32_t>(pos - off);
    // The described record size is only checked once the entry list is known to be complete.
    if (!etoc.terminated)
        problems.push_back(format("%s ETOC has no terminator inside the instance", kind.name));
    else if (etoc.record_size() != kind.record_size)
        problems.push_back(format("%s ETOC describes a record of %u bytes, expected %u", kind.name,
                                  etoc.record_size(), kind.record_size));
    return etoc;
}

// b must hold the 48 RBAF bytes. written is true if any of them is non-zero.
RbafView decode_rbaf(std::span<const uint8_t> b) {
    RbafView r;
    r.written = !all_zero(b);
    r.offset_boot_etoc = u32(b, 0);
    r.offset_high_priority_etoc = u32(b, 4);
    r.offset_cmd_cntrl_etoc = u32(b, 8);
    r.offset_low_priority_etoc = u32(b, 12);
    r.offset_boot_data = u32(b, 16);
    r.offset_high_priority_data = u32(b, 20);
    r.offset_cmd_cntrl_data = u32(b, 24);
    r.offset_low_priority_data = u32(b, 28);
    r.min_interval_boot_data = u8(b, 32);
    r.min_interval_high_priority_data = u8(b, 33);
    r.min_interval_cmd_cntrl_data = u8(b, 34);
    r.min_interval_low_priority_data = u8(b, 35);
    r.boot_etoc_flag = u8(b, 36);
    r.boot_data_flag = u8(b, 37);
    r.high_priority_etoc_flag = u8(b, 38);
    r.high_priority_data_flag = u8(b, 39);
    r.low_priority_etoc_flag = u8(b, 40);
    r.low_priority_data_flag = u8(b, 41);
    r.cmd_cntrl_etoc_flag = u8(b, 42);
    r.cmd_cntrl_data_flag = u8(b, 43);
    r.region_update_state = u8(b, 44);
    return r;
}

// b must hold 159 bytes: the last field is a u16 at 157, which ends at byte 158. The 16-bit fields
// from 151 on are not aligned.
BootDataView decode_boot_data(std::span<const uint8_t> b) {
    BootDataView d;
    d.header = decode_subcode_header(b, 0);
    d.product_name = raw_text(b, 8, 40);
    d.serial_number = raw_text(b, 48, 10);
    d.vendor_id = u16(b, 58);
    d.device_id = u16(b, 60);
    d.sub_vendor_id = u16(b, 62);
    d.sub_device_id = u16(b, 64);
    d.firmware_revision = raw_text(b, 66, 80);
    d.number_of_ports = u16(b, 146);
    d.function_per_port = u16(b, 148);
    d.sriov_capable = u8(b, 150);
    d.max_number_vf = u16(b, 151);
    d.max_number_vmq_per_port = u16(b, 153);
    d.max_number_vmq_per_pf = u16(b, 155);
    d.pcie_bus_number = u16(b, 157);
    return d;
}

// Eleven bytes: the subcode header plus single bytes at 8, 9 and 10.
DeviceRecordView decode_device_record(std::span<const uint8_t> b) {
    DeviceRecordView d;
    d.header = decode_subcode_header(b, 0);
    d.power_reset_state = u8(b, 8);
    d.pcie_bus_rx_utilization = u8(b, 9);
    d.pcie_bus_tx_utilization = u8(b, 10);
    return d;
}

// 114 bytes: link_status at 113 is the last byte.
PortRecordView decode_port_record(std::span<const uint8_t> b) {
    PortRecordView p;
    p.header = decode_subcode_header(b, 0);
    p.port_type = u8(b, 8);
    p.port_id = u8(b, 9);
    p.port_speed = u32(b, 10);
    p.port_wol = u8(b, 14);
    p.flow_control = u8(b, 15);
    p.flex10_mode_enabled = u8(b, 16);
    p.rx_discards = u32(b, 17);
    p.rx_errors = u32(b, 21);
    p.rx_unicast_packets = u64(b, 25);
    p.rx_multicast_packets = u64(b, 33);
    p.rx_broadcast_packets = u64(b, 41);
    p.tx_unicast_packets = u64(b, 49);
    p.tx_multicast_packets = u64(b, 57);
    p.tx_broadcast_packets = u64(b, 65);
    p.tx_errors = u32(b, 73);
    p.tx_discards = u32(b, 77);
    p.rx_frames = u64(b, 81);
    p.rx_bytes = u64(b, 89);
    p.tx_frames = u64(b, 97);
    p.tx_bytes = u64(b, 105);
    p.link_status = u8(b, 113);
    return p;
}

// 129 bytes: the last u32 at 125 ends at byte 128.
FuncRecordView decode_func_record(std::span<const uint8_t> b) {
    FuncRecordView f;
    f.header = decode_subcode_header(b, 0);
    f.func_type = u8(b, 8);
    f.pcie_func_number = u8(b, 9);
    f.driver_version = raw_text(b, 10, 12);
    f.mac_address = bytes8(b, 22);
    f.local_admin_address = bytes8(b, 30);
    f.additional_mac_address1 = bytes8(b, 38);
    f.additional_mac_address2 = bytes8(b, 46);
    f.mtu_size = u16(b, 54);
    f.feature_flags = u16(b, 56);
    f.lso_max_offload_size = u32(b, 58);
    f.lso_min_segment_count = u16(b, 62);
    f.promiscuous_mode = u8(b, 64);
    f.tx_descriptors_queue_size = u16(b, 65);
    f.rx_descriptors_queue_size = u16(b, 67);
    f.rx_frames = u64(b, 69);
    f.rx_bytes = u64(b, 77);
    f.tx_frames = u64(b, 85);
    f.tx_bytes = u64(b, 93);
    f.iov_offload = u8(b, 101);
    f.number_of_netq_vmq = u16(b, 102);
    f.number_of_vf_assigned = u8(b, 104);
    f.pci_errors_cap_id = u32(b, 105);
    f.pci_errors_uncorrectable_status = u32(b, 109);
    f.pci_errors_uncorrectable_mask = u32(b, 113);
    f.pci_errors_correctable_status = u32(b, 117);
    f.pci_errors_correctable_mask = u32(b, 121);
    f.pci_errors_advanced_cap_control = u32(b, 125);
    return f;
}

// One data record at `off`: absent when its header does not carry the
// block's signature and subcode (not written yet), a problem when it does
// but lies past the instance or names another instance.
template <typename View>
std::optional<View> decode_record(std::span<const uint8_t> inst, uint64_t off, uint32_t size,
                                  const BlockKind &kind, unsigned instance,
                                  View (*decode)(std::span<const uint8_t>),
                                  std::vector<std::string> &problems) {
    // A header that does not fit is treated as absent and not reported.
    if (!fits(inst, off, 8)) return std::nullopt;
    SubcodeHeaderView h = decode_subcode_header(inst, off);
    if (!header_is(h, kind)) {
        if (!all_zero(inst.subspan(off, 8)))
            problems.push_back(format("%s record %u at offset %llu has a foreign header",
                                      kind.name, instance, static_cast<unsigned long long>(off)));
        return std::nullopt;
    }
    // Only the full record size is checked against the instance here, after the header matched.
    if (!fits(inst, off, size)) {
        problems.push_back(format("%s record %u at offset %llu runs past the instance", kind.name,
                                  instance, static_cast<unsigned long long>(off)));
        return std::nullopt;
    }
    // A wrong instance number is reported, but the record is still decoded.
    if (h.instance != instance)
        problems.push_back(format("%s record %u carries instance number %u", kind.name, instance,
                                  h.instance));
    // The decoder gets a span that starts at the record, so its offsets are record-relative. The
    // stored offset is relative to the instance.
    View view = decode(inst.subspan(off, size));
    view.offset = static_cast<uint32_t>(off);
    return view;
}

// Size of the records a block's ETOC announces; the fixed size when the
// ETOC is absent or describes fewer bytes than the layout decodes.
uint32_t record_stride(const EtocView &etoc, const BlockKind &kind) {
    // Example for ports: item sizes summing to 110 give 118 >= 114, so the stride is 118. If they
    // sum to 100, that gives 108 < 114, so the stride is 114.
    if (etoc.present && etoc.terminated && etoc.record_size() >= kind.record_size)
        return etoc.record_size();
    return kind.record_size;
}

// Only these five RBAF fields are compared with the layout constants. The high-priority and
// command/control fields are not checked.
void check_rbaf(const RbafView &r, std::vector<std::string> &problems) {
    struct Expect {
        const char *name;
        uint32_t actual;
        uint32_t expected;
    };
    const Expect expected[] = {
        {"OffsetBootEtoc", r.offset_boot_etoc, region::kBootEtocFromRbaf},
        {"OffsetLowPriorityEtoc", r.offset_low_priority_etoc, region::kLowPriorityEtocFromRbaf},
        {"OffsetBootData", r.offset_boot_data, region::kBootDataFromRbaf},
        {"OffsetLowPriorityData", r.offset_low_priority_data, region::kLowPriorityDataFromRbaf},
        {"MinIntervalLowPriorityData", r.min_interval_low_priority_data, 60},
    };
    // Each mismatch gives one problem. The 8-bit interval is widened to 32 bits for the
    // comparison.
    for (const auto &e : expected)
        if (e.actual != e.expected)
            problems.push_back(format("RBAF %s is %u, expected %u", e.name, e.actual, e.expected));
}

// Decodes the records of the low-priority data block; the number of port
// and function records comes from their ETOCs.
void decode_low_priority_data(std::span<const uint8_t> inst, uint64_t off, OcbCardView &card) {
    // There is one device record, expected to carry instance 0, at the start of the block.
    card.device_record = decode_record(inst, off, region::kDeviceRecordSize, kDevice, 0,
                                       decode_device_record, card.problems);
    // pos moves past the device record even when that record was absent, so the port records keep
    // their place.
    uint64_t pos = off + record_stride(card.device_etoc, kDevice);
    if (card.port_etoc.present) {
        uint32_t stride = record_stride(card.port_etoc, kPort);
        // The number of port records is the port ETOC header's instance byte (0-255). Record p is
        // expected to carry instance p, and the function records follow directly after the last
        // port record.
        for (unsigned p = 0; p < card.port_etoc.header.instance; ++p, pos += stride)
            card.port_records.push_back(decode_record(inst, pos, region::kPortRecordSize, kPort,
                                                      p, decode_port_record, card.problems));
    }
    // When the port ETOC is absent, the function records start right after the device record.
    if (card.func_etoc.present) {
        uint32_t stride = record_stride(card.func_etoc, kFunc);
        for (unsigned f = 0; f < card.func_etoc.header.instance; ++f, pos += stride)
            card.func_records.push_back(decode_record(inst, pos, region::kFuncRecordSize, kFunc,
                                                      f, decode_func_record, card.problems));
    }
}

}  // namespace

// Example: three entries of size 1 give 8 + 3 = 11, which is kDeviceRecordSize.
uint32_t EtocView::record_size() const {
    uint32_t total = 8;
    for (const auto &e : entries) total += e.size;
    return total;
}

// Adds the eight 32-bit words of the 32-byte sensor to the bus/device word, wrapping modulo 2^32.
// bytes must hold at least 32 bytes.
uint32_t sensor_checksum_sum(std::span<const uint8_t> bytes, uint32_t bus_device_word) {
    uint32_t sum = bus_device_word;
    for (size_t off = 0; off < region::kOcsdSensorSize; off += 4) sum += u32(bytes, off);
    return sum;
}

SensorView decode_sensor(std::span<const uint8_t> b, unsigned index, uint32_t bus_device_word) {
    SensorView s;
    s.index = index;
    s.type = u32(b, 0);
    s.location = u32(b, 4);
    s.caution_threshold = u32(b, 8);
    s.max_continuous_threshold = u32(b, 12);
    s.config = u16(b, 16);
    s.status = u16(b, 18);
    s.reading = u32(b, 20);
    s.update_count = u32(b, 24);
    s.checksum = u32(b, 28);
    // The all-zero test comes first, so a zeroed sensor is Empty whatever its status field holds.
    if (all_zero(b.subspan(0, region::kOcsdSensorSize)))
        s.state = SensorView::State::Empty;
    else if (s.status == 11)
        s.state = SensorView::State::Present;
    else if (s.status == 8)
        s.state = SensorView::State::Gone;
    else
        s.state = SensorView::State::Other;
    // Empty is excluded explicitly because an all-zero sensor with a zero bus/device word would
    // sum to 0.
    s.checksum_ok = s.state != SensorView::State::Empty &&
                    sensor_checksum_sum(b, bus_device_word) == 0;
    return s;
}

OcsdCardView decode_ocsd_element(std::span<const uint8_t> e, unsigned slot, uint64_t address) {
    OcsdCardView card;
    card.slot = slot;
    card.element_address = address;
    // A short element yields a card with only slot and address set, and its sensors stay at their
    // defaults.
    if (!fits(e, 0, region::kOcsdElementSize)) return card;
    // bus and device are the two halves of the same four bytes that form bus_device below.
    card.bus = u16(e, 4);
    card.device = u16(e, 6);
    // The checksum covers the card's bus/device word as the firmware laid it.
    uint32_t bus_device = u32(e, 4);
    // Sensor k starts at 64 + 32k: 64, 96 and 128, and the last ends at 160, the element size.
    for (unsigned k = 0; k < region::kSensorsPerCard; ++k)
        card.sensors[k] = decode_sensor(
            e.subspan(region::kOcsdSensorArrayOffset + region::kOcsdSensorSize * k,
                      region::kOcsdSensorSize),
            k, bus_device);
    return card;
}

OcbCardView decode_ocb_instance(std::span<const uint8_t> inst, unsigned slot, uint64_t base) {
    OcbCardView card;
    card.slot = slot;
    card.base_address = base;
    // The 64 option-card bytes are needed before anything else. readable stays false when they are
    // missing.
    if (!fits(inst, 0, region::kRbafOffset)) {
        card.problems.push_back("instance smaller than its option-card fields");
        return card;
    }
    card.readable = true;
    card.version_number = u32(inst, 0);
    card.slot_bus_dev_fun = u32(inst, 4);
    // bus and device are bytes 5 and 6, which lie inside the slot_bus_dev_fun word.
    card.bus = u8(inst, 5);
    card.device = u8(inst, 6);
    card.pci_class_sub_class = u32(inst, 8);
    card.data_access = u32(inst, region::kDataAccessOffset);
    card.flags = u32(inst, 20);
    card.memory_used = u32(inst, 24);
    // The RBAF occupies bytes 64-111.
    if (!fits(inst, region::kRbafOffset, region::kRbafSize)) {
        card.problems.push_back("instance too small for a region base address header");
        return card;
    }
    card.rbaf = decode_rbaf(inst.subspan(region::kRbafOffset, region::kRbafSize));
    // The RBAF is the processor's only map of the instance: without it
    // nothing else has been published.
    if (!card.rbaf.written) return card;
    check_rbaf(card.rbaf, card.problems);

    // RBAF offsets count from the RBAF itself. For a correct agent the boot ETOC is at 64 + 48 =
    // 112.
    const uint64_t rbaf = region::kRbafOffset;
    // A 32-bit offset added to a 64-bit base cannot wrap, and decode_etoc bounds it.
    card.boot_etoc = decode_etoc(inst, rbaf + card.rbaf.offset_boot_etoc, kBoot, card.problems);
    uint64_t lp = rbaf + card.rbaf.offset_low_priority_etoc;
    card.device_etoc = decode_etoc(inst, lp, kDevice, card.problems);
    // The low-priority ETOCs are chained: the port ETOC starts at the device ETOC's end, and the
    // function ETOC at the port ETOC's end. A missing or unterminated link leaves the later ones
    // not present, and their records are then skipped.
    if (card.device_etoc.present && card.device_etoc.terminated) {
        lp += card.device_etoc.size;
        card.port_etoc = decode_etoc(inst, lp, kPort, card.problems);
        if (card.port_etoc.present && card.port_etoc.terminated) {
            lp += card.port_etoc.size;
            card.func_etoc = decode_etoc(inst, lp, kFunc, card.problems);
        }
    }
    // Boot data is always read at its fixed 159 bytes, whatever the boot ETOC describes.
    card.boot_data = decode_record(inst, rbaf + card.rbaf.offset_boot_data,
                                   static_cast<uint32_t>(region::kBootDataSize), kBoot, 0,
                                   decode_boot_data, card.problems);
    // Reserved bytes are checked only for boot data, not for the other records.
    if (card.boot_data && (card.boot_data->header.reserved0 != 0 ||
                           card.boot_data->header.reserved1 != 0))
        card.problems.push_back("boot data header reserved bytes are not 0");
    // Must come after the ETOC decoding, because strides and record counts come from the ETOCs.
    decode_low_priority_data(inst, rbaf + card.rbaf.offset_low_priority_data, card);
    return card;
}

OcsdView decode_ocsd(const PhysRead &read, uint64_t header_address) {
    OcsdView v;
    v.header_address = header_address;
    // An address of 0 means the region is not looked for: present stays false and no problem is
    // reported.
    if (header_address == 0) return v;
    std::array<uint8_t, region::kHeaderSize> hdr{};
    if (!read(header_address, hdr.data(), hdr.size())) {
        v.problems.push_back("OCSD header unreadable");
        v.unread.push_back({"OCSD header", header_address, hdr.size()});
        return v;
    }
    v.present = true;
    std::span<const uint8_t> h(hdr);
    // Header words not listed here are not decoded.
    v.version = u32(h, 0);
    v.buffer_size = u32(h, 4);
    v.max_option_count = u32(h, 8);
    v.element_size = u32(h, 12);
    v.buffer_start = u32(h, 16);
    v.request_interval = u32(h, 32);
    v.option_card_count = u32(h, 56);
    uint32_t count = v.option_card_count;
    // Caps the walk at kMaxCards elements, however large the count in the header.
    if (count > region::kMaxCards) {
        v.problems.push_back(format("OCSD OptionCardCount %u: only the first %u elements walked",
                                    count, region::kMaxCards));
        count = region::kMaxCards;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint8_t, region::kOcsdElementSize> el{};
        // The stride is the fixed 160-byte element size, not the header's element_size. Example:
        // buffer_start 0x1000, i = 2 gives 0x1000 + 320.
        uint64_t addr = static_cast<uint64_t>(v.buffer_start) + uint64_t{region::kOcsdElementSize} * i;
        if (!read(addr, el.data(), el.size())) {
            v.problems.push_back(format("OCSD element %u unreadable", i));
            v.unread.push_back({format("OCSD element %u", i), addr, el.size()});
            // An unreadable element adds no card, so cards can be shorter than count. Each card's
            // slot keeps its element index.
            continue;
        }
        v.cards.push_back(decode_ocsd_element(el, i, addr));
    }
    return v;
}

OcbbView decode_ocbb(const PhysRead &read, uint64_t header_address) {
    OcbbView v;
    v.header_address = header_address;
    if (header_address == 0) return v;
    std::array<uint8_t, region::kHeaderSize> hdr{};
    if (!read(header_address, hdr.data(), hdr.size())) {
        v.problems.push_back("OCBB header unreadable");
        v.unread.push_back({"OCBB header", header_address, hdr.size()});
        return v;
    }
    v.present = true;
    std::span<const uint8_t> h(hdr);
    v.version = u32(h, 0);
    v.buffer_size = u32(h, 4);
    v.max_option_count = u32(h, 8);
    v.instance_size = u32(h, 12);
    v.buffer_address = u64(h, 16);
    v.option_card_count = u32(h, 56);
    uint32_t count = v.option_card_count;
    if (count > region::kMaxCards) {
        v.problems.push_back(format("OCBB OptionCardCount %u: only the first %u instances walked",
                                    count, region::kMaxCards));
        count = region::kMaxCards;
    }
    // Only the read length is clamped. The stride between instances below still uses the header's
    // unclamped instance_size.
    uint32_t size = v.instance_size;
    if (size > region::kMaxInstanceSize) {
        v.problems.push_back(format("OCBB SharedMemoryInstanceSize %u: only the first %u bytes "
                                    "of each instance read",
                                    size, region::kMaxInstanceSize));
        size = region::kMaxInstanceSize;
    }
    // One buffer is reused for every instance. Its size matches the clamped instance size.
    std::vector<uint8_t> buf(size);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t base = v.buffer_address + uint64_t{v.instance_size} * i;
        // Detects a 64-bit wrap. Example: buffer_address 0xFFFFFFFFFFFFF000 with instance_size
        // 0x2000 and i = 1 wraps to 0x1000, which is below the start, so the walk stops.
        if (base < v.buffer_address) {
            v.problems.push_back(format("OCBB instance %u lies past the end of memory", i));
            break;
        }
        // With instance size 0 nothing is read, and decode_ocb_instance reports the empty instance
        // as too small.
        if (!buf.empty() && !read(base, buf.data(), buf.size())) {
            v.problems.push_back(format("OCBB instance %u unreadable", i));
            v.unread.push_back({format("OCBB instance %u", i), base, buf.size()});
            // Unlike OCSD, an unreadable instance still gets a card with readable false, so cards
            // stays indexed by slot.
            OcbCardView card;
            card.slot = i;
            card.base_address = base;
            v.cards.push_back(std::move(card));
            continue;
        }
        v.cards.push_back(decode_ocb_instance(buf, i, base));
    }
    return v;
}

MpView decode_regions(const PhysRead &read, uint64_t ocsd_header, uint64_t ocbb_header) {
    MpView v;
    // Marks the result as decoded from memory alone. MpView holds host time, handshake statistics
    // and tracking fields that this function does not fill.
    v.from_run = false;
    v.ocsd = decode_ocsd(read, ocsd_header);
    v.ocbb = decode_ocbb(read, ocbb_header);
    return v;
}

bool region_header_checksum_ok(std::span<const uint8_t> header) {
    // All-zero is rejected because it would trivially sum to 0.
    if (header.size() != region::kHeaderSize || all_zero(header)) return false;
    uint32_t sum = 0;
    for (size_t off = 0; off < region::kHeaderSize; off += 4) sum += u32(header, off);
    return sum == 0;
}

// NULs are kept as NUL at first so that trailing NULs and spaces can be stripped together.
// Interior NULs then become '.'. Example: "AB\0 \0" gives "AB", and "A\0B" gives "A.B".
std::string printable_text(const std::string &raw) {
    std::string out;
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u < 0x7F ? c : (u == 0 ? '\0' : '.'));
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
    for (char &c : out)
        if (c == '\0') c = '.';
    return out;
}

const char *sensor_state_name(SensorView::State state) {
    switch (state) {
        case SensorView::State::Empty: return "empty";
        case SensorView::State::Present: return "present";
        case SensorView::State::Gone: return "gone";
        case SensorView::State::Other: return "other";
    }
    // Reached only for a value outside the four enumerators.
    return "other";
}

}  // namespace hostsim
