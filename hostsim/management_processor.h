// The server's management processor, as timed events on the host's clock.
//
// For every OCBB instance it runs the device-access handshake: it grants
// access by writing 0 to DataAccess, looks at the word every poll period,
// and when it finds the agent's 0xFFFFFFFF it reads and decodes the
// instance, then grants again after a pause. The scenario can keep the
// semaphore busy (the processor holds it with 1) for a while or for ever.
// It watches the agent's writes: each write of an OCSD sensor array has its
// checksums checked and its update counters tracked, and a write that
// changes OCBB instance bytes while access is not granted is counted. Writes
// are judged by the bytes they change, as the native transport rewrites
// whole pages: a rewrite that changes nothing is no write at all, and the
// write that sets DataAccess to 0xFFFFFFFF still lies inside the window it
// closes. Sensor array bytes have no window.
//
// It also counts, per kind of record (boot data, port, function, device), the
// releases whose window wrote at least one record of that kind. A write inside
// a window writes the bytes it covers; a write of whole pages (the native
// transport's read-modify-write) writes only the bytes it changes, since the
// rest of the page is merely put back. At the release the written bytes are
// set against the records where the decode finds them, so a record rewritten
// byte for byte in a page rewrite cannot count, while one written by itself
// counts even when its values stand still.
//
// Runs on the agent thread (inside the host's events and memory watches);
// view() may be called from another thread under the host's state mutex,
// which it takes itself.
#ifndef ORVEK_HOSTSIM_MANAGEMENT_PROCESSOR_H
#define ORVEK_HOSTSIM_MANAGEMENT_PROCESSOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/host_model.h"
#include "hostsim/region_decoder.h"

namespace hostsim {

// DataAccess values of the handshake.
constexpr uint32_t kAccessGranted = 0;
constexpr uint32_t kAccessReleased = 0xFFFFFFFFu;
constexpr uint32_t kAccessHeldByProcessor = 1;

// One step of the handshake, for tests and diagnosis.
struct MpEvent {
    enum class Kind { Grant, Release, Busy, Idle, Revoke, OutsideWrite, BadAccessWord };
    int64_t time_ns = 0;
    unsigned slot = 0;
    Kind kind = Kind::Grant;
    uint32_t value = 0;  // Release: RegionUpdateState; BadAccessWord: the word
};
const char *mp_event_name(MpEvent::Kind kind);

// What the processor may do at an access point of the agent, between two of
// its accesses to physical memory.
enum class MpAction {
    Grant,     // grants an instance not granted now (not one it holds busy)
    Revoke,    // takes back a grant not yet released (DataAccess 1), grants
               // again after its pause
    Pause,     // holds an instance busy for a while, as a scenario's busy window
    Field,     // changes a word of its own next to the access: an instance's
               // Flags, an OCSD card's reserved word, a header's reserved word
    Interval,  // asks for another OCSD request interval
};
constexpr MpAction kMpActions[] = {MpAction::Grant, MpAction::Revoke, MpAction::Pause, MpAction::Field,
                                   MpAction::Interval};
const char *mp_action_name(MpAction action);
std::optional<MpAction> mp_action_of(const std::string &name);

// When the processor acts between the agent's accesses.
struct MpSchedule {
    enum class Mode {
        Off,     // only at its own timed events
        Count,   // never, but it lists every access point
        Random,  // at points and with actions drawn from `seed`
        At,      // `action` at access point `point` alone
    } mode = Mode::Off;
    uint64_t seed = 0;
    uint32_t per_mille = 200;  // Random: the chance to act at a point
    uint64_t point = 0;
    MpAction action = MpAction::Field;
};

// One act at an access point.
struct MpAct {
    AccessPoint point;
    MpAction action = MpAction::Field;
    int slot = -1;         // OCBB slot acted on; -1: the OCSD side
    uint64_t address = 0;  // Field, Interval: the word changed
    bool changed = false;  // false: nothing to do there (a grant already standing)
};

// A byte of the processor's own (a region header, an OCSD card's fields, an
// OCBB instance's option-card fields but DataAccess) that a write of the
// agent changed.
struct OwnedOverwrite {
    int64_t time_ns = 0;
    uint64_t address = 0;
    uint8_t expected = 0;  // what the processor had there
    uint8_t found = 0;
    bool after_act = false;  // the processor had changed it itself since the start
};

class ManagementProcessor {
public:
    // Takes its settings from host.scenario().mp.
    explicit ManagementProcessor(Host &host);
    ManagementProcessor(Host &host, const MpSettings &settings);
    ManagementProcessor(const ManagementProcessor &) = delete;
    ManagementProcessor &operator=(const ManagementProcessor &) = delete;
    ~ManagementProcessor();

    // Schedules the first grant, the busy windows and the polls, and sets the
    // memory watches. Call once, before the product runs.
    void start();

    // What the processor sees now: both regions decoded from memory, with
    // its handshake statistics and sensor tracking.
    MpView view() const;

    // Running totals for a progress line: OCBB releases seen and OCSD
    // sensor updates counted, over all slots and sensors.
    struct Totals {
        uint64_t releases = 0;
        uint64_t sensor_updates = 0;
    };
    Totals totals() const;

    std::vector<MpEvent> events() const;

    // Between the agent's accesses (before start()). Acting at access points
    // takes the host's access hook.
    void set_schedule(const MpSchedule &schedule);
    std::vector<MpAct> acts() const;
    // Count mode: every access point seen.
    std::vector<AccessPoint> access_points() const;
    // Its own bytes the agent's writes changed, each change once.
    std::vector<OwnedOverwrite> owned_overwrites() const;
    // The decode made at the most recent release of OCBB slot `slot`.
    std::optional<OcbCardView> last_release_view(unsigned slot) const;

private:
    enum class SlotState { Waiting, Granted, Pausing };
    struct Slot {
        uint64_t base = 0;
        SlotState state = SlotState::Waiting;
        bool busy = false;
        bool grant_pending = false;  // a grant fell due while busy
        SemaphoreStats stats;
        std::optional<OcbCardView> last_release;
        uint32_t watched = 0;         // bytes watched from base
        std::vector<uint8_t> shadow;  // what the processor last saw from base on
        // Instance byte ranges [first, second) written in the open window.
        std::vector<std::pair<uint64_t, uint64_t>> window_writes;
        RecordUpdateCounts updates;
    };

    uint64_t data_access_address(const Slot &slot) const;
    uint32_t read_data_access(const Slot &slot) const;
    void grant(unsigned index);
    void try_grant(unsigned index);
    void poll();
    void schedule_poll(int64_t at_ns);
    void set_busy(int slot, bool busy);
    void on_instance_write(unsigned index, uint64_t address, size_t length);
    void refresh_shadow(Slot &slot);
    void count_record_updates(Slot &slot, const OcbCardView &decoded);
    bool in_sensor_array(uint64_t address) const;
    void on_sensor_write(unsigned index);
    void track_sensors(unsigned index, const OcsdCardView &card);
    OcsdCardView read_ocsd_card(unsigned index) const;
    void record(unsigned slot, MpEvent::Kind kind, uint32_t value = 0);
    // Between the agent's accesses (mp_interleave.cpp).
    void on_access(const AccessPoint &point);
    void act(const AccessPoint &point, MpAction action, uint64_t draw);
    int slot_at(uint64_t address) const;
    void set_own_word(uint64_t address, uint32_t value);
    void watch_owned();
    void check_owned(size_t range);
    void refresh_owned();
    uint64_t next_random();

    Host &host_;
    MpSettings settings_;
    std::vector<Slot> slots_;
    uint32_t instance_size_ = 0;
    std::vector<uint64_t> ocsd_elements_;  // element addresses
    std::vector<std::array<SensorTrack, region::kSensorsPerCard>> tracks_;
    std::vector<MpEvent> events_;
    bool started_ = false;
    MpSchedule schedule_;
    uint64_t rng_ = 0;
    std::vector<MpAct> acts_;
    std::vector<AccessPoint> points_;
    struct Owned {
        uint64_t address = 0;
        std::vector<uint8_t> expected;
        std::vector<bool> acted;  // bytes the processor changed itself
    };
    std::vector<Owned> owned_;
    std::vector<OwnedOverwrite> overwrites_;
    uint32_t field_serial_ = 0;
    // The host keeps the watches and listener past this object's life.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace hostsim

#endif
