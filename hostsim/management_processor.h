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

    Host &host_;
    MpSettings settings_;
    std::vector<Slot> slots_;
    uint32_t instance_size_ = 0;
    std::vector<uint64_t> ocsd_elements_;  // element addresses
    std::vector<std::array<SensorTrack, region::kSensorsPerCard>> tracks_;
    std::vector<MpEvent> events_;
    bool started_ = false;
    // The host keeps the watches and listener past this object's life.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace hostsim

#endif
