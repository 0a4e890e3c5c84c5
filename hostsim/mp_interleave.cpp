// The management processor between the agent's accesses: what it does at an
// access point, and the check that the agent leaves its own bytes alone.
#include <algorithm>
#include <mutex>

#include "hostsim/management_processor.h"

namespace hostsim {

namespace {

// Converts the millisecond settings and pause lengths to the host's nanosecond clock.
constexpr int64_t kNsPerMs = 1000000;
// Words of its own the processor changes (offsets in their structures).
constexpr uint64_t kOcbFlagsOffset = 20;        // instance option-card Flags
// The offsets below are measured from the start of the card or header they name.
constexpr uint64_t kOcsdCardReservedOffset = 8;  // OCSD option-card Reserved0
constexpr uint64_t kOcsdHeaderReservedOffset = 20;
constexpr uint64_t kOcsdRequestIntervalOffset = 32;
constexpr uint64_t kOcbHeaderReservedOffset = 24;
// How long a pause holds an instance: fixed at one point, drawn at random ones.
constexpr int64_t kPauseMs = 1000;
// Random pauses last 1 to 5000 ms, from 1 + draw % 5000.
constexpr int64_t kMaxRandomPauseMs = 5000;

// Little-endian. A failed read yields 0, so Interval then computes from 0.
uint32_t word_at(const Host &host, uint64_t address) {
    uint8_t b[4] = {};
    if (!host.mem_read(address, b, sizeof b)) return 0;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

const char *mp_action_name(MpAction action) {
    switch (action) {
        case MpAction::Grant: return "grant";
        case MpAction::Revoke: return "revoke";
        case MpAction::Pause: return "pause";
        case MpAction::Field: return "field";
        case MpAction::Interval: return "interval";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// Exact match against each action's name; an unknown name gives nullopt.
std::optional<MpAction> mp_action_of(const std::string &name) {
    for (MpAction a : kMpActions)
        if (name == mp_action_name(a)) return a;
    return std::nullopt;
}

// Reseeding here makes equal seeds yield equal draws, and so equal acts.
void ManagementProcessor::set_schedule(const MpSchedule &schedule) {
    schedule_ = schedule;
    rng_ = schedule.seed;
}

std::vector<MpAct> ManagementProcessor::acts() const {
    // Each accessor copies under the host's state mutex, as view() does.
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    return acts_;
}

std::vector<AccessPoint> ManagementProcessor::access_points() const {
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    return points_;
}

std::vector<OwnedOverwrite> ManagementProcessor::owned_overwrites() const {
    std::lock_guard<std::recursive_mutex> lock(host_.state_mutex());
    return overwrites_;
}

// splitmix64: the same draws from the same seed on every build.
uint64_t ManagementProcessor::next_random() {
    // Advances the state by a fixed odd step, then mixes; rng_ is the whole state.
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A zero instance_size_ still matches the byte at each base, through the max with 1.
int ManagementProcessor::slot_at(uint64_t address) const {
    for (unsigned i = 0; i < slots_.size(); ++i)
        if (address >= slots_[i].base && address - slots_[i].base < std::max<uint64_t>(instance_size_, 1))
            return static_cast<int>(i);
    return -1;
}

void ManagementProcessor::on_access(const AccessPoint &point) {
    switch (schedule_.mode) {
        case MpSchedule::Mode::Off: return;
        // Count only lists the point and never acts.
        case MpSchedule::Mode::Count: points_.push_back(point); return;
        case MpSchedule::Mode::At:
            // A placed act passes draw 0, which selects its fixed choices.
            if (point.index == schedule_.point) act(point, schedule_.action, 0);
            return;
        case MpSchedule::Mode::Random: {
            // With per_mille 200, draws 0 to 199 act, about one point in five. A second draw picks
            // one of the five actions, and a third is the act's draw.
            if (next_random() % 1000 >= schedule_.per_mille) return;
            const MpAction action = kMpActions[next_random() % std::size(kMpActions)];
            act(point, action, next_random());
            return;
        }
    }
}

// `draw` 0: the fixed choices of a placed act; otherwise a random number for
// the slot, the length of a pause and the interval.
void ManagementProcessor::act(const AccessPoint &point, MpAction action, uint64_t draw) {
    // Every act is listed, even one that changed nothing.
    MpAct a;
    a.point = point;
    a.action = action;
    // The instance the agent is touching, else one of them.
    int slot = slot_at(point.address);
    // With draw 0 and no instance under the access, slot 0 is chosen.
    if (slot < 0 && !slots_.empty()) slot = static_cast<int>(draw % slots_.size());
    const RegionLayout &layout = host_.layout();
    const int64_t now = host_.now_ns();
    switch (action) {
        case MpAction::Grant: {
            a.slot = slot;
            if (slot < 0) break;
            Slot &s = slots_[static_cast<unsigned>(slot)];
            // An instance already granted, or held busy, is left as is, with `changed` false.
            if (s.state == SlotState::Granted || s.busy) break;
            grant(static_cast<unsigned>(slot));
            a.changed = true;
            break;
        }
        case MpAction::Revoke: {
            a.slot = slot;
            if (slot < 0) break;
            const unsigned i = static_cast<unsigned>(slot);
            Slot &s = slots_[i];
            // A release it has not polled yet is the agent's word: left alone.
            if (s.state != SlotState::Granted || s.busy || read_data_access(s) != kAccessGranted) break;
            uint8_t held[4] = {kAccessHeldByProcessor, 0, 0, 0};
            host_.mem_write(data_access_address(s), held, sizeof held);
            // Re-syncs the shadow with memory after the processor's own write of 1.
            refresh_shadow(s);
            s.state = SlotState::Waiting;
            record(i, MpEvent::Kind::Revoke);
            // The re-grant fires only if the slot is still Waiting then; a grant in between makes
            // it do nothing.
            host_.schedule(now + int64_t{settings_.grant_pause_ms} * kNsPerMs, [this, i] {
                if (slots_[i].state == SlotState::Waiting) try_grant(i);
            });
            a.changed = true;
            break;
        }
        case MpAction::Pause: {
            a.slot = slot;
            if (slot < 0 || slots_[static_cast<unsigned>(slot)].busy) break;
            // A pause lasts 1000 ms when placed, or 1 to 5000 ms when drawn.
            const int64_t ms = draw == 0 ? kPauseMs : 1 + static_cast<int64_t>(draw % kMaxRandomPauseMs);
            set_busy(slot, true);
            host_.schedule(now + ms * kNsPerMs, [this, slot] { set_busy(slot, false); });
            a.changed = true;
            break;
        }
        case MpAction::Field: {
            // The word of its own nearest the agent's access.
            const uint64_t at = point.address;
            auto within = [at](uint64_t begin, uint64_t size) { return at >= begin && at - begin < size; };
            uint64_t address = 0;
            // Search order: the instance under the access, the OCSD card under it, either header
            // under it, then the chosen slot, then the OCSD header. An address of 0 means no act.
            if (slot_at(at) >= 0) {
                a.slot = slot_at(at);
                address = slots_[static_cast<unsigned>(a.slot)].base + kOcbFlagsOffset;
            } else if (!ocsd_elements_.empty() &&
                       within(ocsd_elements_.front(), region::kOcsdElementSize * ocsd_elements_.size())) {
                // An access 1.5 element sizes past the first element selects element 1, and its
                // Reserved0 word is changed.
                address = ocsd_elements_[(at - ocsd_elements_.front()) / region::kOcsdElementSize] +
                          kOcsdCardReservedOffset;
            } else if (layout.ocsd_present && within(layout.ocsd_header, region::kHeaderSize)) {
                address = layout.ocsd_header + kOcsdHeaderReservedOffset;
            } else if (layout.ocbb_present && within(layout.ocbb_header, region::kHeaderSize)) {
                address = layout.ocbb_header + kOcbHeaderReservedOffset;
            } else if (slot >= 0) {
                a.slot = slot;
                address = slots_[static_cast<unsigned>(slot)].base + kOcbFlagsOffset;
            } else if (layout.ocsd_present) {
                address = layout.ocsd_header + kOcsdHeaderReservedOffset;
            }
            if (address == 0) break;
            a.address = address;
            // The serial rises with each Field act, so successive writes differ: the first writes
            // 0x4D500001.
            set_own_word(address, 0x4D500000u + ++field_serial_);
            a.changed = true;
            break;
        }
        case MpAction::Interval: {
            if (!layout.ocsd_present) break;
            a.address = layout.ocsd_header + kOcsdRequestIntervalOffset;
            const uint32_t before = word_at(host_, a.address);
            // Twice as often, or a draw of 1 to 30 seconds.
            const uint32_t after = draw == 0 ? std::max<uint32_t>(1, before / 2) : 1 + static_cast<uint32_t>(draw % 30);
            set_own_word(a.address, after);
            a.changed = after != before;
            break;
        }
    }
    acts_.push_back(a);
}

void ManagementProcessor::set_own_word(uint64_t address, uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    // When the write fails, no owned bytes are updated.
    if (!host_.mem_write(address, b, sizeof b)) return;
    // Takes the new bytes as expected and marks them acted, so a later agent change to them is
    // reported with after_act set.
    for (Owned &o : owned_)
        for (uint64_t k = 0; k < sizeof b; ++k) {
            const uint64_t at = address + k;
            if (at < o.address || at - o.address >= o.expected.size()) continue;
            o.expected[at - o.address] = b[k];
            o.acted[at - o.address] = true;
        }
}

// Its own bytes: both headers, each OCSD card's option-card fields and each
// OCBB instance's option-card fields around DataAccess.
void ManagementProcessor::watch_owned() {
    // DataAccess is left out of the instance ranges because the agent writes it as part of the
    // handshake.
    const RegionLayout &layout = host_.layout();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (layout.ocsd_present) ranges.emplace_back(layout.ocsd_header, region::kHeaderSize);
    if (layout.ocbb_present) ranges.emplace_back(layout.ocbb_header, region::kHeaderSize);
    for (uint64_t element : ocsd_elements_) ranges.emplace_back(element, region::kOcsdSensorArrayOffset);
    for (const Slot &slot : slots_) {
        ranges.emplace_back(slot.base, region::kDataAccessOffset);
        ranges.emplace_back(slot.base + region::kDataAccessOffset + 4, region::kRbafOffset - region::kDataAccessOffset - 4);
    }
    for (const auto &[address, length] : ranges) {
        Owned o;
        o.address = address;
        o.expected.resize(length);
        o.acted.assign(length, false);
        // What lies past memory is nobody's.
        if (!host_.mem_read(address, o.expected.data(), length)) continue;
        owned_.push_back(std::move(o));
        // The watch keeps an index rather than a pointer, since owned_ grows and may reallocate.
        const size_t index = owned_.size() - 1;
        // The host keeps this callback past the processor's life, so it checks `alive` before
        // touching owned_.
        host_.watch_memory(address, length, [this, index, alive = alive_](uint64_t, size_t) {
            if (alive->load()) check_owned(index);
        });
    }
}

void ManagementProcessor::check_owned(size_t index) {
    Owned &o = owned_[index];
    std::vector<uint8_t> now(o.expected.size());
    if (!host_.mem_read(o.address, now.data(), now.size())) return;
    for (size_t k = 0; k < now.size(); ++k) {
        // Each differing byte is reported with whether the processor had set it itself.
        if (now[k] == o.expected[k]) continue;
        overwrites_.push_back(OwnedOverwrite{host_.now_ns(), o.address + k, o.expected[k], now[k], o.acted[k]});
        // Counted once: what the agent left there is what the processor has now.
        o.expected[k] = now[k];
        o.acted[k] = false;
    }
}

// Memory changed by the host itself (a scenario's write) is simply the new state.
void ManagementProcessor::refresh_owned() {
    for (Owned &o : owned_) {
        std::vector<uint8_t> now(o.expected.size());
        // A failed read keeps the old expectation.
        if (host_.mem_read(o.address, now.data(), now.size())) o.expected = std::move(now);
    }
}

}  // namespace hostsim
