/*
 * Turns an MpView, the decoded OCSD sensor cards and OCBB option-card records, into either ordered
 * JSON (mp_view_to_json) or a plain-text report (mp_view_table). Both walk the same view with
 * per-record helpers. An absent optional record becomes JSON null in the JSON and a "not written"
 * row in the table. The view's from_run flag controls the data only a running processor collects:
 * host time, semaphore handshake statistics and record update counts. Sensor tracking is paired
 * with an OCSD card by its index in view.sensor_tracks, and the table merges OCSD and OCBB entries
 * that share a bus and device into one block.
 */
#include "hostsim/mp_view_format.h"

#include <cstdio>
#include <map>
#include <utility>

namespace hostsim {

using json = nlohmann::ordered_json;

namespace {

// Gives an uppercase hex string with a 0x prefix, zero-padded to at least width digits; hex(0x1A,
// 4) gives "0x001A". 32 bytes hold the prefix, all 16 digits of a 64-bit value and the terminator.
std::string hex(uint64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

// Gives the common subcode header that each record and ETOC carries. Only the signature goes
// through printable_text; the other fields are emitted as plain numbers.
json header_json(const SubcodeHeaderView &h) {
    return {{"signature", printable_text(h.signature)},
            {"subcode", h.subcode},
            {"instance", h.instance},
            {"reserved0", h.reserved0},
            {"reserved1", h.reserved1}};
}

// track is null when no tracking exists for the card, so the four tracking keys are optional in
// the output, and consumers must not expect them on every sensor.
json sensor_json(const SensorView &s, const SensorTrack *track) {
    json j = {{"index", s.index},
              {"state", sensor_state_name(s.state)},
              {"type", s.type},
              {"location", s.location},
              {"reading", s.reading},
              {"caution_threshold", s.caution_threshold},
              {"max_continuous_threshold", s.max_continuous_threshold},
              {"config", s.config},
              {"status", s.status},
              {"update_count", s.update_count},
              {"checksum", hex(s.checksum, 8)},
              {"checksum_ok", s.checksum_ok}};
    // The tracking counters come after the decoded fields because ordered_json keeps insertion
    // order.
    if (track) {
        j["checks"] = track->checks;
        j["updates_seen"] = track->updates_seen;
        j["checksum_failures"] = track->checksum_failures;
        j["counter_regressions"] = track->counter_regressions;
    }
    return j;
}

// An absent ETOC yields JSON null rather than being dropped, so the key is still present in the
// card object with a null value.
json etoc_json(const EtocView &e) {
    if (!e.present) return nullptr;
    json entries = json::array();
    for (const auto &en : e.entries)
        entries.push_back({{"description", printable_text(en.description)},
                           {"event_id", en.event_id},
                           {"severity", en.severity},
                           {"data_type", en.data_type},
                           {"size", en.size},
                           {"subcode", en.subcode}});
    // record_size comes from the view's own method rather than from a stored field.
    return {{"offset", e.offset},
            {"header", header_json(e.header)},
            {"entries", entries},
            {"terminated", e.terminated},
            {"size", e.size},
            {"record_size", e.record_size()}};
}

// Stays null until the region base address header has been written. Its keys use the header's
// CamelCase field names, unlike the snake_case used in the rest of the output.
json rbaf_json(const RbafView &r) {
    if (!r.written) return nullptr;
    return {{"OffsetBootEtoc", r.offset_boot_etoc},
            {"OffsetHighPriorityEtoc", r.offset_high_priority_etoc},
            {"OffsetCmdCntrlEtoc", r.offset_cmd_cntrl_etoc},
            {"OffsetLowPriorityEtoc", r.offset_low_priority_etoc},
            {"OffsetBootData", r.offset_boot_data},
            {"OffsetHighPriorityData", r.offset_high_priority_data},
            {"OffsetCmdCntrlData", r.offset_cmd_cntrl_data},
            {"OffsetLowPriorityData", r.offset_low_priority_data},
            {"MinIntervalBootData", r.min_interval_boot_data},
            {"MinIntervalHighPriorityData", r.min_interval_high_priority_data},
            {"MinIntervalCmdCntrlData", r.min_interval_cmd_cntrl_data},
            {"MinIntervalLowPriorityData", r.min_interval_low_priority_data},
            {"BootEtocFlag", r.boot_etoc_flag},
            {"BootDataFlag", r.boot_data_flag},
            {"HighPriorityEtocFlag", r.high_priority_etoc_flag},
            {"HighPriorityDataFlag", r.high_priority_data_flag},
            {"LowPriorityEtocFlag", r.low_priority_etoc_flag},
            {"LowPriorityDataFlag", r.low_priority_data_flag},
            {"CmdCntrlEtocFlag", r.cmd_cntrl_etoc_flag},
            {"CmdCntrlDataFlag", r.cmd_cntrl_data_flag},
            {"RegionUpdateState", r.region_update_state}};
}

// The PCI vendor, device and subsystem IDs and max_number_vf are shown as 4-digit hex strings, not
// numbers.
json boot_json(const std::optional<BootDataView> &b) {
    if (!b) return nullptr;
    return {{"header", header_json(b->header)},
            {"product_name", printable_text(b->product_name)},
            {"serial_number", printable_text(b->serial_number)},
            {"vendor_id", hex(b->vendor_id, 4)},
            {"device_id", hex(b->device_id, 4)},
            {"sub_vendor_id", hex(b->sub_vendor_id, 4)},
            {"sub_device_id", hex(b->sub_device_id, 4)},
            {"firmware_revision", printable_text(b->firmware_revision)},
            {"number_of_ports", b->number_of_ports},
            {"function_per_port", b->function_per_port},
            {"sriov_capable", b->sriov_capable},
            {"max_number_vf", hex(b->max_number_vf, 4)},
            {"max_number_vmq_per_port", b->max_number_vmq_per_port},
            {"max_number_vmq_per_pf", b->max_number_vmq_per_pf},
            {"pcie_bus_number", b->pcie_bus_number}};
}

// Null when no device record has been decoded.
json device_json(const std::optional<DeviceRecordView> &d) {
    if (!d) return nullptr;
    return {{"header", header_json(d->header)},
            {"power_reset_state", d->power_reset_state},
            {"pcie_bus_rx_utilization", d->pcie_bus_rx_utilization},
            {"pcie_bus_tx_utilization", d->pcie_bus_tx_utilization}};
}

// Null for a port record that was not written, so each slot keeps its place in the card's
// port_records array.
json port_json(const std::optional<PortRecordView> &p) {
    if (!p) return nullptr;
    return {{"header", header_json(p->header)},
            {"port_type", p->port_type},
            {"port_id", p->port_id},
            {"port_speed", p->port_speed},
            {"port_wol", p->port_wol},
            {"flow_control", p->flow_control},
            {"flex10_mode_enabled", p->flex10_mode_enabled},
            {"rx_discards", p->rx_discards},
            {"rx_errors", p->rx_errors},
            {"rx_unicast_packets", p->rx_unicast_packets},
            {"rx_multicast_packets", p->rx_multicast_packets},
            {"rx_broadcast_packets", p->rx_broadcast_packets},
            {"tx_unicast_packets", p->tx_unicast_packets},
            {"tx_multicast_packets", p->tx_multicast_packets},
            {"tx_broadcast_packets", p->tx_broadcast_packets},
            {"tx_errors", p->tx_errors},
            {"tx_discards", p->tx_discards},
            {"rx_frames", p->rx_frames},
            {"rx_bytes", p->rx_bytes},
            {"tx_frames", p->tx_frames},
            {"tx_bytes", p->tx_bytes},
            {"link_status", p->link_status}};
}

// Null for an unwritten function record. MAC fields go through mac_field_text, so an all-zero
// address appears as "-".
json func_json(const std::optional<FuncRecordView> &f) {
    if (!f) return nullptr;
    // pci_errors is a fixed six-element array of 8-digit hex strings, and only position gives
    // meaning: cap id, uncorrectable status and mask, correctable status and mask, then advanced
    // cap control.
    return {{"header", header_json(f->header)},
            {"func_type", f->func_type},
            {"pcie_func_number", f->pcie_func_number},
            {"driver_version", printable_text(f->driver_version)},
            {"mac_address", mac_field_text(f->mac_address)},
            {"local_admin_address", mac_field_text(f->local_admin_address)},
            {"additional_mac_address1", mac_field_text(f->additional_mac_address1)},
            {"additional_mac_address2", mac_field_text(f->additional_mac_address2)},
            {"mtu_size", f->mtu_size},
            {"feature_flags", hex(f->feature_flags, 4)},
            {"lso_max_offload_size", f->lso_max_offload_size},
            {"lso_min_segment_count", f->lso_min_segment_count},
            {"promiscuous_mode", f->promiscuous_mode},
            {"tx_descriptors_queue_size", f->tx_descriptors_queue_size},
            {"rx_descriptors_queue_size", f->rx_descriptors_queue_size},
            {"rx_frames", f->rx_frames},
            {"rx_bytes", f->rx_bytes},
            {"tx_frames", f->tx_frames},
            {"tx_bytes", f->tx_bytes},
            {"iov_offload", f->iov_offload},
            {"number_of_netq_vmq", f->number_of_netq_vmq},
            {"number_of_vf_assigned", f->number_of_vf_assigned},
            {"pci_errors",
             {hex(f->pci_errors_cap_id, 8), hex(f->pci_errors_uncorrectable_status, 8),
              hex(f->pci_errors_uncorrectable_mask, 8), hex(f->pci_errors_correctable_status, 8),
              hex(f->pci_errors_correctable_mask, 8), hex(f->pci_errors_advanced_cap_control, 8)}}};
}

// Gives the grant/release handshake counters, including writes seen outside a granted window.
json semaphore_json(const SemaphoreStats &s) {
    return {{"grants", s.grants},
            {"releases", s.releases},
            {"updated_releases", s.updated_releases},
            {"last_grant_ms", s.last_grant_ms},
            {"last_release_ms", s.last_release_ms},
            {"writes_outside_window", s.writes_outside_window},
            {"last_outside_write_ms", s.last_outside_write_ms},
            {"last_outside_write_offset", s.last_outside_write_offset},
            {"busy", s.busy}};
}

// Each record kind becomes an object with count and last_ms, with the keys in the order boot,
// port, function, device.
json record_updates_json(const RecordUpdateCounts &u) {
    auto one = [](const RecordUpdates &r) { return json{{"count", r.count}, {"last_ms", r.last_ms}}; };
    return {{"boot", one(u.boot)}, {"port", one(u.port)}, {"function", one(u.function)}, {"device", one(u.device)}};
}

// The handshake's statistics only when a running processor kept them.
json ocb_card_json(const OcbCardView &c, bool from_run) {
    // Null entries from port_json and func_json stay in the arrays, so array index equals record
    // index.
    json ports = json::array();
    for (const auto &p : c.port_records) ports.push_back(port_json(p));
    json funcs = json::array();
    for (const auto &f : c.func_records) funcs.push_back(func_json(f));
    json j = {{"slot", c.slot},
              {"base_address", hex(c.base_address, 8)},
              {"readable", c.readable},
              {"bus", c.bus},
              {"device", c.device},
              {"slot_bus_dev_fun", hex(c.slot_bus_dev_fun, 8)},
              {"data_access", hex(c.data_access, 8)}};
    // When the view was decoded from memory, the semaphore and record_updates keys are left out
    // entirely rather than given zeros.
    if (from_run) {
        j["semaphore"] = semaphore_json(c.semaphore);
        j["record_updates"] = record_updates_json(c.record_updates);
    }
    // ordered_json keeps insertion order, so the card's structures follow in the order they are
    // added here: RBAF, the four ETOCs, the records, then problems.
    j["rbaf"] = rbaf_json(c.rbaf);
    j["boot_etoc"] = etoc_json(c.boot_etoc);
    j["device_etoc"] = etoc_json(c.device_etoc);
    j["port_etoc"] = etoc_json(c.port_etoc);
    j["func_etoc"] = etoc_json(c.func_etoc);
    j["boot_data"] = boot_json(c.boot_data);
    j["device_record"] = device_json(c.device_record);
    j["port_records"] = ports;
    j["func_records"] = funcs;
    j["problems"] = c.problems;
    return j;
}

// --- table ---

struct Lines {
    // Builds the report, one newline-terminated line per add call.
    std::string text;
    // With no arguments, fmt is appended as-is rather than used as a format, so a literal '%'
    // survives. With arguments, the line is formatted into 512 bytes, and anything longer is cut
    // off by snprintf.
    void add(const char *fmt, auto... args) {
        if constexpr (sizeof...(args) == 0) {
            text += fmt;
        } else {
            char buf[512];
            std::snprintf(buf, sizeof buf, fmt, args...);
            text += buf;
        }
        text += '\n';
    }
};

// Prints a header row, then one row per sensor. tracks is indexed by each sensor's own index,
// which must therefore be below kSensorsPerCard.
void sensor_rows(Lines &out, const OcsdCardView &card,
                 const std::array<SensorTrack, region::kSensorsPerCard> *tracks) {
    out.add("    %-6s %-7s %4s %4s %7s %10s %10s %6s %6s %7s %8s", "Sensor", "State", "Type", "Loc",
            "Reading", "Caution", "MaxCont", "Status", "Config", "Updates", "Checksum");
    for (const auto &s : card.sensors) {
        // An empty sensor gets a short row with only its index, and its reading and checksum
        // columns are skipped.
        if (s.state == SensorView::State::Empty) {
            out.add("    %-6u %s", s.index, "empty");
            continue;
        }
        std::string seen;
        // The tracking suffix is added only when the card has tracking data, and checksum failures
        // are mentioned only when the counter is non-zero.
        if (tracks) {
            const SensorTrack &t = (*tracks)[s.index];
            char buf[96];
            std::snprintf(buf, sizeof buf, "  (seen %u updates in %u checks%s)", t.updates_seen,
                          t.checks, t.checksum_failures ? ", checksum failures" : "");
            seen = buf;
        }
        out.add("    %-6u %-7s %4u %4u %7u %10u %10u 0x%04X %6u %7u %8s%s", s.index,
                sensor_state_name(s.state), s.type, s.location, s.reading, s.caution_threshold,
                s.max_continuous_threshold, s.status, s.config, s.update_count,
                s.checksum_ok ? "ok" : "BAD", seen.c_str());
    }
}

// Splits milliseconds into seconds and a 3-digit remainder; 12345 gives "12.345 s".
std::string seconds_text(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// A negative last_ms means no update was seen, and the suffix is then left out. For example,
// "boot" with count 3 and last_ms 2500 gives "boot 3 (last 2.500 s)".
std::string updates_text(const char *kind, const RecordUpdates &u) {
    std::string text = std::string(kind) + " " + std::to_string(u.count);
    if (u.last_ms >= 0) text += " (last " + seconds_text(u.last_ms) + ")";
    return text;
}

// Writes one OCBB card's block: a handshake line (with statistics only when from_run), RBAF and
// ETOC summaries, boot and device data, port and function tables, then problems.
void ocb_rows(Lines &out, const OcbCardView &c, bool from_run) {
    const SemaphoreStats &s = c.semaphore;
    // Without a run, the grant, release and update counters hold nothing observed, so only the
    // addresses are printed.
    if (!from_run) {
        // What the handshake saw is not in memory.
        out.add("    OCBB slot %u at %s: DataAccess %s", c.slot, hex(c.base_address, 8).c_str(),
                hex(c.data_access, 8).c_str());
    } else {
        out.add("    OCBB slot %u at %s: DataAccess %s, grants %u, releases %u (%u with data)%s",
                c.slot, hex(c.base_address, 8).c_str(), hex(c.data_access, 8).c_str(), s.grants,
                s.releases, s.updated_releases, s.busy ? ", kept busy" : "");
        // Only a non-zero count of writes outside a granted window reports the time and offset of
        // the latest one.
        if (s.writes_outside_window)
            out.add("    Agent writes outside a granted window: %u, the latest at %s changing offset %u",
                    s.writes_outside_window, seconds_text(s.last_outside_write_ms).c_str(),
                    s.last_outside_write_offset);
        else
            out.add("    Agent writes outside a granted window: none");
        const RecordUpdateCounts &u = c.record_updates;
        out.add("    Updates at releases: %s, %s, %s, %s", updates_text("boot", u.boot).c_str(),
                updates_text("port", u.port).c_str(), updates_text("function", u.function).c_str(),
                updates_text("device", u.device).c_str());
    }
    // Before the RBAF is written, this single line stands in for all the "not written" lines
    // below.
    if (!c.rbaf.written) {
        out.add("    Nothing published yet (no region base address header)");
    } else {
        out.add("    RBAF: RegionUpdateState %u, low-priority interval %u s", c.rbaf.region_update_state,
                c.rbaf.min_interval_low_priority_data);
        // Each ETOC shows its entry count, or "-" when absent. Port and function ETOCs add "x
        // instance" from their header. The c_str pointers come from temporaries that live until
        // the whole add call ends.
        out.add("    ETOCs: boot %s, device %s, port %s, function %s",
                c.boot_etoc.present ? std::to_string(c.boot_etoc.entries.size()).c_str() : "-",
                c.device_etoc.present ? std::to_string(c.device_etoc.entries.size()).c_str() : "-",
                c.port_etoc.present ? (std::to_string(c.port_etoc.entries.size()) + " x " +
                                       std::to_string(c.port_etoc.header.instance)).c_str()
                                    : "-",
                c.func_etoc.present ? (std::to_string(c.func_etoc.entries.size()) + " x " +
                                       std::to_string(c.func_etoc.header.instance)).c_str()
                                    : "-");
    }
    if (c.boot_data) {
        const BootDataView &b = *c.boot_data;
        out.add("    Product:  %s", printable_text(b.product_name).c_str());
        out.add("    Serial:   %s", printable_text(b.serial_number).c_str());
        // Here the IDs are printed as bare lowercase hex, without the 0x prefix used in the JSON.
        out.add("    PCI IDs:  %04x:%04x subsystem %04x:%04x", b.vendor_id, b.device_id,
                b.sub_vendor_id, b.sub_device_id);
        out.add("    Firmware: %s", printable_text(b.firmware_revision).c_str());
        out.add("    Capabilities: ports %u, functions per port %u, SR-IOV %u, max VF 0x%04X, "
                "VMQ per port %u, per PF %u, bus 0x%02X",
                b.number_of_ports, b.function_per_port, b.sriov_capable, b.max_number_vf,
                b.max_number_vmq_per_port, b.max_number_vmq_per_pf, b.pcie_bus_number);
    } else if (c.rbaf.written) {
        out.add("    Boot data: not written");
    }
    if (c.device_record)
        out.add("    Device: power/reset state %u, PCIe utilisation rx %u tx %u",
                c.device_record->power_reset_state, c.device_record->pcie_bus_rx_utilization,
                c.device_record->pcie_bus_tx_utilization);
    else if (c.rbaf.written)
        out.add("    Device: not written");
    // Each written port takes two lines, the counter row and then a packet-breakdown line. The
    // table is skipped entirely when the card has no port slots.
    if (!c.port_records.empty()) {
        out.add("    %-4s %5s %4s %3s %4s %10s %12s %10s %12s %6s %6s %6s %6s", "Port", "Speed",
                "Link", "WoL", "Flow", "RxFrames", "RxBytes", "TxFrames", "TxBytes", "RxErr",
                "TxErr", "RxDrop", "TxDrop");
        for (size_t i = 0; i < c.port_records.size(); ++i) {
            const auto &p = c.port_records[i];
            // An unwritten slot shows its position in port_records, while written rows show the
            // port_id from the record itself.
            if (!p) {
                out.add("    %-4zu not written", i);
                continue;
            }
            out.add("    %-4u %5u %4u %3u %4u %10llu %12llu %10llu %12llu %6u %6u %6u %6u",
                    p->port_id, p->port_speed, p->link_status, p->port_wol, p->flow_control,
                    static_cast<unsigned long long>(p->rx_frames),
                    static_cast<unsigned long long>(p->rx_bytes),
                    static_cast<unsigned long long>(p->tx_frames),
                    static_cast<unsigned long long>(p->tx_bytes), p->rx_errors, p->tx_errors,
                    p->rx_discards, p->tx_discards);
            out.add("         packets rx/tx: unicast %llu/%llu, multicast %llu/%llu, broadcast "
                    "%llu/%llu; type %u, flex10 %u",
                    static_cast<unsigned long long>(p->rx_unicast_packets),
                    static_cast<unsigned long long>(p->tx_unicast_packets),
                    static_cast<unsigned long long>(p->rx_multicast_packets),
                    static_cast<unsigned long long>(p->tx_multicast_packets),
                    static_cast<unsigned long long>(p->rx_broadcast_packets),
                    static_cast<unsigned long long>(p->tx_broadcast_packets), p->port_type,
                    p->flex10_mode_enabled);
        }
    }
    // Each written function takes three lines. The AER status column shows the uncorrectable and
    // correctable status as an 8-digit hex pair joined by '/'.
    if (!c.func_records.empty()) {
        out.add("    %-4s %-12s %-17s %-17s %5s %6s %4s %5s %5s %10s %10s %-10s", "Func", "Driver",
                "MAC", "Admin MAC", "MTU", "Flags", "Prom", "TxQ", "RxQ", "RxFrames", "TxFrames",
                "AER status");
        for (size_t i = 0; i < c.func_records.size(); ++i) {
            const auto &f = c.func_records[i];
            // As with ports, an unwritten function is labelled by its slot position, not by a PCIe
            // function number.
            if (!f) {
                out.add("    %-4zu not written", i);
                continue;
            }
            out.add("    %-4u %-12s %-17s %-17s %5u 0x%04X %4u %5u %5u %10llu %10llu %08X/%08X",
                    f->pcie_func_number, printable_text(f->driver_version).c_str(),
                    mac_field_text(f->mac_address).c_str(),
                    mac_field_text(f->local_admin_address).c_str(), f->mtu_size, f->feature_flags,
                    f->promiscuous_mode, f->tx_descriptors_queue_size,
                    f->rx_descriptors_queue_size, static_cast<unsigned long long>(f->rx_frames),
                    static_cast<unsigned long long>(f->tx_frames),
                    f->pci_errors_uncorrectable_status, f->pci_errors_correctable_status);
            out.add("         additional MACs %s %s; bytes rx %llu tx %llu; LSO max %u min %u",
                    mac_field_text(f->additional_mac_address1).c_str(),
                    mac_field_text(f->additional_mac_address2).c_str(),
                    static_cast<unsigned long long>(f->rx_bytes),
                    static_cast<unsigned long long>(f->tx_bytes), f->lso_max_offload_size,
                    f->lso_min_segment_count);
            out.add("         type %u, IOV %u, NetQ/VMQ %u, VFs %u; AER cap 0x%08X, masks "
                    "0x%08X/0x%08X, control 0x%08X",
                    f->func_type, f->iov_offload, f->number_of_netq_vmq, f->number_of_vf_assigned,
                    f->pci_errors_cap_id, f->pci_errors_uncorrectable_mask,
                    f->pci_errors_correctable_mask, f->pci_errors_advanced_cap_control);
        }
    }
    // Card problems always come last, after every table.
    for (const auto &p : c.problems) out.add("    PROBLEM: %s", p.c_str());
}

}  // namespace

// Eight all-zero bytes give "-". If the first two bytes are zero, they are skipped and a six-byte
// MAC is shown, so {0,0,aa,bb,cc,dd,ee,ff} gives "aa:bb:cc:dd:ee:ff". Otherwise all eight bytes
// are printed. Hex digits are lowercase.
std::string mac_field_text(const std::array<uint8_t, 8> &b) {
    bool zero = true;
    for (uint8_t v : b) zero = zero && v == 0;
    if (zero) return "-";
    // This check is made only after the all-zero test, so first is 2 only for a non-zero address
    // whose leading pair is zero.
    size_t first = (b[0] == 0 && b[1] == 0) ? 2 : 0;
    std::string out;
    for (size_t i = first; i < b.size(); ++i) {
        char part[4];
        // part needs 4 bytes, enough for ":xx" and its terminator.
        std::snprintf(part, sizeof part, i == first ? "%02x" : ":%02x", b[i]);
        out += part;
    }
    return out;
}

json mp_view_to_json(const MpView &view) {
    json ocsd_cards = json::array();
    for (size_t i = 0; i < view.ocsd.cards.size(); ++i) {
        const auto &c = view.ocsd.cards[i];
        // Tracking is matched to OCSD cards by position, so a card without a matching entry simply
        // gets no tracking keys.
        const auto *tracks = i < view.sensor_tracks.size() ? &view.sensor_tracks[i] : nullptr;
        json sensors = json::array();
        for (const auto &s : c.sensors) sensors.push_back(sensor_json(s, tracks ? &(*tracks)[s.index] : nullptr));
        ocsd_cards.push_back({{"slot", c.slot},
                              {"bus", c.bus},
                              {"device", c.device},
                              {"element_address", hex(c.element_address, 8)},
                              {"sensors", sensors}});
    }
    json ocb_cards = json::array();
    for (const auto &c : view.ocbb.cards) ocb_cards.push_back(ocb_card_json(c, view.from_run));
    // host_time_ms is inserted before update merges in the ocsd and ocbb objects, so in the
    // ordered output it comes first when present.
    json j;
    if (view.from_run) j["host_time_ms"] = view.host_time_ms;
    j.update(json{{"ocsd",
             {{"present", view.ocsd.present},
              {"header_address", hex(view.ocsd.header_address, 8)},
              {"request_interval", view.ocsd.request_interval},
              {"option_card_count", view.ocsd.option_card_count},
              {"buffer_start", hex(view.ocsd.buffer_start, 8)},
              {"cards", ocsd_cards},
              {"problems", view.ocsd.problems}}},
            {"ocbb",
             {{"present", view.ocbb.present},
              {"header_address", hex(view.ocbb.header_address, 8)},
              {"instance_size", view.ocbb.instance_size},
              {"buffer_address", hex(view.ocbb.buffer_address, 8)},
              {"option_card_count", view.ocbb.option_card_count},
              {"cards", ocb_cards},
              {"problems", view.ocbb.problems}}}});
    // The invariants key appears only when the view carries invariant results. Each rule is listed
    // by its key with its violation count and examples, followed by lost write-back pages and
    // bytes.
    if (view.invariants) {
        json rules = json::array();
        for (const auto &r : view.invariants->results)
            rules.push_back({{"rule", invariant_key(r.rule)}, {"violations", r.violations}, {"examples", r.examples}});
        j["invariants"] = {{"ok", view.invariants->ok()},
                           {"rules", rules},
                           {"lost_writebacks",
                            {{"pages", view.invariants->lost_writeback_pages},
                             {"bytes", view.invariants->lost_writebacks}}}};
    }
    return j;
}

// Prints a global header and the OCSD and OCBB region summaries with their problems. It then
// prints one block per physical card, keyed by bus and device, and finally the invariant report.
std::string mp_view_table(const MpView &view) {
    Lines out;
    // A decoded-only view has no host time, so the header says that instead of printing a zero
    // time.
    if (view.from_run)
        out.add("Management processor view at host time %lld.%03lld s",
                static_cast<long long>(view.host_time_ms / 1000),
                static_cast<long long>(view.host_time_ms % 1000));
    else
        out.add("Management processor view decoded from memory (host time, handshake and update "
                "counts not known)");
    if (view.ocsd.present)
        out.add("OCSD at %s: RequestInterval %u s, %u option cards",
                hex(view.ocsd.header_address, 8).c_str(), view.ocsd.request_interval,
                view.ocsd.option_card_count);
    else
        out.add("OCSD: none");
    for (const auto &p : view.ocsd.problems) out.add("  PROBLEM: %s", p.c_str());
    if (view.ocbb.present)
        out.add("OCBB at %s: instance size %u, %u option cards",
                hex(view.ocbb.header_address, 8).c_str(), view.ocbb.instance_size,
                view.ocbb.option_card_count);
    else
        out.add("OCBB: none");
    for (const auto &p : view.ocbb.problems) out.add("  PROBLEM: %s", p.c_str());

    // One block per physical card, in the order the regions list them.
    std::vector<std::pair<unsigned, unsigned>> order;
    // The map pairs each card key with its OCSD and OCBB indexes, where -1 means that region did
    // not list the card. order keeps the first-seen sequence, since the map alone would sort by
    // key.
    std::map<std::pair<unsigned, unsigned>, std::pair<int, int>> slots;  // ocsd index, ocbb index
    // Returns a reference to the index pair and creates it as (-1, -1) on first sight. References
    // to std::map elements stay valid across later insertions.
    auto note = [&](unsigned bus, unsigned dev) -> std::pair<int, int> & {
        auto key = std::make_pair(bus, dev);
        auto it = slots.find(key);
        if (it == slots.end()) {
            order.push_back(key);
            it = slots.emplace(key, std::make_pair(-1, -1)).first;
        }
        return it->second;
    };
    // OCSD cards are noted first, so blocks follow OCSD order and cards listed only by OCBB come
    // after them. If two cards in one region share a bus and device, the later index overwrites
    // the earlier and only that one is printed.
    for (size_t i = 0; i < view.ocsd.cards.size(); ++i)
        note(view.ocsd.cards[i].bus, view.ocsd.cards[i].device).first = static_cast<int>(i);
    for (size_t i = 0; i < view.ocbb.cards.size(); ++i)
        note(view.ocbb.cards[i].bus, view.ocbb.cards[i].device).second = static_cast<int>(i);

    for (const auto &key : order) {
        // Every key in order was inserted by note, so operator[] never adds an entry here.
        const auto [si, bi] = slots[key];
        out.text += '\n';
        out.add("Card bus 0x%02X device 0x%02X", key.first, key.second);
        if (si >= 0) {
            const auto &card = view.ocsd.cards[si];
            // si is also the index into sensor_tracks, the same position-based pairing the JSON
            // uses.
            const auto *tracks =
                static_cast<size_t>(si) < view.sensor_tracks.size() ? &view.sensor_tracks[si] : nullptr;
            out.add("    OCSD slot %u", card.slot);
            sensor_rows(out, card, tracks);
        }
        if (bi >= 0) ocb_rows(out, view.ocbb.cards[bi], view.from_run);
    }
    // ok() decides the summary word, and text() supplies the detailed lines, which are appended
    // verbatim.
    if (view.invariants) {
        out.text += '\n';
        out.add("Invariants: %s", view.invariants->ok() ? "all hold" : "BROKEN");
        out.text += view.invariants->text();
    }
    return out.text;
}

}  // namespace hostsim
