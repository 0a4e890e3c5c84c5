/*
 * Simulates the management processor that watches how the agent uses two regions in host physical
 * memory: per-card OCBB instances, each guarded by a 32-bit access word, and OCSD elements holding
 * sensor arrays. The constructor derives the slots and element addresses from the host's region
 * layout. start() seeds the sensor counters, installs the memory watches, a memory-change listener
 * and an optional access hook, and schedules busy windows, the first grant and the periodic poll
 * on host time. A slot cycles Waiting, Granted, Pausing (after poll sees a release) and back to
 * Waiting, and busy windows revoke or defer grants. Instance writes are compared with a shadow
 * copy to flag writes made outside an open window and to note which records a window touched,
 * which are counted at release.
 */
#include "hostsim/management_processor.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace hostsim {

namespace {

constexpr int64_t kNsPerMs = 1000000;
// Bytes of an instance kept for comparison; real instances are a few KiB, and
// a hostile header must not make the processor hold gigabytes.
constexpr uint32_t kMaxShadow = 64u * 1024;

// Truncates toward zero; negative seconds give negative nanoseconds.
int64_t seconds_to_ns(double s) { return static_cast<int64_t>(s * static_cast<double>(kNsPerSecond)); }

// Sorts by start, then folds each range into the last kept one when it overlaps or touches it. For
// example (0,4),(8,12),(2,6) sorts to (0,4),(2,6),(8,12) and becomes (0,6),(8,12). An empty vector
// stays empty.
void merge_ranges(std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
    std::sort(ranges.begin(), ranges.end());
    size_t out = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first <= ranges[out].second)
            ranges[out].second = std::max(ranges[out].second, ranges[i].second);
        else
            ranges[++out] = ranges[i];
    }
    ranges.resize(ranges.empty() ? 0 : out + 1);
}

}  // namespace

const char *mp_event_name(MpEvent::Kind kind) {
    switch (kind) {
        case MpEvent::Kind::Grant: return "grant";
        case MpEvent::Kind::Release: return "release";
        case MpEvent::Kind::Busy: return "busy";
        case MpEvent::Kind::Idle: return "idle";
        case MpEvent::Kind::Revoke: return "revoke";
        case MpEvent::Kind::OutsideWrite: return "outside-write";
        case MpEvent::Kind::BadAccessWord: return "bad-access-word";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

ManagementProcessor::ManagementProcessor(Host &host) : ManagementProcessor(host, host.scenario().mp) {}

// Instances are laid out back to back from ocbb_buffer with a stride of the instance size, and the
// count is capped at kMaxCards. The first instance that cannot be served ends the list, so no
// later instance gets a slot either.
ManagementProcessor::ManagementProcessor(Host &host, const MpSettings &settings)
    : host_(host), settings_(settings) {
    const RegionLayout &layout = host_.layout();
    const uint64_t limit = host_.scenario().memory_limit;
    if (layout.ocbb_present) {
        instance_size_ = layout.ocbb_instance_size;
        uint32_t count = std::min(layout.ocbb_count, region::kMaxCards);
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t base = layout.ocbb_buffer + uint64_t{instance_size_} * i;
            // An instance whose access word lies past memory is not served.
            if (base < layout.ocbb_buffer || base >= limit || limit - base < region::kDataAccessOffset + 4)
                break;
            Slot slot;
            slot.base = base;
            // The watch covers the access word even when the header declares an instance smaller
            // than it.
            slot.watched = std::max<uint32_t>(instance_size_, region::kDataAccessOffset + 4);
            // The shadow is cut to what the processor keeps and to what memory holds. Because of
            // the check above, it always covers the access word that on_instance_write reads from
            // it.
            slot.shadow.resize(static_cast<size_t>(std::min<uint64_t>({slot.watched, kMaxShadow, limit - base})));
            slots_.push_back(slot);
        }
    }
    if (layout.ocsd_present) {
        uint32_t count = std::min(layout.ocsd_count, region::kMaxCards);
        for (uint32_t i = 0; i < count; ++i)
            ocsd_elements_.push_back(layout.ocsd_array + uint64_t{region::kOcsdElementSize} * i);
        tracks_.resize(ocsd_elements_.size());
    }
}

// Callbacks that captured alive_ see false from here on and return without touching this object.
ManagementProcessor::~ManagementProcessor() { alive_->store(false); }

uint64_t ManagementProcessor::data_access_address(const Slot &slot) const {
    return slot.base + region::kDataAccessOffset;
}

uint32_t ManagementProcessor::read_data_access(const Slot &slot) const {
    uint8_t b[4] = {};
    // Unreadable memory reads as held by the processor, which is neither granted nor released, so
    // poll leaves such a slot alone.
    if (!host_.mem_read(data_access_address(slot), b, sizeof b)) return kAccessHeldByProcessor;
    // Little-endian, as write_word stores it.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

static void write_word(Host &host, uint64_t address, uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    host.mem_write(address, b, sizeof b);
}

void ManagementProcessor::refresh_shadow(Slot &slot) {
    if (!host_.mem_read(slot.base, slot.shadow.data(), slot.shadow.size()))
        std::fill(slot.shadow.begin(), slot.shadow.end(), 0);
}

bool ManagementProcessor::in_sensor_array(uint64_t address) const {
    if (ocsd_elements_.empty() || address < ocsd_elements_.front()) return false;
    const uint64_t off = address - ocsd_elements_.front();
    if (off / region::kOcsdElementSize >= ocsd_elements_.size()) return false;
    const uint64_t in_element = off % region::kOcsdElementSize;
    return in_element >= region::kOcsdSensorArrayOffset &&
           in_element < region::kOcsdSensorArrayOffset + region::kOcsdSensorSize * region::kSensorsPerCard;
}

void ManagementProcessor::record(unsigned slot, MpEvent::Kind kind, uint32_t value) {
    events_.push_back(MpEvent{host_.now_ns(), slot, kind, value});
}

void ManagementProcessor::start() {
    // Runs at most once, and does nothing when the settings disable the processor.
    if (started_ || !settings_.enabled) return;
    started_ = true;
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());

    // Counters left in the region by an earlier run are the starting point.
    for (unsigned i = 0; i < ocsd_elements_.size(); ++i) {
        OcsdCardView card = read_ocsd_card(i);
        for (const auto &s : card.sensors) {
            if (s.state == SensorView::State::Empty) continue;
            // Seeding from the current counters means the first write counts only the updates made
            // after this point.
            tracks_[i][s.index].seen = true;
            tracks_[i][s.index].last_count = s.update_count;
        }
        host_.watch_memory(ocsd_elements_[i] + region::kOcsdSensorArrayOffset,
                           region::kOcsdSensorSize * region::kSensorsPerCard,
                           [this, i, alive = alive_](uint64_t, size_t) {
                               if (alive->load()) on_sensor_write(i);
                           });
    }
    for (unsigned i = 0; i < slots_.size(); ++i) {
        // The shadow is filled before the watch is installed, so the first write is compared with
        // memory as it is now.
        refresh_shadow(slots_[i]);
        host_.watch_memory(slots_[i].base, slots_[i].watched,
                           [this, i, alive = alive_](uint64_t address, size_t length) {
                               if (alive->load()) on_instance_write(i, address, length);
                           });
    }
    // Memory changed by anyone but the agent (scenario events) is simply the
    // new state; product writes have been judged by their watches by now.
    host_.add_listener([this, alive = alive_](const HostChange &change) {
        if (change.kind != HostChange::Kind::Memory || !alive->load()) return;
        for (Slot &slot : slots_) refresh_shadow(slot);
        refresh_owned();
    });
    watch_owned();
    if (schedule_.mode != MpSchedule::Mode::Off)
        host_.set_access_hook([this, alive = alive_](const AccessPoint &point) {
            if (alive->load()) on_access(point);
        });

    // An instance the firmware left at 0 is open from boot.
    for (unsigned i = 0; i < slots_.size(); ++i) {
        // The slot is counted and recorded as granted without any write of its own.
        if (read_data_access(slots_[i]) != kAccessGranted) continue;
        slots_[i].state = SlotState::Granted;
        slots_[i].stats.grants++;
        slots_[i].stats.last_grant_ms = host_.now_ns() / kNsPerMs;
        record(i, MpEvent::Kind::Grant);
    }

    // Busy windows first: a window that opens with the first grant wins.
    // What is due now happens now, before the product runs.
    const int64_t now = host_.now_ns();
    // Runs what is due at once, so a setting at or before the current time takes effect before
    // anything is scheduled.
    auto at = [this, now](int64_t when, std::function<void()> fn) {
        if (when <= now)
            fn();
        else
            host_.schedule(when, std::move(fn));
    };
    for (const MpBusy &b : settings_.busy) {
        const int slot = b.slot;
        at(seconds_to_ns(b.from_s), [this, slot] { set_busy(slot, true); });
        // A negative duration leaves the slot busy for the rest of the run.
        if (b.for_s >= 0)
            at(seconds_to_ns(b.from_s + b.for_s), [this, slot] { set_busy(slot, false); });
    }
    // first_grant_s is never earlier than now. Polls start poll_ms after it, with poll_ms of 0 or
    // less treated as 1 ms.
    const int64_t first = std::max(now, seconds_to_ns(settings_.first_grant_s));
    at(first, [this] {
        for (unsigned i = 0; i < slots_.size(); ++i)
            if (slots_[i].state == SlotState::Waiting) try_grant(i);
    });
    schedule_poll(first + std::max<int64_t>(settings_.poll_ms, 1) * kNsPerMs);
}

void ManagementProcessor::schedule_poll(int64_t at_ns) {
    host_.schedule(at_ns, [this] { poll(); });
}

void ManagementProcessor::grant(unsigned index) {
    Slot &slot = slots_[index];
    // The write is followed by a shadow refresh so the shadow matches memory, and later writes are
    // judged against the granted word.
    write_word(host_, data_access_address(slot), kAccessGranted);
    refresh_shadow(slot);
    slot.window_writes.clear();  // a window revoked before its release counts nothing
    slot.state = SlotState::Granted;
    slot.stats.grants++;
    slot.stats.last_grant_ms = host_.now_ns() / kNsPerMs;
    record(index, MpEvent::Kind::Grant);
}

void ManagementProcessor::try_grant(unsigned index) {
    Slot &slot = slots_[index];
    // A busy slot is not granted now; set_busy(…, false) grants it when the busy window ends.
    if (slot.busy) {
        slot.grant_pending = true;
        return;
    }
    grant(index);
}

// Only granted slots are checked. A slot stays open while its word still reads granted, and poll
// reschedules itself every time.
void ManagementProcessor::poll() {
    for (unsigned i = 0; i < slots_.size(); ++i) {
        Slot &slot = slots_[i];
        if (slot.state != SlotState::Granted) continue;
        const uint32_t word = read_data_access(slot);
        if (word == kAccessGranted) continue;
        if (word != kAccessReleased) {
            // Neither granted nor released: the agent wrote something else.
            if (events_.empty() || events_.back().kind != MpEvent::Kind::BadAccessWord ||
                events_.back().slot != i || events_.back().value != word)
                record(i, MpEvent::Kind::BadAccessWord, word);
            continue;
        }
        uint8_t state = 0;
        host_.mem_read(slot.base + region::kRegionUpdateStateOffset, &state, 1);
        slot.stats.releases++;
        if (state == 6) slot.stats.updated_releases++;
        slot.stats.last_release_ms = host_.now_ns() / kNsPerMs;
        // The decode reads at most kMaxInstanceSize bytes, and an unreadable instance keeps the
        // previous last_release.
        std::vector<uint8_t> inst(std::min(instance_size_, region::kMaxInstanceSize));
        if (!inst.empty() && host_.mem_read(slot.base, inst.data(), inst.size())) {
            slot.last_release = decode_ocb_instance(inst, i, slot.base);
            // Must run before window_writes is cleared below, since the record counts come from
            // those ranges.
            count_record_updates(slot, *slot.last_release);
        }
        slot.window_writes.clear();
        record(i, MpEvent::Kind::Release, state);
        slot.state = SlotState::Pausing;
        // After grant_pause_ms the slot waits and is offered again. The offer is dropped if
        // something moved the slot out of Pausing in the meantime.
        host_.schedule(host_.now_ns() + int64_t{settings_.grant_pause_ms} * kNsPerMs, [this, i] {
            if (slots_[i].state != SlotState::Pausing) return;
            slots_[i].state = SlotState::Waiting;
            try_grant(i);
        });
    }
    schedule_poll(host_.now_ns() + std::max<int64_t>(settings_.poll_ms, 1) * kNsPerMs);
}

void ManagementProcessor::set_busy(int which, bool busy) {
    for (unsigned i = 0; i < slots_.size(); ++i) {
        // A negative value selects every slot.
        if (which >= 0 && static_cast<unsigned>(which) != i) continue;
        Slot &slot = slots_[i];
        if (slot.busy == busy) continue;
        slot.busy = busy;
        slot.stats.busy = busy;
        record(i, busy ? MpEvent::Kind::Busy : MpEvent::Kind::Idle);
        if (busy) {
            // Revoking moves the slot to Waiting with grant_pending set, so it is granted again
            // once the busy window ends.
            if (slot.state == SlotState::Granted) {
                // A release not yet seen is handled by the next poll.
                if (read_data_access(slot) != kAccessGranted) continue;
                slot.state = SlotState::Waiting;
                slot.grant_pending = true;
                record(i, MpEvent::Kind::Revoke);
            }
            // Also covers slots that were Waiting or Pausing, so none of them reads as granted
            // while busy.
            write_word(host_, data_access_address(slot), kAccessHeldByProcessor);
            refresh_shadow(slot);
        } else if (slot.grant_pending) {
            slot.grant_pending = false;
            grant(i);
        }
    }
}

void ManagementProcessor::on_instance_write(unsigned index, uint64_t address, size_t length) {
    Slot &slot = slots_[index];
    const uint64_t begin = std::max(address, slot.base);
    // Clamping the length to ~address keeps address + length from wrapping. For example, an
    // address 16 below 2^64 with a length of 32 is cut to 15 bytes.
    const uint64_t end = std::min(address + std::min<uint64_t>(length, ~address), slot.base + slot.watched);
    if (begin >= end) return;
    // The window as it stood before this write: the write that releases
    // access is still inside it.
    const bool open = (static_cast<uint32_t>(slot.shadow[region::kDataAccessOffset]) |
                       static_cast<uint32_t>(slot.shadow[region::kDataAccessOffset + 1]) << 8 |
                       static_cast<uint32_t>(slot.shadow[region::kDataAccessOffset + 2]) << 16 |
                       static_cast<uint32_t>(slot.shadow[region::kDataAccessOffset + 3]) << 24) == kAccessGranted;
    const uint64_t word = data_access_address(slot);
    // The access word is the agent's to write at any time, and sensor arrays
    // are written whenever readings change.
    auto needs_window = [&](uint64_t a) { return (a < word || a >= word + 4) && !in_sensor_array(a); };

    // A write of whole pages puts back what it does not mean to change.
    const bool whole_pages = address % kPageSize == 0 && length > 0 && length % kPageSize == 0;
    auto written = [&](uint64_t from, uint64_t to) {
        // Offsets are kept relative to the instance base. A range that continues the previous one
        // extends it instead of adding a new entry.
        if (!open) return;
        auto &w = slot.window_writes;
        if (!w.empty() && w.back().second == from - slot.base) {
            w.back().second = to - slot.base;
            return;
        }
        w.emplace_back(from - slot.base, to - slot.base);
        // A window an agent keeps open a long time must not grow without
        // bound: merged, the ranges are never more than the instance.
        if (w.size() > 1024) merge_ranges(w);
    };
    if (!whole_pages) written(begin, end);

    std::optional<uint64_t> first;  // first changed byte that needs a window
    const uint64_t known_end = std::min(end, slot.base + slot.shadow.size());
    if (begin < known_end) {
        std::vector<uint8_t> now(static_cast<size_t>(known_end - begin));
        // If the read fails, neither the shadow nor first changes for the kept part.
        if (host_.mem_read(begin, now.data(), now.size())) {
            uint8_t *before = slot.shadow.data() + (begin - slot.base);
            for (size_t k = 0; k < now.size(); ++k) {
                if (now[k] == before[k]) continue;
                if (!first && needs_window(begin + k)) first = begin + k;
                if (whole_pages) written(begin + k, begin + k + 1);
                before[k] = now[k];
            }
        }
    }
    // Past what the processor keeps, every byte written counts as changed.
    const uint64_t unknown = std::max(begin, known_end);
    if (whole_pages && unknown < end) written(unknown, end);
    for (uint64_t a = unknown; a < end && !first; ++a)
        if (needs_window(a)) first = a;

    // An outside write is recorded only when the window was closed before this write and some
    // changed byte lies outside the access word and the sensor arrays. Its offset is that first
    // byte; for example, a change at base+0x10 records 0x10.
    if (open || !first) return;
    slot.stats.writes_outside_window++;
    slot.stats.last_outside_write_ms = host_.now_ns() / kNsPerMs;
    slot.stats.last_outside_write_offset = static_cast<uint32_t>(*first - slot.base);
    record(index, MpEvent::Kind::OutsideWrite, static_cast<uint32_t>(*first - slot.base));
}

// Each record kind is counted at most once per release. It counts when any window range [from,to)
// overlaps that record's bytes [offset, offset+size); for example, a write [8,12) does not touch a
// record that starts at 12.
void ManagementProcessor::count_record_updates(Slot &slot, const OcbCardView &decoded) {
    auto touched = [&slot](uint64_t offset, uint64_t size) {
        for (const auto &[from, to] : slot.window_writes)
            if (from < offset + size && offset < to) return true;
        return false;
    };
    auto any_touched = [&touched](const auto &records, uint64_t size) {
        for (const auto &r : records)
            if (r && touched(r->offset, size)) return true;
        return false;
    };
    const int64_t now_ms = host_.now_ns() / kNsPerMs;
    auto count = [now_ms](RecordUpdates &u, bool written) {
        if (!written) return;
        u.count++;
        u.last_ms = now_ms;
    };
    count(slot.updates.boot, decoded.boot_data && touched(decoded.boot_data->offset, region::kBootDataSize));
    count(slot.updates.device,
          decoded.device_record && touched(decoded.device_record->offset, region::kDeviceRecordSize));
    count(slot.updates.port, any_touched(decoded.port_records, region::kPortRecordSize));
    count(slot.updates.function, any_touched(decoded.func_records, region::kFuncRecordSize));
}

OcsdCardView ManagementProcessor::read_ocsd_card(unsigned index) const {
    std::array<uint8_t, region::kOcsdElementSize> el{};
    // An unreadable element yields a view carrying only its slot and address.
    if (!host_.mem_read(ocsd_elements_[index], el.data(), el.size())) {
        OcsdCardView card;
        card.slot = index;
        card.element_address = ocsd_elements_[index];
        return card;
    }
    return decode_ocsd_element(el, index, ocsd_elements_[index]);
}

void ManagementProcessor::on_sensor_write(unsigned index) { track_sensors(index, read_ocsd_card(index)); }

// Adds the growth of each present sensor's update counter since the last check. A sensor seen for
// the first time counts from 0. A counter that went down counts as a regression and adds nothing,
// though its value still becomes the new baseline. For example, 5 then 8 adds 3, and then 2 adds a
// regression.
void ManagementProcessor::track_sensors(unsigned index, const OcsdCardView &card) {
    for (const auto &s : card.sensors) {
        if (s.state == SensorView::State::Empty) continue;
        SensorTrack &t = tracks_[index][s.index];
        t.checks++;
        const uint32_t last = t.seen ? t.last_count : 0;
        if (s.update_count >= last)
            t.updates_seen += s.update_count - last;
        else
            t.counter_regressions++;
        // Checksum failures are counted only when the settings ask for checksum checks.
        if (settings_.check_checksums && !s.checksum_ok) t.checksum_failures++;
        t.seen = true;
        t.last_count = s.update_count;
    }
}

MpView ManagementProcessor::view() const {
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    const RegionLayout &layout = host_.layout();
    PhysRead read = [this](uint64_t address, uint8_t *out, size_t length) {
        return host_.mem_read(address, out, length);
    };
    // Decodes memory afresh each call; a header address of 0 stands for a region the layout does
    // not have.
    MpView v = decode_regions(read, layout.ocsd_present ? layout.ocsd_header : 0,
                              layout.ocbb_present ? layout.ocbb_header : 0);
    v.from_run = true;
    v.host_time_ms = host_.now_ns() / kNsPerMs;
    for (const auto &card : v.ocsd.cards)
        v.sensor_tracks.push_back(card.slot < tracks_.size() ? tracks_[card.slot]
                                                             : std::array<SensorTrack, region::kSensorsPerCard>{});
    for (auto &card : v.ocbb.cards) {
        // Cards decoded beyond the served slots keep no semaphore statistics.
        if (card.slot >= slots_.size()) continue;
        card.semaphore = slots_[card.slot].stats;
        card.record_updates = slots_[card.slot].updates;
    }
    return v;
}

ManagementProcessor::Totals ManagementProcessor::totals() const {
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    Totals t;
    for (const Slot &slot : slots_) t.releases += slot.stats.releases;
    for (const auto &card : tracks_)
        for (const SensorTrack &track : card) t.sensor_updates += track.updates_seen;
    return t;
}

std::vector<MpEvent> ManagementProcessor::events() const {
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    return events_;
}

// nullopt for an unknown slot, and for a slot that has no decoded release yet.
std::optional<OcbCardView> ManagementProcessor::last_release_view(unsigned slot) const {
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    if (slot >= slots_.size()) return std::nullopt;
    return slots_[slot].last_release;
}

}  // namespace hostsim
