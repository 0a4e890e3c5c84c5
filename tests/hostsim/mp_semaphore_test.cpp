// The management processor on the host's virtual clock: grants, pauses,
// busy windows, writes outside a window and sensor tracking. The agent is
// played by the test, writing memory as a driver would on its behalf.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "hostsim/host_model.h"
#include "hostsim/management_processor.h"
#include "hostsim/mp_test_images.h"

using namespace hostsim;

namespace {

// Nanoseconds per millisecond; the host clock and event times are in nanoseconds.
constexpr int64_t kMs = 1000000;

class MpOnClock : public ::testing::Test {
protected:
    // The built-in scenario's regions: four OCBB instances, four OCSD cards.
    void build(const MpSettings &mp, uint32_t initial_access = 0) {
        // The built-in scenario with the processor settings and the initial DataAccess word of
        // every OCBB instance replaced.
        Scenario s = default_scenario();
        s.mp = mp;
        s.regions.ocbb.initial_data_access = initial_access;
        std::string error;
        // The processor is released before the host it was built from, then both are rebuilt, so
        // each case starts on a fresh clock.
        proc.reset();
        host.reset();
        host = Host::create(s, error);
        ASSERT_TRUE(host) << error;
        proc = std::make_unique<ManagementProcessor>(*host);
        // The processor starts at time 0, so its grants at boot are timed 0.
        proc->start();
    }

    uint64_t base(unsigned slot) const {
        // Instance i lies i instance sizes past the buffer; widening the size to 64 bits before
        // multiplying keeps the product out of 32-bit arithmetic.
        return host->layout().ocbb_buffer + uint64_t{host->layout().ocbb_instance_size} * slot;
    }
    uint32_t access(unsigned slot) const {
        uint32_t v = 0;
        // The DataAccess word is at instance offset 16.
        EXPECT_TRUE(host->mem_read(base(slot) + 16, &v, 4));
        return v;
    }
    // A write the product makes through a driver: memory, then the watches.
    void agent_writes(uint64_t address, const std::vector<uint8_t> &bytes) {
        // Memory is written first and the processor told afterwards, so its watches see the new
        // bytes.
        ASSERT_TRUE(host->mem_write(address, bytes.data(), bytes.size()));
        host->product_wrote(address, bytes.size());
    }
    // The native transport's write: every page the bytes touch is read and
    // written back whole, unchanged bytes included.
    void agent_writes_pages(uint64_t address, const std::vector<uint8_t> &bytes) {
        constexpr uint64_t kPage = 4096;
        // Example: 4 bytes at 0x3FFE span the pages 0x3000 and 0x4000; each page is read, patched
        // with its share of the bytes and written back as 4096 bytes, so most of each write
        // repeats what memory already holds.
        const uint64_t first = address & ~(kPage - 1);
        const uint64_t last = (address + bytes.size() - 1) & ~(kPage - 1);
        for (uint64_t page = first; page <= last; page += kPage) {
            std::vector<uint8_t> image(kPage);
            ASSERT_TRUE(host->mem_read(page, image.data(), image.size()));
            for (size_t k = 0; k < bytes.size(); ++k)
                if (address + k >= page && address + k < page + kPage) image[address + k - page] = bytes[k];
            agent_writes(page, image);
        }
    }
    void agent_releases(unsigned slot, bool with_data) {
        // The state byte at offset 108 is set to 6 before the access word is set to all ones; a
        // release without data writes the access word only.
        if (with_data) agent_writes(base(slot) + 108, {6});
        agent_writes(base(slot) + 16, {0xFF, 0xFF, 0xFF, 0xFF});
    }
    // A whole published, polled 2-port card, as a correct agent writes it.
    void agent_publishes(unsigned slot) {
        mptest::Bytes in = mptest::instance(mptest::InstanceSpec{});
        // Everything after the first 64 bytes is written, so the option-card fields the scenario
        // set stay as they were.
        agent_writes(base(slot) + 64, std::vector<uint8_t>(in.b.begin() + 64, in.b.end()));
    }
    // Moves the clock by the difference to the target, letting the processor's polls run on the
    // way.
    void advance_to(int64_t ns) { host->advance(ns - host->now_ns()); }

    // Times at which the processor granted `slot`.
    std::vector<int64_t> grants(unsigned slot) const {
        std::vector<int64_t> out;
        for (const auto &e : proc->events())
            if (e.slot == slot && e.kind == MpEvent::Kind::Grant) out.push_back(e.time_ns / kMs);
        return out;
    }

    std::unique_ptr<Host> host;
    std::unique_ptr<ManagementProcessor> proc;
};

TEST_F(MpOnClock, ReleaseSeenAtTheNextPollThenGrantAfterThePause) {
    struct Case {
        uint32_t poll_ms, pause_ms;
        int64_t release_at_ms;
        int64_t seen_ms, regrant_ms;
    };
    // With poll 50, a release at 0 is seen at 50 and regranted 200 later at 250; one at 120 is
    // seen at 150; a release at exactly 100 is written after the poll at 100 has run, so the poll
    // at 200 sees it and, with no pause, grants again.
    const Case cases[] = {
        {50, 200, 0, 50, 250},
        {50, 200, 120, 150, 350},
        {10, 1000, 5, 10, 1010},
        {100, 0, 100, 200, 200},  // no pause: the poll that sees the release grants again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "poll " << c.poll_ms << " pause " << c.pause_ms
                                        << " release at " << c.release_at_ms);
        MpSettings mp;
        mp.poll_ms = c.poll_ms;
        mp.grant_pause_ms = c.pause_ms;
        build(mp);
        EXPECT_EQ(access(0), kAccessGranted);
        advance_to(c.release_at_ms * kMs);
        agent_publishes(0);
        agent_releases(0, true);
        // One nanosecond before that poll the release is not yet counted.
        advance_to(c.seen_ms * kMs - 1);
        EXPECT_EQ(proc->view().ocbb.cards[0].semaphore.releases, 0u);
        advance_to(c.seen_ms * kMs);
        MpView v = proc->view();
        EXPECT_EQ(v.ocbb.cards[0].semaphore.releases, 1u);
        EXPECT_EQ(v.ocbb.cards[0].semaphore.updated_releases, 1u);
        EXPECT_EQ(v.ocbb.cards[0].semaphore.last_release_ms, c.seen_ms);
        // With no pause the regrant time equals the poll time, so there is no moment at which the
        // word still reads released.
        if (c.pause_ms > 0) {
            advance_to(c.regrant_ms * kMs - 1);
            EXPECT_EQ(access(0), kAccessReleased);
        }
        advance_to(c.regrant_ms * kMs);
        EXPECT_EQ(access(0), kAccessGranted);
        // Slot 0 is granted at boot and again after the pause, and at no other time.
        EXPECT_EQ(grants(0), (std::vector<int64_t>{0, c.regrant_ms}));
        // The decode made at the release holds what the agent published.
        auto at_release = proc->last_release_view(0);
        ASSERT_TRUE(at_release.has_value());
        ASSERT_TRUE(at_release->boot_data.has_value());
        EXPECT_EQ(at_release->port_records.size(), 2u);
        EXPECT_TRUE(at_release->problems.empty());
        // The other instances were granted once and never released.
        EXPECT_EQ(grants(3), std::vector<int64_t>{0});
    }
}

TEST_F(MpOnClock, ReleaseWithoutRecordsLeavesTheStateAlone) {
    build(MpSettings{});
    // Without the state byte the release is counted but not as an updated release.
    agent_releases(2, false);
    advance_to(50 * kMs);
    const SemaphoreStats s = proc->view().ocbb.cards[2].semaphore;
    EXPECT_EQ(s.releases, 1u);
    EXPECT_EQ(s.updated_releases, 0u);
}

TEST_F(MpOnClock, FirstGrantWhenTheFirmwareBootsWithAccessClosed) {
    MpSettings mp;
    mp.first_grant_s = 2;
    // first_grant_s of 2 puts the first grant at 2000 ms, and until then the word keeps the
    // released value it booted with.
    build(mp, kAccessReleased);
    advance_to(2000 * kMs - 1);
    EXPECT_EQ(access(1), kAccessReleased);
    EXPECT_TRUE(grants(1).empty());
    advance_to(2000 * kMs);
    EXPECT_EQ(access(1), kAccessGranted);
    EXPECT_EQ(grants(1), std::vector<int64_t>{2000});
}

TEST_F(MpOnClock, BusyWindows) {
    struct Case {
        const char *name;
        std::vector<MpBusy> busy;
        bool release_first;  // the agent releases at 0 ms
        // DataAccess of slots 0 and 1 at these times.
        std::vector<std::tuple<int64_t, uint32_t, uint32_t>> expect;
    };
    // A busy entry names a slot, or -1 for all, then a start and a length in seconds, -1 for ever:
    // slot 1 is held from 1 s to 3 s; in the last case the regrant due at 250 ms waits until the
    // window closes at 1100 ms.
    const Case cases[] = {
        {"one slot for a while revokes an open grant and grants again after",
         {{1, 1.0, 2.0}},
         false,
         {{999, 0, 0}, {1000, 0, kAccessHeldByProcessor}, {2999, 0, kAccessHeldByProcessor},
          {3000, 0, 0}}},
        {"every slot for ever", {{-1, 0.0, -1}}, false,
         {{0, kAccessHeldByProcessor, kAccessHeldByProcessor},
          {100000, kAccessHeldByProcessor, kAccessHeldByProcessor}}},
        {"a grant due while busy waits for the window's end", {{-1, 0.1, 1.0}}, true,
         {{50, kAccessReleased, 0}, {100, kAccessHeldByProcessor, kAccessHeldByProcessor},
          {1099, kAccessHeldByProcessor, kAccessHeldByProcessor}, {1100, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MpSettings mp;
        mp.busy = c.busy;
        build(mp);
        if (c.release_first) agent_releases(0, false);
        // Each row gives a time in ms and the expected DataAccess of slots 0 and 1 at that time.
        for (const auto &[at_ms, slot0, slot1] : c.expect) {
            advance_to(at_ms * kMs);
            EXPECT_EQ(access(0), slot0) << "at " << at_ms << " ms";
            EXPECT_EQ(access(1), slot1) << "at " << at_ms << " ms";
        }
    }
}

TEST_F(MpOnClock, WritesOutsideAGrantedWindowAreCounted) {
    build(MpSettings{});
    agent_publishes(0);  // granted at boot: fine
    agent_releases(0, true);
    EXPECT_EQ(proc->view().ocbb.cards[0].semaphore.writes_outside_window, 0u);
    // After its own release the agent may touch nothing but the access word.
    agent_writes(base(0) + 16, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(proc->view().ocbb.cards[0].semaphore.writes_outside_window, 0u);
    // A change inside the released instance counts against slot 0 only, and the event carries the
    // instance offset it changed.
    agent_writes(base(0) + mptest::kLpData + 8, {1});
    EXPECT_EQ(proc->view().ocbb.cards[0].semaphore.writes_outside_window, 1u);
    EXPECT_EQ(proc->view().ocbb.cards[1].semaphore.writes_outside_window, 0u);
    bool recorded = false;
    for (const auto &e : proc->events())
        recorded = recorded || (e.kind == MpEvent::Kind::OutsideWrite && e.slot == 0 &&
                                e.value == mptest::kLpData + 8);
    EXPECT_TRUE(recorded);
}

// Only the bytes a write changes are judged, and against the window as it
// stood before the write: the release closes the window it lies in.
TEST_F(MpOnClock, WritesAreJudgedByTheBytesTheyChange) {
    enum class Release { SmallWrites, PageRewrites, OnePageWithBoth };
    struct Case {
        const char *name;
        Release release;
    };
    const Case cases[] = {
        {"small writes", Release::SmallWrites},
        {"state and access word each in a page rewrite", Release::PageRewrites},
        {"one page rewrite carrying state and access word", Release::OnePageWithBoth},
    };
    const std::vector<uint8_t> released = {0xFF, 0xFF, 0xFF, 0xFF};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build(MpSettings{});
        auto outside = [this] { return proc->view().ocbb.cards[0].semaphore.writes_outside_window; };
        mptest::Bytes in = mptest::instance(mptest::InstanceSpec{});
        // The whole card is published with page rewrites while the boot grant is open.
        agent_writes_pages(base(0) + 64, std::vector<uint8_t>(in.b.begin() + 64, in.b.end()));
        switch (c.release) {
            case Release::SmallWrites:
                agent_releases(0, true);
                break;
            case Release::PageRewrites:
                agent_writes_pages(base(0) + 108, {6});
                agent_writes_pages(base(0) + 16, released);
                break;
            case Release::OnePageWithBoth: {
                // Covers offsets 16 to 108 inclusive, 93 bytes read from memory, with the access
                // word at the front and the state byte at the end, so one write both changes the
                // state and releases; the state change is judged against the open window.
                std::vector<uint8_t> head(108 - 16 + 1);
                ASSERT_TRUE(host->mem_read(base(0) + 16, head.data(), head.size()));
                std::copy(released.begin(), released.end(), head.begin());
                head.back() = 6;
                agent_writes_pages(base(0) + 16, head);
                break;
            }
        }
        EXPECT_EQ(access(0), kAccessReleased);
        EXPECT_EQ(outside(), 0u);
        // Later page rewrites of the released instance that change nothing,
        // the access word rewritten with the value it holds among them.
        agent_writes_pages(base(0) + 108, {6});
        agent_writes_pages(base(0) + 16, released);
        agent_writes_pages(base(0) + mptest::kLpData, {in.b[mptest::kLpData]});
        EXPECT_EQ(outside(), 0u);
        EXPECT_EQ(proc->view().ocbb.cards[1].semaphore.writes_outside_window, 0u);

        // A genuine change after the release counts once, at the byte it changes.
        agent_writes_pages(base(0) + mptest::kLpData + 8, {static_cast<uint8_t>(in.b[mptest::kLpData + 8] + 1)});
        EXPECT_EQ(outside(), 1u);
        std::vector<uint32_t> offsets;
        for (const auto &e : proc->events())
            if (e.kind == MpEvent::Kind::OutsideWrite && e.slot == 0) offsets.push_back(e.value);
        EXPECT_EQ(offsets, std::vector<uint32_t>{static_cast<uint32_t>(mptest::kLpData + 8)});
        // Writing the same value again changes nothing and is not counted.
        agent_writes_pages(base(0) + mptest::kLpData + 8, {static_cast<uint8_t>(in.b[mptest::kLpData + 8] + 1)});
        EXPECT_EQ(outside(), 1u);

        // Granted again: changes are inside the new window.
        advance_to(250 * kMs);
        ASSERT_EQ(access(0), kAccessGranted);
        // Restoring the byte inside the new window is not counted.
        agent_writes_pages(base(0) + mptest::kLpData + 8, {in.b[mptest::kLpData + 8]});
        EXPECT_EQ(outside(), 1u);
    }
}

// Each release counts the kinds of record its window wrote: bytes a small
// write covers, or bytes a page rewrite changes.
TEST_F(MpOnClock, RecordUpdatesCountedPerKindAtEachRelease) {
    using mptest::func_offset;
    using mptest::port_offset;
    const mptest::Bytes in = mptest::instance(mptest::InstanceSpec{});
    auto bytes = [&in](size_t off, size_t n) {
        return std::vector<uint8_t>(in.b.begin() + static_cast<long>(off), in.b.begin() + static_cast<long>(off + n));
    };
    // A copy of the record with byte 8 increased by one, so only that byte differs.
    auto changed = [&](size_t off, size_t n) {
        auto b = bytes(off, n);
        b[8]++;
        return b;
    };
    struct Window {
        const char *name;
        std::function<void(uint64_t)> writes;  // given the instance base
        uint32_t boot, port, function, device;
    };
    // Counts are cumulative over the windows: a small write counts the kinds it covers even when
    // unchanged, so the device record counts again; page rewrites count only changed bytes, so
    // restored ports and device do not; boot data rewritten with a small write counts, and an
    // empty window counts nothing.
    const Window windows[] = {
        {"everything published", [&, this](uint64_t b) { agent_writes(b + 64, bytes(64, in.b.size() - 64)); },
         1, 1, 1, 1},
        {"one port changed, the device record written as it was",
         [&, this](uint64_t b) {
             agent_writes(b + port_offset(1), changed(port_offset(1), 114));
             agent_writes(b + mptest::kLpData, bytes(mptest::kLpData, 11));
         },
         1, 2, 1, 2},
        {"page rewrites: one function changed, the ports and device put back",
         [&, this](uint64_t b) {
             agent_writes_pages(b + mptest::kLpData, bytes(mptest::kLpData, 11));
             agent_writes_pages(b + port_offset(0), bytes(port_offset(0), 114));
             agent_writes_pages(b + func_offset(2, 1), changed(func_offset(2, 1), 129));
         },
         1, 2, 2, 2},
        {"boot data rewritten, nothing else", [&, this](uint64_t b) { agent_writes(b + mptest::kBootData, bytes(mptest::kBootData, 159)); },
         2, 2, 2, 2},
        {"nothing written", [](uint64_t) {}, 2, 2, 2, 2},
    };
    build(MpSettings{});
    int64_t at_ms = 0;
    for (const auto &w : windows) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(access(1), kAccessGranted);
        w.writes(base(1));
        agent_releases(1, true);
        // Releases are seen at 50, 300, 550, 800 and 1050 ms, each regranted 200 ms later.
        at_ms += 50;  // the next poll sees the release
        advance_to(at_ms * kMs);
        const RecordUpdateCounts u = proc->view().ocbb.cards[1].record_updates;
        EXPECT_EQ(u.boot.count, w.boot);
        EXPECT_EQ(u.port.count, w.port);
        EXPECT_EQ(u.function.count, w.function);
        EXPECT_EQ(u.device.count, w.device);
        // last_ms stays -1 exactly as long as the kind was never counted.
        EXPECT_EQ(u.device.last_ms >= 0, w.device > 0);
        at_ms += 200;  // granted again after the pause
        advance_to(at_ms * kMs);
    }
    const RecordUpdateCounts u = proc->view().ocbb.cards[1].record_updates;
    // Boot changed in the fourth window, seen at 800 ms; functions last in the third, seen at 550
    // ms.
    EXPECT_EQ(u.boot.last_ms, 800) << "the fourth release, seen at 800 ms";
    EXPECT_EQ(u.function.last_ms, 550);
    EXPECT_EQ(proc->view().ocbb.cards[0].record_updates.port.count, 0u) << "another card";

    // Changes after the release are outside any window: counted as such, with
    // their time and place, and not as an update at the next release.
    agent_releases(1, false);
    advance_to((at_ms + 60) * kMs);
    agent_writes(base(1) + port_offset(0), changed(port_offset(0), 114));
    advance_to((at_ms + 300) * kMs);
    ASSERT_EQ(access(1), kAccessGranted);
    agent_releases(1, false);
    advance_to((at_ms + 350) * kMs);
    const MpView v = proc->view();
    EXPECT_EQ(v.ocbb.cards[1].record_updates.port.count, 2u);
    EXPECT_EQ(v.ocbb.cards[1].semaphore.writes_outside_window, 1u);
    EXPECT_EQ(v.ocbb.cards[1].semaphore.last_outside_write_ms, at_ms + 60);
    // The offset of the changed byte, byte 8 of port record 0.
    EXPECT_EQ(v.ocbb.cards[1].semaphore.last_outside_write_offset, port_offset(0) + 8);
}

// A window full of scattered small writes still counts each kind once.
TEST_F(MpOnClock, ManyScatteredWritesInOneWindow) {
    build(MpSettings{});
    const mptest::Bytes in = mptest::instance(mptest::InstanceSpec{});
    // Every byte once, in an order that never continues the previous write.
    for (size_t phase = 0; phase < 3; ++phase)
        for (size_t off = in.b.size() - 1 - phase; off >= 64; off -= 3) agent_writes(base(1) + off, {in.b[off]});
    agent_releases(1, true);
    advance_to(50 * kMs);
    const RecordUpdateCounts u = proc->view().ocbb.cards[1].record_updates;
    EXPECT_EQ(u.boot.count, 1u);
    EXPECT_EQ(u.port.count, 1u);
    EXPECT_EQ(u.function.count, 1u);
    EXPECT_EQ(u.device.count, 1u);
}

TEST_F(MpOnClock, SensorWritesAreCheckedAndCounted) {
    struct Case {
        const char *name;
        bool check_checksums;
        std::vector<std::pair<uint32_t, uint32_t>> writes;  // count, checksum error
        uint32_t updates, failures, regressions;
    };
    const Case cases[] = {
        {"three good updates", true, {{1, 0}, {2, 0}, {3, 0}}, 3, 0, 0},
        {"a skipped count is still counted", true, {{1, 0}, {3, 0}}, 3, 0, 0},
        {"a bad checksum", true, {{1, 0}, {2, 5}}, 2, 1, 0},
        {"a counter going back", true, {{4, 0}, {2, 0}}, 4, 0, 1},
        {"checksums not checked", false, {{1, 7}}, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MpSettings mp;
        mp.check_checksums = c.check_checksums;
        build(mp);
        // Slot 1's OCSD element starts 160 bytes into the array.
        const uint64_t element = host->layout().ocsd_array + 160;  // slot 1
        uint8_t bus_device[4];
        ASSERT_TRUE(host->mem_read(element + 4, bus_device, 4));
        // The element's bus/device word assembled little-endian from offset 4, the word the sensor
        // checksum must balance with.
        uint32_t bd = bus_device[0] | bus_device[1] << 8 | bus_device[2] << 16 |
                      static_cast<uint32_t>(bus_device[3]) << 24;
        for (const auto &[count, error] : c.writes) {
            // Three 32-byte sensors written at element offset 64 as one write, with only sensor 1,
            // at +32, filled.
            std::vector<uint8_t> array(96, 0);
            auto s = mptest::sensor(2, 50, 85, 95, 11, count, bd, error);
            std::copy(s.begin(), s.end(), array.begin() + 32);
            agent_writes(element + 64, array);
        }
        MpView v = proc->view();
        ASSERT_GE(v.sensor_tracks.size(), 2u);
        const SensorTrack &t = v.sensor_tracks[1][1];
        EXPECT_EQ(t.checks, c.writes.size());
        // updates_seen follows the count the sensor carries, so 1 then 3 gives 3 and 4 then 2
        // stays at 4, while a bad checksum still advances it.
        EXPECT_EQ(t.updates_seen, c.updates);
        EXPECT_EQ(t.checksum_failures, c.failures);
        EXPECT_EQ(t.counter_regressions, c.regressions);
        EXPECT_EQ(v.sensor_tracks[1][0].checks, 0u);  // an empty sensor is not checked
        EXPECT_EQ(v.sensor_tracks[0][1].checks, 0u);
    }
}

TEST_F(MpOnClock, DisabledProcessorNeverTouchesTheSemaphore) {
    MpSettings mp;
    mp.enabled = false;
    // Disabled, the processor leaves the released word as it booted for a whole minute and logs no
    // event.
    build(mp, kAccessReleased);
    advance_to(60000 * kMs);
    EXPECT_EQ(access(0), kAccessReleased);
    EXPECT_TRUE(proc->events().empty());
}

}  // namespace
