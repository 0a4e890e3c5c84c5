// The Host: construction, model access, clock and events, log, faults.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "hostsim/host_model.h"
#include "hostsim/host_state.h"
#include "standin/vmkmgmt/vmkmgmt.h"

namespace hostsim {

namespace {

// Every open of a driver-management handle, loaded driver or not.
void count_mgmt_open(void *ctx, const char *signature, int result) {
    // The context is the host's state, registered with the open observer in attach(). The suffix
    // is cut from the signature, so "olkn_DrvMgmtToKernel" is counted as "olkn"; a signature
    // without the suffix keeps its whole text, because find returns npos. A null signature counts
    // under an empty name. Every open is counted and charged, and failed opens are also counted
    // per driver.
    auto *s = static_cast<Host::State *>(ctx);
    std::lock_guard<std::recursive_mutex> lock(s->state_mu);
    std::string name = signature ? signature : "";
    name = name.substr(0, name.find("_DrvMgmtToKernel"));
    s->stats.note("mgmt.open");
    s->invariants.request("driver-management open", s->now_ns);
    if (result != 0) s->stats.note("mgmt.open_failed." + name);
    s->host->charge("mgmt.open");
}

// Rounds to the nearest nanosecond rather than truncating, so 1.5 s gives 1500000000 and a
// scenario time such as 0.1 does not lose a nanosecond to binary rounding.
int64_t seconds_to_ns(double s) { return static_cast<int64_t>(llround(s * 1e9)); }

// A root that is asked for is created if needed and marked as not owned, so ~Host leaves it in
// place. Otherwise a fresh directory is made under TMPDIR, or /tmp when TMPDIR is unset or empty,
// and marked as owned so remove_root deletes it.
bool make_root(const std::string &wanted, std::string &root, bool &own, std::string &error) {
    if (!wanted.empty()) {
        root = wanted;
        own = false;
        return make_dirs(root, error);
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvek-hostsim-XXXXXX";
    // mkdtemp rewrites the trailing X's in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error = "cannot create a root directory under " + pattern + ": " + strerror(errno);
        return false;
    }
    root = buf.data();
    own = true;
    return true;
}

}  // namespace

Host::Host(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Order matters. The scenario is completed before it is validated. Memory and NVM images exist
// before the root and firmware are built. Faults are added before the PCI files are written. The
// ops table is made last, because it points at the state and at the root string.
std::unique_ptr<Host> Host::create(const Scenario &scenario, std::string &error, const std::string &root) {
    auto state = std::make_unique<State>();
    state->scenario = scenario;
    // Defaults are filled in first, so validation sees the scenario that will actually run.
    complete_scenario(state->scenario);
    if (!validate_scenario(state->scenario, error)) return nullptr;
    state->memory = PhysMemory(state->scenario.memory_limit);
    for (const auto &card : state->scenario.cards) state->nvm.push_back(build_nvm(card));
    if (!make_root(root, state->root, state->own_root, error)) return nullptr;

    // The state now lives behind the Host for its whole life, so the pointers the ops table and
    // the callbacks keep to it stay valid.
    std::unique_ptr<Host> host(new Host(std::move(state)));
    State &s = *host->s_;
    if (!build_firmware(s, error)) return nullptr;
    if (s.scenario.regions.smbios.node_present) {
        // The SMBIOS image is written as a plain file under the root only when the scenario asks
        // for that node.
        if (!make_dirs(host->local_path("/dev/char/mem"), error)) return nullptr;
        if (!write_file(host->local_path("/dev/char/mem/smbios"), s.layout.smbios.data(),
                        s.layout.smbios.size(), error))
            return nullptr;
    }
    for (const auto &fault : s.scenario.faults) host->add_fault(fault);
    if (!write_pci_files(*host, error)) return nullptr;
    for (const auto &event : s.scenario.events) {
        EventSpec copy = event;
        Host *h = host.get();
        // Each event is copied into its closure, since the scenario's list may change later. Each
        // event is queued at its at_s converted to nanoseconds, so an event at 2.5 s runs when the
        // clock reaches 2500000000 ns.
        host->schedule(seconds_to_ns(event.at_s), [h, copy] { apply_event(*h, copy); });
    }
    s.ops = make_host_ops(*host, s);
    return host;
}

// The drivers are unregistered before an owned root is deleted.
Host::~Host() {
    detach();
    remove_root();
}

void Host::remove_root() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // Only a directory this host created is removed. Errors are ignored through ec, and own_root
    // is cleared so a second call does nothing.
    if (!s_->own_root || s_->root.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(s_->root, ec);
    s_->own_root = false;
}

Scenario &Host::scenario() { return s_->scenario; }
const RegionLayout &Host::layout() const { return s_->layout; }
const std::string &Host::root() const { return s_->root; }
// Plain concatenation, so host_path is expected to start with '/': "/dev/char/mem" becomes root +
// "/dev/char/mem".
std::string Host::local_path(const std::string &host_path) const { return s_->root + host_path; }
std::recursive_mutex &Host::state_mutex() { return s_->state_mu; }

// Returns the index of the first card with that name, or -1 when no card has it.
int Host::card_index(const std::string &name) const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    const auto &cards = s_->scenario.cards;
    for (size_t i = 0; i < cards.size(); ++i)
        if (cards[i].name == name) return static_cast<int>(i);
    return -1;
}

// A driver the scenario does not list counts as loaded.
bool Host::driver_loaded(const std::string &driver) const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    for (const auto &d : s_->scenario.drivers)
        if (d.name == driver) return d.loaded;
    return true;
}

void Host::set_driver_loaded(const std::string &driver, bool loaded) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // Counters are restarted only on the change from unloaded to loaded. The check must run before
    // the flag is written below, because driver_loaded reads the old value.
    if (loaded && !driver_loaded(driver)) {
        auto &cards = s_->scenario.cards;
        for (size_t c = 0; c < cards.size(); ++c)
            if (cards[c].driver == driver)
                for (size_t f = 0; f < cards[c].functions.size(); ++f)
                    restart_counters(static_cast<int>(c), static_cast<int>(f));
    }
    bool found = false;
    for (auto &d : s_->scenario.drivers)
        if (d.name == driver) {
            d.loaded = loaded;
            found = true;
        }
    // A driver the scenario did not list is added, so later lookups see the new state.
    if (!found) s_->scenario.drivers.push_back({driver, loaded});
    int id = native_driver_id(driver);
    if (id != 0 && s_->attached) {
        NativeDriverCtx &ctx = s_->drivers[static_cast<size_t>(id - 1)];
        std::string signature = driver + "_DrvMgmtToKernel";
        if (loaded)
            register_native_driver(ctx);
        else
            vmk_StandinUnregisterDriver(signature.c_str());
    }
    HostChange change;
    change.kind = HostChange::Kind::Driver;
    change.driver = driver;
    notify(change);
}

// The driver id sits in bits 32 and up, the bus in bits 16 to 23, the device in bits 8 to 15 and
// the function in bits 0 to 7, under fixed high bits. For example, driver 1, bus 3, device 0,
// function 1 gives those bits OR 0x100030001.
uint64_t Host::device_handle(int driver_id, uint8_t bus, uint8_t device, uint8_t function) {
    // Opaque to the agent; unique per driver and function, never 0.
    return 0x4F52000000000000ull | (uint64_t(driver_id) << 32) | (uint64_t(bus) << 16) |
           (uint64_t(device) << 8) | function;
}

std::array<uint8_t, 256> Host::config_space(int card, int function) const {
    // at() throws std::out_of_range for a card or function index that does not exist.
    const Card &c = s_->scenario.cards.at(static_cast<size_t>(card));
    return build_config_space(c, c.functions.at(static_cast<size_t>(function)));
}

PortCounters Host::counters_now(int card, int function) const {
    const Card &c = s_->scenario.cards.at(static_cast<size_t>(card));
    const PortData &p = c.functions.at(static_cast<size_t>(function)).port_data;
    PortCounters out = p.counters;
    // The counters grow linearly at each rate from counting_since_ns. The clamp keeps a start time
    // after now from subtracting.
    const int64_t counting = std::max<int64_t>(0, s_->now_ns - p.counting_since_ns);
    // Whole seconds plus the fraction, so a rate never overflows the product.
    uint64_t secs = static_cast<uint64_t>(counting / kNsPerSecond);
    uint64_t frac = static_cast<uint64_t>(counting % kNsPerSecond);
    // For 2.5 s of counting at 1000 frames per second: secs 2 and frac 500000000, which gives 2000
    // + 1000 * 500000000 / 1e9 = 2500.
    auto grow = [&](uint64_t rate) { return rate * secs + rate * frac / uint64_t(kNsPerSecond); };
    out.rxframes += grow(p.rate.rx_frames);
    // The unicast packet counters grow at the frame rates.
    out.rxupacks += grow(p.rate.rx_frames);
    out.rxbytes += grow(p.rate.rx_bytes);
    out.txframes += grow(p.rate.tx_frames);
    out.txupacks += grow(p.rate.tx_frames);
    out.txbytes += grow(p.rate.tx_bytes);
    return out;
}

void Host::restart_counters(int card, int function) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    Card &c = s_->scenario.cards.at(static_cast<size_t>(card));
    PortData &p = c.functions.at(static_cast<size_t>(function)).port_data;
    p.counters = PortCounters{};
    // Counters are zeroed and the growth baseline moves to now, so counters_now returns all zeros
    // until time passes.
    p.counting_since_ns = s_->now_ns;
}

const std::vector<uint8_t> &Host::nvm(int card) const { return s_->nvm.at(static_cast<size_t>(card)); }

void Host::add_listener(std::function<void(const HostChange &)> listener) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->listeners.push_back(std::move(listener));
}

void Host::notify(const HostChange &change) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // Listeners run under the state mutex. Because the mutex is recursive, a listener may call
    // back into the Host on the same thread.
    for (const auto &l : s_->listeners) l(change);
}

// --- memory -----------------------------------------------------------

bool Host::mem_read(uint64_t address, void *out, size_t length) const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->memory.read(address, out, length);
}

bool Host::mem_write(uint64_t address, const void *data, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->memory.write(address, data, length);
}

void Host::watch_memory(uint64_t address, size_t length, MemoryWatch watch) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->watches.push_back({address, length, std::move(watch)});
}

namespace {

uint32_t memory_word(const PhysMemory &memory, uint64_t address) {
    uint8_t b[4] = {};
    // An unreadable address reads as 0 instead of failing the caller.
    if (!memory.read(address, b, sizeof b)) return 0;
    return static_cast<uint32_t>(get_le(b, 4));
}

}  // namespace

void Host::product_read(uint64_t address, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    const PhysMemory &memory = s_->memory;
    s_->stats.product_read(address, length, [&memory](uint64_t a) { return memory_word(memory, a); }, s_->now_ns);
    // The last argument marks a read of exactly one whole, page-aligned page.
    s_->invariants.agent_read(memory, address, length, length == kPageSize && address % kPageSize == 0, s_->now_ns);
}

void Host::product_writing(uint64_t address, const void *data, size_t length, bool page) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->invariants.agent_write(s_->memory, address, static_cast<const uint8_t *>(data), length, page, s_->now_ns);
}

InvariantReport Host::check_invariants(bool final) const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->invariants.drain_files(true, s_->now_ns);
    InvariantReport report = s_->invariants.report(final, s_->now_ns);
    vmk_StandinChecks checks{};
    vmk_StandinGetChecks(&checks);
    InvariantResult &handles = report.results[static_cast<size_t>(Invariant::HandlesOnce)];
    // Handles still open count as leaked only in the final report, since a running product may
    // legitimately hold them.
    const uint64_t leaked = final ? checks.live : 0;
    handles.violations += checks.bad_destroys + checks.bad_invokes + leaked;
    if (checks.bad_destroys + checks.bad_invokes > 0) handles.examples.push_back(checks.first_problem);
    if (leaked > 0)
        handles.examples.push_back(std::to_string(checks.opened) + " handles opened, " +
                                   std::to_string(checks.destroyed) + " destroyed: " + std::to_string(leaked) +
                                   " never destroyed");
    InvariantResult &requests = report.results[static_cast<size_t>(Invariant::WellFormedRequests)];
    requests.violations += checks.signature_mismatches;
    // first_problem is added to the WellFormedRequests examples only when there were no bad
    // destroys or invokes, because otherwise it was already listed under HandlesOnce.
    if (checks.signature_mismatches > 0 && checks.bad_destroys + checks.bad_invokes == 0)
        requests.examples.push_back(checks.first_problem);
    return report;
}

void Host::cleanup_returned() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->invariants.cleanup_returned(s_->now_ns);
}

void Host::report_violation(Invariant rule, const std::string &detail) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->invariants.violation(rule, s_->now_ns, detail);
}

std::vector<NodeUse> Host::node_uses() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->invariants.node_uses();
}

void Host::product_wrote(uint64_t address, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    {
        const PhysMemory &memory = s_->memory;
        s_->stats.product_wrote(address, length, [&memory](uint64_t a) { return memory_word(memory, a); },
                                s_->now_ns);
    }
    // Copy first: a watch may add watches.
    auto watches = s_->watches;
    for (const auto &w : watches) {
        // Half-open ranges. A watch on [0x1000, 0x1010) sees a 1-byte write at 0x100f but not one
        // at 0x1010.
        bool overlaps = address < w.address + w.length && w.address < address + length;
        if (overlaps) w.fn(address, length);
    }
    HostChange change;
    change.kind = HostChange::Kind::Memory;
    notify(change);
}

std::vector<uint8_t> Host::mem_image(uint64_t end) const {
    // Requests past 256 MiB, and reads that fail, return an empty image.
    constexpr uint64_t kMaxImage = 256ull << 20;  // a dump is for people, not for terabytes
    if (end > kMaxImage) return {};
    std::vector<uint8_t> image(static_cast<size_t>(end));
    if (!mem_read(0, image.data(), image.size())) return {};
    return image;
}

// --- clock and events -------------------------------------------------

int64_t Host::now_ns() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->now_ns;
}

timespec Host::realtime() const {
    int64_t now = now_ns();
    timespec t{};
    // Wall time is clock_start_s plus host time. For example, a start of 1000 s and a now of 2.5e9
    // ns give 1002 s and 500000000 ns.
    t.tv_sec = static_cast<time_t>(s_->scenario.clock_start_s + now / kNsPerSecond);
    t.tv_nsec = static_cast<long>(now % kNsPerSecond);
    return t;
}

void Host::schedule(int64_t at_ns, std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // The sequence number orders events due at the same time, so they run in the order they were
    // scheduled.
    s_->events.emplace(std::make_pair(at_ns, s_->next_seq++), std::move(fn));
}

void Host::advance(int64_t ns) { advance_time(ns, true); }

void Host::advance_time(int64_t ns, bool announce) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // A negative or zero step moves nothing by itself, but it still runs events already due.
    int64_t target = s_->now_ns + (ns > 0 ? ns : 0);
    while (!s_->events.empty()) {
        auto it = s_->events.begin();
        int64_t at = it->first.first;
        if (at > target) break;
        auto fn = std::move(it->second);
        // The event is erased before it runs, so it may schedule further events, including ones
        // due within this same advance.
        s_->events.erase(it);
        // An event queued for a time already past runs at the current time, and the clock never
        // moves back.
        if (at > s_->now_ns) s_->now_ns = at;
        fn();
    }
    if (target > s_->now_ns) s_->now_ns = target;
    if (!announce) return;
    HostChange change;
    change.kind = HostChange::Kind::TimeAdvanced;
    notify(change);
}

void Host::charge(const std::string &kind, uint64_t units) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // While time is advancing for a charge, events that call charge again return here and cost
    // nothing more.
    if (s_->charging) return;  // an event of this charge does not pay again
    s_->stats.flush_files();
    // Costs from file activity, collected through on_file_act, are paid with the next charge,
    // including the empty-kind charge that a sleep makes.
    int64_t cost = s_->cost_debt_ns;
    s_->cost_debt_ns = 0;
    if (!kind.empty()) {
        const int64_t each = s_->scenario.costs.of(kind);
        // A cost table of hours per request is the scenario's business, but
        // host time must not wrap.
        if (each > 0) cost += units > uint64_t(INT64_MAX / 4 / each) ? INT64_MAX / 4 : each * int64_t(units);
    }
    if (cost <= 0) return;
    int64_t limit = 0;
    {
        std::lock_guard<std::mutex> wait(s_->wait_mu);
        limit = s_->time_limit_ns;
    }
    // Host time stops at the limit: what the agent does there takes no time.
    if (limit > 0) cost = std::min(cost, std::max<int64_t>(0, limit - s_->now_ns));
    if (cost <= 0) return;
    s_->charging = true;
    // Not announced: the legacy drivers' files follow the clock at sleeps and
    // at the host's changes, as rewriting them at every request would cost
    // far more than the request.
    advance_time(cost, false);
    s_->charging = false;
}

const char *access_kind_name(AccessPoint::Kind kind) {
    switch (kind) {
        case AccessPoint::Kind::LegacyRead: return "legacy read";
        case AccessPoint::Kind::LegacyWrite: return "legacy write";
        case AccessPoint::Kind::NativePageRead: return "native page read";
        case AccessPoint::Kind::NativePageWrite: return "native page write";
    }
    // Returned for a value outside the four enumerators.
    return "?";
}

void Host::access_point(AccessPoint::Kind kind, uint64_t address, uint64_t length) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    AccessPoint point;
    point.kind = kind;
    // The index counts from 0 and is reset by attach(), so each attachment numbers its access
    // points afresh.
    point.index = s_->access_count++;
    point.time_ns = s_->now_ns;
    point.address = address;
    point.length = length;
    if (s_->access_hook) s_->access_hook(point);
}

void Host::set_access_hook(AccessHook hook) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->access_hook = std::move(hook);
}

uint64_t Host::access_points() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->access_count;
}

void Host::set_time_limit(int64_t limit_ns) {
    std::lock_guard<std::mutex> lock(s_->wait_mu);
    s_->time_limit_ns = limit_ns;
}

void Host::set_speed(double speed) {
    std::lock_guard<std::mutex> lock(s_->wait_mu);
    // A speed of zero or below is stored as 0, which sleep_for treats as no pacing against wall
    // time.
    s_->speed = speed > 0 ? speed : 0;
}

bool Host::wait_until_settled(int64_t wall_timeout_ms) {
    std::unique_lock<std::mutex> lock(s_->wait_mu);
    // Settled means a sleep stopped at the time limit or the product exited, both set in the
    // binding. A timeout of zero or below waits without end, and wait_for returns false if the
    // timeout passes first.
    auto settled = [this] { return s_->at_limit || s_->exited; };
    if (wall_timeout_ms <= 0) {
        s_->wait_cv.wait(lock, settled);
        return true;
    }
    return s_->wait_cv.wait_for(lock, std::chrono::milliseconds(wall_timeout_ms), settled);
}

bool Host::at_time_limit() const {
    std::lock_guard<std::mutex> lock(s_->wait_mu);
    // Set by a sleep that reached the time limit, and cleared by attach().
    return s_->at_limit;
}

// --- log -------------------------------------------------------------

std::vector<LogLine> Host::log_lines() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // Returns a copy, so the caller can read it while the product keeps logging.
    return s_->log;
}

std::string Host::log_ident() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->log_ident;
}

void Host::set_log_echo(FILE *stream) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->log_echo = stream;
}

// --- exit ------------------------------------------------------------

bool Host::exit_requested() const {
    std::lock_guard<std::mutex> lock(s_->wait_mu);
    // Set by the table's exit_process before it runs the exit handler.
    return s_->exited;
}

int Host::exit_status() const {
    std::lock_guard<std::mutex> lock(s_->wait_mu);
    return s_->exit_status;
}

void Host::set_exit_handler(std::function<void(int status)> handler) {
    std::lock_guard<std::mutex> lock(s_->wait_mu);
    s_->exit_handler = std::move(handler);
}

// --- faults ----------------------------------------------------------

void Host::add_fault(const Fault &fault) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // The remaining count comes from times, and a negative skip is stored as 0. take_fault
    // consumes both.
    s_->faults.push_back({fault, fault.times, fault.skip > 0 ? fault.skip : 0});
    HostChange change;
    change.kind = HostChange::Kind::Faults;
    notify(change);
}

void Host::clear_faults() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->faults.clear();
    HostChange change;
    change.kind = HostChange::Kind::Faults;
    notify(change);
}

namespace {

bool fault_matches(const Fault &f, const Host::FaultQuery &q, int64_t now_ns) {
    // "*" matches every operation except the host's own clock reads and sleeps. A selector field
    // that is empty or negative matches any value. The active window starts at from_s inclusive
    // and ends at until_s exclusive, and a negative until_s means the window never ends.
    if (f.op != "*" && f.op != q.op) return false;
    // The host's own clock and sleeps are no request: "*" leaves them.
    if (f.op == "*" && (q.op == "clock" || q.op == "sleep")) return false;
    if (!f.driver.empty() && f.driver != q.driver) return false;
    if (f.bus >= 0 && f.bus != q.bus) return false;
    if (f.device >= 0 && f.device != q.device) return false;
    if (f.function >= 0 && f.function != q.function) return false;
    if (!f.path.empty() && f.path != q.path) return false;
    if (now_ns < seconds_to_ns(f.from_s)) return false;
    if (f.until_s >= 0 && now_ns >= seconds_to_ns(f.until_s)) return false;
    return true;
}

}  // namespace

std::optional<Fault> Host::take_fault(const FaultQuery &q) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    std::optional<Fault> hit;
    for (auto &af : s_->faults) {
        // A remaining count of 0 marks a used-up fault. A negative count is never decremented, so
        // that fault fires without limit.
        if (af.left == 0 || !fault_matches(af.fault, q, s_->now_ns)) continue;
        // Matching queries first consume the skip count. With skip 2 and times 1, the third
        // matching query gets the fault and later ones get none.
        if (af.skip > 0) {
            --af.skip;
            continue;
        }
        if (af.left > 0) --af.left;
        // The first matching fault, in the order added, wins. Only that one is consumed.
        hit = af.fault;
        break;
    }
    // The observer sees every query, including misses.
    if (s_->fault_observer) s_->fault_observer(q, hit.has_value());
    return hit;
}

std::optional<Fault> Host::peek_fault(const FaultQuery &q) const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    for (const auto &af : s_->faults)
        if (af.left != 0 && af.skip == 0 && fault_matches(af.fault, q, s_->now_ns)) return af.fault;
    return std::nullopt;
}

void Host::set_fault_observer(std::function<void(const FaultQuery &, bool)> observer) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->fault_observer = std::move(observer);
}

// --- native calls ----------------------------------------------------

std::vector<NativeCall> Host::native_calls() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->native_calls;
}

void Host::clear_native_calls() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->native_calls.clear();
}

// --- counted costs ---------------------------------------------------

RunStats Host::stats() const {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    return s_->stats.snapshot();
}

void Host::host_files_begin() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->stats.host_files_begin();
    // Files are drained around the host's own file writes, so that activity is told apart from the
    // agent's.
    s_->invariants.drain_files(true, s_->now_ns);
}

void Host::host_files_end() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->stats.host_files_end();
    s_->invariants.drain_files(false, s_->now_ns);
}

void Host::count(const std::string &name, uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->stats.note(name, n);
}

void Host::count_memory_request(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->stats.note_memory_request(name);
}

// --- legacy hooks ----------------------------------------------------

void Host::set_ioctl_handler(IoctlHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->ioctl_handler = std::move(handler);
}

void Host::set_command_handler(CommandHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->command_handler = std::move(handler);
}

void Host::set_open_handler(OpenHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    s_->open_handler = std::move(handler);
}

// --- binding ---------------------------------------------------------

const orvek_host_ops *Host::attach() {
    {
        std::lock_guard<std::mutex> lock(s_->wait_mu);
        // The wake and limit flags are reset under the wait mutex before anything else, so sleeps
        // after a re-attach run normally again.
        s_->woken = false;
        s_->at_limit = false;
    }
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    const char *names[2] = {"olkn", "varnen"};
    for (int i = 0; i < 2; ++i) {
        NativeDriverCtx &ctx = s_->drivers[static_cast<size_t>(i)];
        ctx.state = s_.get();
        ctx.host = this;
        // Ids start at 1, matching the id - 1 indexing in set_driver_loaded. An unloaded driver is
        // explicitly unregistered, so no earlier registration survives.
        ctx.driver_id = i + 1;
        ctx.name = names[i];
        std::string signature = ctx.name + "_DrvMgmtToKernel";
        if (driver_loaded(ctx.name))
            register_native_driver(ctx);
        else
            vmk_StandinUnregisterDriver(signature.c_str());
    }
    s_->attached = true;
    std::vector<std::string> card_names;
    for (const auto &card : s_->scenario.cards) card_names.push_back(card.name);
    s_->stats.start(s_->root, s_->layout, card_names, s_->now_ns);
    s_->invariants.start(s_->layout, s_->scenario);
    s_->invariants.watch_files(s_->root);
    // Handle checks restart with each attachment, so check_invariants reports only this run.
    vmk_StandinResetChecks();
    s_->cost_debt_ns = 0;
    s_->access_count = 0;
    State *state = s_.get();
    s_->stats.on_file_act = [state](const std::string &name, uint64_t n) {
        // Each counted file action adds its scenario cost to a debt that the next charge pays as
        // host time.
        state->cost_debt_ns += state->scenario.costs.of(name) * static_cast<int64_t>(n);
    };
    vmk_StandinSetOpenObserver(count_mgmt_open, s_.get());
    return &s_->ops;
}

void Host::detach() {
    std::lock_guard<std::recursive_mutex> lock(s_->state_mu);
    // Only an attached host unregisters, so calling it twice, or from the destructor after an
    // explicit detach, does nothing.
    if (!s_->attached) return;
    vmk_StandinClearOpenObserver(s_.get());
    vmk_StandinUnregisterDriver("olkn_DrvMgmtToKernel");
    vmk_StandinUnregisterDriver("varnen_DrvMgmtToKernel");
    s_->attached = false;
}

}  // namespace hostsim
