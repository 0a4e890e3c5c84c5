// The agent on the built-in scenario with one request failing at a time.
//
// A fault-free run is recorded first: every point where a fault could strike
// (each native and legacy request, each read of a procfs file, folder or
// device node, each shell pipeline, clock read and sleep) with its host time.
// The recorded kinds (op, driver, path) make the matrix, so it follows the
// scenario. Each kind is failed from its first, middle or last occurrence in
// the recording (`skip` puts the fault on exactly that occurrence), once,
// for a while (20 s of host time) or for ever. Every run must then:
//   - end without a crash (the sanitizer builds run this too);
//   - hold the host's invariants (the agent writes only its own bytes, its
//     records only inside a granted window, closes every window, destroys
//     every driver-management handle once, makes no request after the
//     clean-up) and leave no bad OCSD sensor checksum;
//   - never sleep longer than the longest job period (an agent that does has
//     lost a period whatever its jobs report);
//   - keep every job's period outside the fault's reach: an OCSD sensor
//     write every 5 s and a release of each OCBB card every 60 s, before the
//     fault strikes and once it has been over for a whole OCB period;
//   - finish the broker's terminating clean-up within a second of wall time
//     (a bound on a hang, not a speed target) and make no request after it.
//
// How the steps are sampled: every kind gets once, a while and for ever from
// its first occurrence (start-up) and from its middle one (a running poll).
// The last occurrence adds little (nothing runs after it to judge), so it
// gets the once-only run. Files are many and read by a handful of shared
// helpers, so each file gets one of those seven runs in turn (a rotation
// over the files), and every run shape still meets files of every folder.
// The matrix is split into shards that ctest runs side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hostsim/host_model.h"
#include "hostsim/invariants.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"
#include "hostsim/region_decoder.h"
#include "standin/loader/cmpi_loader.h"

namespace {

using namespace hostsim;

constexpr int64_t kSecond = kNsPerSecond;
// Start-up, then OCB refreshes at 60 s and 120 s.
constexpr int64_t kRunNs = 125 * kSecond;
constexpr int64_t kOcsPeriodNs = 5 * kSecond;
constexpr int64_t kOcbPeriodNs = 60 * kSecond;
// The management processor sees a release at its next look (50 ms) and the
// agent may pause 100 ms for the semaphore first.
constexpr int64_t kSlackNs = kSecond;
constexpr int64_t kWhileNs = 20 * kSecond;
constexpr int kShards = 16;
// Under the sanitizers a run costs several times what it costs plain, and the
// whole matrix would outgrow CI's time: there each shard takes every sixth of
// its cases, spread over the whole matrix. The plain build runs every case.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizedStride = 6;
#else
constexpr size_t kSanitizedStride = 1;
#endif

// What one run left behind.
struct Outcome {
    struct Point {
        Host::FaultQuery query;
        int64_t at_ns;
    };
    std::vector<Point> points;               // fault queries, in order
    std::vector<int64_t> sleeps_ns;          // durations the agent asked to sleep
    std::vector<int64_t> ocsd_write_ns;      // host times of sensor array writes
    std::map<unsigned, std::vector<int64_t>> releases;  // OCBB slot -> release times
    MpView view;
    std::vector<MpEvent> events;
    std::vector<LogLine> log;
    InvariantReport invariants;
    std::chrono::steady_clock::duration cleanup_wall{};
    size_t after_cleanup = 0;  // host calls after the clean-up returned
    bool exited = false;
    int64_t end_ns = 0;
};

// The boundary's sleep, seen on its way to the host: the only way to learn
// how long the agent meant to sleep. One run at a time per process.
struct SleepTap {
    std::mutex mu;
    orvek_host_ops inner{};
    Outcome *out = nullptr;
    bool closed = false;
};
SleepTap g_tap;

int tapped_sleep(void *ctx, const timespec *d) {
    {
        std::lock_guard<std::mutex> lock(g_tap.mu);
        if (g_tap.closed) ++g_tap.out->after_cleanup;
        if (d) g_tap.out->sleeps_ns.push_back(int64_t{d->tv_sec} * kSecond + d->tv_nsec);
    }
    return g_tap.inner.sleep(ctx, d);
}

Outcome run_agent(const Scenario &scenario, const std::vector<Fault> &faults, int64_t run_ns = kRunNs) {
    Outcome out;
    std::string error;
    std::unique_ptr<Host> host = Host::create(scenario, error);
    EXPECT_TRUE(host) << error;
    if (!host) return out;
    EXPECT_TRUE(install_legacy_drivers(*host, error)) << error;
    for (const Fault &f : faults) host->add_fault(f);
    ManagementProcessor mp(*host);
    mp.start();

    Host *h = host.get();
    bool closed = false;
    host->set_fault_observer([&out, h, &closed](const Host::FaultQuery &q, bool) {
        if (closed) ++out.after_cleanup;
        out.points.push_back({q, h->now_ns()});
    });
    const RegionLayout &layout = host->layout();
    if (layout.ocsd_present && layout.ocsd_count > 0)
        host->watch_memory(layout.ocsd_array, size_t{layout.ocsd_count} * region::kOcsdElementSize,
                           [&out, h](uint64_t, size_t) {
                               int64_t now = h->now_ns();
                               if (out.ocsd_write_ns.empty() || out.ocsd_write_ns.back() != now)
                                   out.ocsd_write_ns.push_back(now);
                           });
    host->set_time_limit(run_ns);
    host->set_speed(0);

    {
        std::lock_guard<std::mutex> lock(g_tap.mu);
        g_tap.inner = *host->attach();
        g_tap.out = &out;
        g_tap.closed = false;
    }
    orvek_host_ops ops = g_tap.inner;
    ops.sleep = tapped_sleep;

    cmpi_loader loader;
    EXPECT_TRUE(loader.load(ORVEK_PROVIDER_LIBRARY)) << loader.error();
    EXPECT_EQ(loader.bind_host(&ops), 0);
    EXPECT_NE(loader.create(), nullptr);
    EXPECT_TRUE(host->wait_until_settled(120000)) << "the agent never reached the time limit";
    out.exited = host->exit_requested();
    auto start = std::chrono::steady_clock::now();
    if (!out.exited) {
        loader.cleanup(true);
        host->cleanup_returned();
    }
    out.cleanup_wall = std::chrono::steady_clock::now() - start;
    out.invariants = host->check_invariants(!out.exited);
    {
        std::lock_guard<std::recursive_mutex> lock(host->state_mutex());
        closed = true;
    }
    {
        std::lock_guard<std::mutex> lock(g_tap.mu);
        g_tap.closed = true;
    }
    loader.bind_host(nullptr);

    std::lock_guard<std::recursive_mutex> lock(host->state_mutex());
    out.view = mp.view();
    out.events = mp.events();
    out.log = host->log_lines();
    out.end_ns = host->now_ns();
    for (const MpEvent &e : out.events)
        if (e.kind == MpEvent::Kind::Release) out.releases[e.slot].push_back(e.time_ns);
    host->set_fault_observer(nullptr);
    host->detach();
    return out;
}

// A recorded kind of request: what a fault names to hit it.
struct Kind {
    std::string op, driver, path;
    bool operator<(const Kind &o) const { return std::tie(op, driver, path) < std::tie(o.op, o.driver, o.path); }
    std::string name() const {
        std::string n = op;
        if (!driver.empty()) n += " " + driver;
        if (!path.empty()) n += " " + path;
        return n;
    }
};

struct KindRecord {
    std::vector<int64_t> at_ns;  // each occurrence
};

const Outcome &baseline() {
    static const Outcome recorded = run_agent(default_scenario(), {});
    return recorded;
}

std::map<Kind, KindRecord> recorded_kinds() {
    std::map<Kind, KindRecord> kinds;
    for (const Outcome::Point &p : baseline().points) kinds[{p.query.op, p.query.driver, p.query.path}].at_ns.push_back(p.at_ns);
    return kinds;
}

enum class Span { Once, While, Forever };
const char *span_name(Span s) {
    switch (s) {
    case Span::Once: return "once";
    case Span::While: return "for a while";
    case Span::Forever: return "for ever";
    }
    return "";
}
enum class Step { First, Middle, Last };
const char *step_name(Step s) {
    switch (s) {
    case Step::First: return "first";
    case Step::Middle: return "middle";
    case Step::Last: return "last";
    }
    return "";
}

struct Case {
    Kind kind;
    Span span;
    Step step;
    int occurrence;   // index into the recording
    int64_t start_ns;  // host time of that occurrence
    std::string name() const {
        return kind.name() + ", " + span_name(span) + " from its " + step_name(step) + " occurrence (#" +
               std::to_string(occurrence) + " at " + std::to_string(start_ns / 1000000) + " ms)";
    }
};

// The run shapes, in the order the rotation hands them to files.
constexpr std::pair<Span, Step> kShapes[] = {
    {Span::Once, Step::First},    {Span::While, Step::First},   {Span::Forever, Step::First},
    {Span::Once, Step::Middle},   {Span::While, Step::Middle},  {Span::Forever, Step::Middle},
    {Span::Once, Step::Last},
};

bool is_file_kind(const Kind &k) { return k.op == "file"; }

std::vector<Case> matrix() {
    std::vector<Case> cases;
    size_t file_turn = 0;
    for (const auto &[kind, rec] : recorded_kinds()) {
        const int n = static_cast<int>(rec.at_ns.size());
        std::vector<std::pair<int, int64_t>> seen;  // (occurrence, last hit) of the runs added
        auto add = [&](Span span, Step step) {
            int at = step == Step::First ? 0 : step == Step::Middle ? n / 2 : n - 1;
            const int64_t start = rec.at_ns[static_cast<size_t>(at)];
            // The recorded occurrences the fault hits, by the last one's time:
            // a run that hits the same ones as an earlier run adds nothing
            // (a kind seen only at start-up fails the same for a while as for
            // ever; with few occurrences the steps coincide).
            int64_t last = start;
            if (span != Span::Once)
                for (int64_t t : rec.at_ns)
                    if (t >= start && (span == Span::Forever || t < start + kWhileNs)) last = t;
            if (span == Span::Once) last = -1 - at;  // once hits one occurrence, told by its index
            for (const auto &[o, l] : seen)
                if (o == at && l == last) return;
            seen.push_back({at, last});
            cases.push_back({kind, span, step, at, start});
        };
        if (is_file_kind(kind)) {
            const auto &[span, step] = kShapes[file_turn++ % std::size(kShapes)];
            add(span, step);
            continue;
        }
        for (const auto &[span, step] : kShapes) add(span, step);
    }
    return cases;
}

// The fault that fails `c`: an outright failure of the request, the file or
// node absent for the read, the clock unreadable, the sleep cut short.
Fault fault_for(const Case &c) {
    Fault f;
    f.op = c.kind.op;
    f.driver = c.kind.driver;
    f.path = c.kind.path;
    f.effect = (f.op == "file" || f.op == "node") ? FaultEffect::Missing : FaultEffect::Fail;
    f.skip = c.occurrence;
    f.times = c.span == Span::Once ? 1 : -1;
    if (c.span == Span::While) f.until_s = static_cast<double>(c.start_ns + kWhileNs) / 1e9;
    return f;
}

// Host time the fault may reach: from its first hit to a whole OCB period
// after its last (a failed poll is not retried before its next period).
struct Reach {
    int64_t from_ns, to_ns;
};
Reach reach_of(const Case &c) {
    int64_t last = c.span == Span::Once ? c.start_ns : c.span == Span::While ? c.start_ns + kWhileNs : INT64_MAX / 2;
    return {c.start_ns, last + kOcbPeriodNs + kSlackNs};
}

// Gaps between consecutive times that both lie outside the reach, with the
// run's start and end as bounds, must stay within `period`.
void expect_period(const std::vector<int64_t> &times, int64_t period, const Reach &reach, int64_t end_ns,
                   const std::string &what) {
    std::vector<int64_t> t;
    for (int64_t x : times)
        if (x < reach.from_ns || x > reach.to_ns) t.push_back(x);
    // The job's first run comes at start-up; from there on it keeps its period.
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i - 1] < reach.from_ns && t[i] > reach.to_ns) continue;  // the reach lies between
        EXPECT_LE(t[i] - t[i - 1], period + kSlackNs) << what << " lost its period: runs at " << t[i - 1] / 1000000
                                                      << " ms and " << t[i] / 1000000 << " ms";
    }
    // The last run before the end (when the end lies outside the reach).
    if (!t.empty() && end_ns > reach.to_ns && t.back() > reach.to_ns) {
        EXPECT_LE(end_ns - t.back(), period + kSlackNs) << what << " stopped after " << t.back() / 1000000 << " ms";
    }
}

// What holds in every run, faults or not.
void expect_sound(const Outcome &o) {
    EXPECT_TRUE(o.invariants.ok()) << o.invariants.text();
    EXPECT_FALSE(o.exited) << "the agent ended the broker's process";
    EXPECT_LT(o.cleanup_wall, std::chrono::seconds(1)) << "the terminating clean-up hung";
    EXPECT_EQ(o.after_cleanup, 0u) << "requests after the clean-up returned";
    for (int64_t s : o.sleeps_ns) EXPECT_LE(s, kOcbPeriodNs) << "a sleep longer than any period: " << s << " ns";
    for (const OcbCardView &card : o.view.ocbb.cards) {
        EXPECT_EQ(card.semaphore.writes_outside_window, 0u) << "OCBB slot " << card.slot << " written outside a window";
    }
    for (const auto &tracks : o.view.sensor_tracks) {
        for (const SensorTrack &t : tracks) {
            EXPECT_EQ(t.checksum_failures, 0u);
            EXPECT_EQ(t.counter_regressions, 0u);
        }
    }
}

// The OCBB slots the agent serves in the recording.
std::vector<unsigned> served_slots() {
    std::vector<unsigned> slots;
    for (const auto &[slot, times] : baseline().releases)
        if (!times.empty()) slots.push_back(slot);
    return slots;
}

void expect_periods(const Outcome &o, const Reach &reach) {
    expect_period(o.ocsd_write_ns, kOcsPeriodNs, reach, o.end_ns, "the OCS job");
    for (unsigned slot : served_slots()) {
        auto it = o.releases.find(slot);
        static const std::vector<int64_t> none;
        expect_period(it == o.releases.end() ? none : it->second, kOcbPeriodNs, reach, o.end_ns,
                      "the OCB job of slot " + std::to_string(slot));
    }
}

TEST(FaultMatrix, RecordingCoversTheScenario) {
    const Outcome &o = baseline();
    expect_sound(o);
    expect_periods(o, {INT64_MAX, INT64_MAX});
    std::map<std::string, int> ops;
    for (const auto &[kind, rec] : recorded_kinds()) ops[kind.op] += static_cast<int>(rec.at_ns.size());
    // Every family of the scenario shows up: native and legacy requests,
    // files, nodes, the shell, the clock and the sleeps.
    for (const char *op : {"device_list", "port_info", "mem_write", "drv_info", "regs_set", "file", "node",
                           "esxcli", "clock", "sleep"})
        EXPECT_GT(ops[op], 0) << op;
    // Three OCB cards, each released after its boot data and after its
    // records at start-up, 60 s and 120 s.
    EXPECT_EQ(served_slots().size(), 3u);
    for (unsigned slot : served_slots()) EXPECT_EQ(o.releases.at(slot).size(), 4u) << slot;
}

class FaultMatrixShard : public ::testing::TestWithParam<int> {};

TEST_P(FaultMatrixShard, EveryKindFailedAtEachStep) {
    const std::vector<Case> cases = matrix();
    for (size_t i = static_cast<size_t>(GetParam()); i < cases.size(); i += kShards * kSanitizedStride) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name());
        Outcome o = run_agent(default_scenario(), {fault_for(c)});
        expect_sound(o);
        expect_periods(o, reach_of(c));
        if (HasFailure()) return;  // one broken case is enough to read
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultMatrixShard, ::testing::Range(0, kShards));

}  // namespace

namespace {

// Slots of the built-in scenario's cards in both regions.
constexpr unsigned kNativeSlot = 0, kFileSensorSlot = 1;

Fault clock_jump(double offset_s, double from_s, double until_s = -1) {
    Fault f;
    f.op = "clock";
    f.effect = FaultEffect::Jump;
    f.offset_s = offset_s;
    f.from_s = from_s;
    f.until_s = until_s;
    return f;
}

// A wall clock stepped while the agent runs: the scheduler must neither
// oversleep (a step back) nor run the missed periods of a step forward back
// to back; every job keeps its period on the moved clock.
TEST(FaultMatrix, ClockSteppedWhileRunning) {
    struct Row {
        const char *name;
        Fault fault;
        Reach reach;
    };
    const int64_t step = 30 * kSecond;
    const Row rows[] = {
        {"back an hour for ever", clock_jump(-3600, 30), {step, step + kSlackNs}},
        {"back an hour for 20 s", clock_jump(-3600, 30, 50), {step, 50 * kSecond + kOcbPeriodNs + kSlackNs}},
        {"back a day, one read", [] {
             Fault f = clock_jump(-86400, 30);
             f.times = 1;
             return f;
         }(), {step, step + kOcbPeriodNs + kSlackNs}},
        {"forward 10 min for ever", clock_jump(600, 30), {step, step + kOcbPeriodNs + kSlackNs}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome o = run_agent(default_scenario(), {r.fault});
        expect_sound(o);
        expect_periods(o, r.reach);
        // Boot data, then records at start-up and about once a minute: a
        // step runs no extra refreshes.
        for (unsigned slot : served_slots()) EXPECT_LE(o.releases[slot].size(), 5u) << slot;
    }
}

// The clock unreadable for good from the middle of the run: the jobs keep
// their spacing without it.
TEST(FaultMatrix, ClockUnreadableKeepsTheSchedule) {
    Fault f;
    f.op = "clock";
    f.from_s = 30;
    Outcome o = run_agent(default_scenario(), {f});
    expect_sound(o);
    expect_periods(o, {INT64_MAX, INT64_MAX});
    EXPECT_GT(o.ocsd_write_ns.size(), 20u);
}

// Sleeps cut short for good. A sleep a signal ends (EINTR) is slept again
// for what is left, so every job keeps its period. One that returns early
// without saying so is no POSIX sleep; the agent then runs jobs early, and
// only its soundness is held to.
TEST(FaultMatrix, SleepsCutShort) {
    for (FaultEffect effect : {FaultEffect::Fail, FaultEffect::Short}) {
        SCOPED_TRACE(effect == FaultEffect::Fail ? "EINTR" : "early");
        Fault f;
        f.op = "sleep";
        f.effect = effect;
        f.fraction = 0.5;
        f.from_s = 10;
        Outcome o = run_agent(default_scenario(), {f});
        expect_sound(o);
        if (effect == FaultEffect::Fail) expect_periods(o, {INT64_MAX, INT64_MAX});
    }
}

EventSpec driver_event(double at_s, const char *action, const char *driver) {
    EventSpec e;
    e.at_s = at_s;
    e.action = action;
    e.driver = driver;
    return e;
}

// Drivers going away and coming back in the middle of a run: nothing the
// agent writes goes wrong, its jobs go on, and once the driver is back the
// card's records are written again. The legacy "olk" card's node also
// carries the agent's memory transfers, so while it is away no region is
// written at all.
TEST(FaultMatrix, DriverUnloadedAndReloadedMidRun) {
    struct Row {
        const char *name;
        std::vector<EventSpec> events;
        Reach reach;
        unsigned slot;  // the card whose records must be fresh at the end
    };
    const Row rows[] = {
        {"native away 30-70 s",
         {driver_event(30, "unload_driver", "olkn"), driver_event(70, "load_driver", "olkn")},
         {INT64_MAX, INT64_MAX},
         kNativeSlot},
        {"native reloaded at 30 s", {driver_event(30, "reload_driver", "olkn")}, {INT64_MAX, INT64_MAX}, kNativeSlot},
        {"legacy away 30-70 s",
         {driver_event(30, "unload_driver", "olk"), driver_event(70, "load_driver", "olk")},
         {30 * kSecond, 70 * kSecond + kOcbPeriodNs + kSlackNs},
         kFileSensorSlot},
        {"legacy reloaded at 30 s", {driver_event(30, "reload_driver", "olk")}, {INT64_MAX, INT64_MAX},
         kFileSensorSlot},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Scenario s = default_scenario();
        s.events.insert(s.events.end(), r.events.begin(), r.events.end());
        Outcome o = run_agent(s, {});
        expect_sound(o);
        expect_periods(o, r.reach);
        ASSERT_LT(r.slot, o.view.ocbb.cards.size());
        const OcbCardView &card = o.view.ocbb.cards[r.slot];
        // The records of the refresh at 120 s reached the processor.
        EXPECT_GE(card.record_updates.port.last_ms, 120000);
        EXPECT_GE(card.record_updates.device.last_ms, 120000);
    }
}

// The terminating clean-up in the states the agent can be stopped in: in
// its scheduler's sleep (every run above), waiting at start-up for a window
// the management processor never grants, and in a poll's semaphore pause.
TEST(FaultMatrix, CleanupReturnsInEveryWait) {
    struct Row {
        const char *name;
        MpBusy busy;
        int64_t run_ns;
    };
    const Row rows[] = {
        {"start-up wait, never granted", {-1, 0, -1}, 10 * kSecond},
        {"start-up wait for the second card", {1, 0, -1}, 10 * kSecond},
        // Busy from 50 s: the poll at 60 s pauses 100 ms between its tries.
        {"a poll's pause", {-1, 50, -1}, 60 * kSecond + 50000000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Scenario s = default_scenario();
        s.mp.busy = {r.busy};
        Outcome o = run_agent(s, {}, r.run_ns);
        expect_sound(o);
    }
}

}  // namespace
