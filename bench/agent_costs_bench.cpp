// What the agent costs its host, per start-up, per OCS poll and per OCB poll
// of one card, on hosts of 1, 8 and 64 supported cards (native, legacy,
// mixed). The real provider library runs on the simulated host, which counts
// every request; those counts are the user counters. The time reported is
// the agent thread's CPU time per job run (manual time), not the wall time of
// the whole simulated run around it.
//
// The library comes from --library=PATH, else $ORVEK_BENCH_LIBRARY, else the
// one built beside this program, so one benchmark can measure two builds of
// the product. --runs=N sets the simulated runs per benchmark (3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/host_stats.h"
#include "hostsim/run.h"
#include "bench/agent_heap.h"
#include "tests/hostsim/long_run.h"
#include "tests/hostsim/many_cards.h"

namespace {

using hostsim::Counts;
using hostsim::JobStats;
using hostsim::RunStats;
using hostsim_test::CardMix;

std::string g_library = ORVEK_PROVIDER_LIBRARY;
int g_runs_per_case = 3;  // --runs=N: simulated runs (pairs) per benchmark
bool g_failed = false;    // a case could not be measured: the program fails

// One job kind's totals over a span of a run.
struct Span {
    uint64_t runs = 0;
    int64_t cpu_ns = 0;
    Counts counts;
    void add(const JobStats &j) {
        runs += j.runs;
        cpu_ns += j.cpu_ns;
        for (const auto &[name, n] : j.counts) counts[name] += n;
    }
};

enum class Job { Startup, Ocs, Ocb };

bool is_single_ocb(const std::string &kind) {
    return kind.rfind("OCB ", 0) == 0 && kind.find(" + ") == std::string::npos;
}

Span totals(const RunStats &stats, Job job) {
    Span s;
    for (const JobStats &j : stats.jobs) {
        if ((job == Job::Startup && j.kind == "start-up") || (job == Job::Ocs && j.kind == "OCS") ||
            (job == Job::Ocb && is_single_ocb(j.kind)))
            s.add(j);
    }
    return s;
}

Span minus(const Span &later, const Span &earlier) {
    Span d = later;
    d.runs -= earlier.runs;
    d.cpu_ns -= earlier.cpu_ns;
    for (const auto &[name, n] : earlier.counts) d.counts[name] -= n;
    return d;
}

// Runs of the same scenario to two limits a whole number of OCB periods
// apart: the host is deterministic, so the longer run repeats the shorter one
// up to its limit, and the difference holds only steady polls (the first OCB
// poll after start-up waits for the processor to grant again).
struct CaseRuns {
    RunStats shorter, longer;
    std::string error;
};

constexpr double kOcbPeriod = 60;
constexpr int kSteadyRounds = 2;

RunStats run_once(const hostsim::Scenario &scenario, double seconds, std::string &error) {
    hostsim::RunOptions o;
    o.scenario = scenario;
    o.library = g_library;
    o.seconds = seconds;
    o.stats = true;
    o.out = nullptr;
    o.err = stderr;
    hostsim::RunResult r = hostsim::run_host(o);
    if (!r.error.empty()) error = r.error;
    else if (r.status != 0) error = "the run ended with status " + std::to_string(r.status);
    return r.stats;
}

CaseRuns run_case(CardMix mix, int cards) {
    const hostsim::Scenario scenario = hostsim_test::many_cards_scenario(mix, cards);
    const int on_host = hostsim_test::cards_on_host(mix, cards);
    CaseRuns c;
    // The shorter run must end after every card's first poll; start-up may
    // take host time of its own.
    for (double first = 30; first <= 30 * 256; first *= 4) {
        c.shorter = run_once(scenario, first, c.error);
        if (!c.error.empty()) return c;
        if (totals(c.shorter, Job::Ocb).runs < static_cast<uint64_t>(on_host)) continue;
        c.longer = run_once(scenario, first + kSteadyRounds * kOcbPeriod, c.error);
        return c;
    }
    c.error = "start-up never ended";
    return c;
}

// Fresh runs for each iteration, shared by the three jobs of a host.
std::map<std::pair<int, int>, std::vector<CaseRuns>> g_runs;

const CaseRuns &case_runs(CardMix mix, int cards, size_t iteration) {
    auto &runs = g_runs[{static_cast<int>(mix), cards}];
    while (runs.size() <= iteration) runs.push_back(run_case(mix, cards));
    return runs[iteration];
}

uint64_t sum_prefix(const Counts &counts, const std::string &prefix) {
    uint64_t n = 0;
    for (const auto &[name, v] : counts)
        if (name.rfind(prefix, 0) == 0) n += v;
    return n;
}

uint64_t count_of(const Counts &counts, const std::string &name) {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

// The counters shown per job run: families of host requests, the semaphore,
// and host time where the host charges it.
std::map<std::string, double> per_run(const Span &s) {
    std::map<std::string, double> out;
    if (s.runs == 0) return out;
    const double runs = static_cast<double>(s.runs);
    auto put = [&](const char *name, double v) { out[name] = v / runs; };
    put("mgmt_open", static_cast<double>(count_of(s.counts, "mgmt.open")));
    put("mgmt_invoke", static_cast<double>(sum_prefix(s.counts, "mgmt.invoke.")));
    put("device_list", static_cast<double>(count_of(s.counts, "mgmt.invoke.device_list")));
    put("node_open", static_cast<double>(count_of(s.counts, "node.open")));
    put("node_ioctl", static_cast<double>(sum_prefix(s.counts, "node.ioctl.")));
    put("file_open", static_cast<double>(count_of(s.counts, "file.open") + count_of(s.counts, "file.opendir")));
    put("file_read", static_cast<double>(count_of(s.counts, "file.read")));
    put("shell", static_cast<double>(count_of(s.counts, "shell.run")));
    put("pages", static_cast<double>(count_of(s.counts, "mem.native_pages_read") +
                                     count_of(s.counts, "mem.native_pages_written")));
    put("legacy_xfers",
        static_cast<double>(count_of(s.counts, "mem.legacy_reads") + count_of(s.counts, "mem.legacy_writes")));
    put("sem_attempts", static_cast<double>(count_of(s.counts, "semaphore.attempts")));
    put("sem_hold_ms", static_cast<double>(count_of(s.counts, "semaphore.hold_ns")) / 1e6);
    // Host time the host charged for the agent's requests, under whatever
    // name it counts it ("...host_ns").
    for (const auto &[name, v] : s.counts) {
        const std::string suffix = "host_ns";
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            name.find("semaphore") == std::string::npos)
            out["host_ms"] += static_cast<double>(v) / 1e6 / runs;
    }
    return out;
}

void bench_job(benchmark::State &state, Job job, CardMix mix) {
    const int cards = static_cast<int>(state.range(0));
    std::map<std::string, double> sums;
    size_t iteration = 0;
    for (auto _ : state) {
        const CaseRuns &c = case_runs(mix, cards, iteration++);
        if (!c.error.empty()) {
            g_failed = true;
            state.SkipWithError(c.error.c_str());
            break;
        }
        Span span = job == Job::Startup ? totals(c.longer, job) : minus(totals(c.longer, job), totals(c.shorter, job));
        if (span.runs == 0) {
            g_failed = true;
            state.SkipWithError("no job run of this kind");
            break;
        }
        state.SetIterationTime(static_cast<double>(span.cpu_ns) / 1e9 / static_cast<double>(span.runs));
        for (const auto &[name, v] : per_run(span)) sums[name] += v;
        sums["runs"] += static_cast<double>(span.runs);
    }
    if (iteration == 0) return;
    for (const auto &[name, v] : sums) state.counters[name] = v / static_cast<double>(iteration);
    state.counters["cards"] = hostsim_test::cards_on_host(mix, cards);
    state.SetLabel(hostsim_test::mix_name(mix));
}

// The heap the agent holds at host-time samples over a long run: after
// start-up, after the first minute, and after the last poll. Counted by the
// allocator of agent_heap.h, or in sanitizer builds as the whole process's
// heap. ORVEK_BENCH_HEAP_TRACE=1 prints every sample that differs from the
// one before it.
uint64_t g_heap_polls = 100000;  // --heap-polls=N

void bench_heap(benchmark::State &state, CardMix mix) {
    const int cards = static_cast<int>(state.range(0));
    const bool trace = std::getenv("ORVEK_BENCH_HEAP_TRACE") != nullptr;
    for (auto _ : state) {
        hostsim_test::HeapProbe probe;
        if (agent_heap::available()) {
            probe.measure = [] { return static_cast<uint64_t>(agent_heap::live_bytes()); };
            probe.after_load = [](const std::string &library) {
                const size_t slash = library.rfind('/');
                agent_heap::watch_library(library.c_str() + (slash == std::string::npos ? 0 : slash + 1));
            };
        }
        const hostsim_test::LongRun run =
            hostsim_test::run_long(hostsim_test::many_cards_scenario(mix, cards), g_library, g_heap_polls, 5, probe);
        agent_heap::reset();
        if (!run.error.empty() || run.agent_exited || run.samples.empty()) {
            g_failed = true;
            state.SkipWithError(run.error.empty() ? "the agent ended" : run.error.c_str());
            break;
        }
        const hostsim_test::HeapSample *minute = &run.samples.back();
        for (const auto &s : run.samples)
            if (s.host_ns >= 60 * hostsim::kNsPerSecond) {
                minute = &s;
                break;
            }
        uint64_t highest = minute->bytes;
        for (const auto &s : run.samples) {
            if (s.host_ns > minute->host_ns) highest = std::max(highest, s.bytes);
            if (trace && (&s == &run.samples.front() || s.bytes != (&s)[-1].bytes))
                std::fprintf(stderr, "heap at %.1f s: %llu\n", static_cast<double>(s.host_ns) / 1e9,
                             static_cast<unsigned long long>(s.bytes));
        }
        state.SetIterationTime(1);
        state.counters["heap_startup"] = static_cast<double>(run.samples.front().bytes);
        state.counters["heap_minute"] = static_cast<double>(minute->bytes);
        state.counters["heap_end"] = static_cast<double>(run.samples.back().bytes);
        state.counters["growth"] = static_cast<double>(highest - minute->bytes);
        state.counters["ocs_polls"] = static_cast<double>(run.ocs_polls);
        state.counters["ocb_polls"] = static_cast<double>(run.ocb_polls);
        state.counters["cards"] = hostsim_test::cards_on_host(mix, cards);
    }
    state.SetLabel(std::string(hostsim_test::mix_name(mix)) +
                   (agent_heap::available() ? ", agent's heap" : ", whole process's heap"));
}

void register_all() {
    const std::pair<const char *, Job> jobs[] = {{"startup", Job::Startup}, {"ocs_poll", Job::Ocs}, {"ocb_poll", Job::Ocb}};
    const CardMix mixes[] = {CardMix::Native, CardMix::Legacy, CardMix::Mixed};
    for (const auto &[job_name, job] : jobs)
        for (CardMix mix : mixes) {
            std::string name = std::string(job_name) + "/" + hostsim_test::mix_name(mix);
            const Job j = job;
            benchmark::RegisterBenchmark(name.c_str(), [j, mix](benchmark::State &st) { bench_job(st, j, mix); })
                ->Arg(1)
                ->Arg(8)
                ->Arg(64)
                ->UseManualTime()
                ->Iterations(g_runs_per_case)
                ->Unit(benchmark::kMicrosecond);
        }
    for (CardMix mix : {CardMix::Native, CardMix::Mixed}) {
        std::string name = std::string("heap/") + hostsim_test::mix_name(mix);
        benchmark::RegisterBenchmark(name.c_str(), [mix](benchmark::State &st) { bench_heap(st, mix); })
            ->Arg(mix == CardMix::Native ? 1 : 2)
            ->UseManualTime()
            ->Iterations(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *env = std::getenv("ORVEK_BENCH_LIBRARY"); env && *env) g_library = env;
    // Our own option, taken out before the benchmark library sees the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--library=", 10) == 0) {
            g_library = argv[i] + 10;
            continue;
        }
        if (std::strncmp(argv[i], "--heap-polls=", 13) == 0) {
            g_heap_polls = std::max<uint64_t>(13, std::strtoull(argv[i] + 13, nullptr, 10));
            continue;
        }
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            g_runs_per_case = std::max(1, std::atoi(argv[i] + 7));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("library", g_library);
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ran == 0 || g_failed ? 1 : 0;
}
