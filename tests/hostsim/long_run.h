// A long run of the real provider library on a simulated host, with the
// process's heap sampled in host time: for the leak test and for the memory
// figures of the benchmarks.
//
// The heap is measured from outside the product: glibc's allocator
// statistics, or the sanitizer allocator's when built with AddressSanitizer.
// It is the whole process's, so the host keeps nothing growing of its own
// during the run: the native request log is emptied at every sample, and a
// small processor written here grants each released window again after
// 20 ms without keeping a history (the full management processor records
// every grant and release).
#ifndef ORVEK_TESTS_HOSTSIM_LONG_RUN_H
#define ORVEK_TESTS_HOSTSIM_LONG_RUN_H

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ORVEK_LONG_RUN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEK_LONG_RUN_ASAN 1
#endif
#endif
#if defined(ORVEK_LONG_RUN_ASAN)
// The sanitizer runtime's count; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "hostsim/management_processor.h"
#include "hostsim/region_decoder.h"
#include "standin/loader/cmpi_loader.h"

namespace hostsim_test {

// Bytes the process has allocated and not freed.
inline uint64_t heap_in_use() {
#if defined(ORVEK_LONG_RUN_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

struct HeapSample {
    int64_t host_ns = 0;
    uint64_t bytes = 0;
};

struct LongRun {
    std::string error;  // set up or run failure; empty when it ran
    std::vector<HeapSample> samples;
    uint64_t ocs_polls = 0;
    uint64_t ocb_polls = 0;  // all cards
    uint64_t ocb_releases = 0;
    size_t log_lines = 0;
    bool agent_exited = false;
};

// Grants every OCBB window again `pause_ns` after the agent releases it.
inline void grant_after_release(hostsim::Host &host, int64_t pause_ns) {
    using namespace hostsim;
    const RegionLayout &layout = host.layout();
    if (!layout.ocbb_present) return;
    for (uint32_t i = 0; i < layout.ocbb_count; ++i) {
        const uint64_t word = layout.ocbb_buffer + uint64_t{layout.ocbb_instance_size} * i + region::kDataAccessOffset;
        host.watch_memory(word, 4, [&host, word, pause_ns](uint64_t, size_t) {
            uint8_t b[4] = {};
            if (!host.mem_read(word, b, 4)) return;
            if ((b[0] & b[1] & b[2] & b[3]) != 0xFF) return;  // not a release
            host.schedule(host.now_ns() + pause_ns, [&host, word] {
                const uint8_t granted[4] = {0, 0, 0, 0};
                host.mem_write(word, granted, 4);
            });
        });
    }
}

// What a sample measures (the process's heap by default), and what runs once
// the library is loaded, before the provider starts.
struct HeapProbe {
    uint64_t (*measure)() = heap_in_use;
    void (*after_load)(const std::string &library) = nullptr;
};

// Runs the library at `library` on a host of `scenario` until `polls` OCS
// polls have run, sampling the heap every `sample_every_s` of host time, at
// the middle of an OCS period (the agent sleeps there between its jobs).
inline LongRun run_long(hostsim::Scenario scenario, const std::string &library, uint64_t polls,
                        double sample_every_s, HeapProbe probe = {}) {
    using namespace hostsim;
    LongRun out;
    std::string error;
    std::unique_ptr<Host> host = Host::create(scenario, error);
    if (!host) {
        out.error = "cannot build the host: " + error;
        return out;
    }
    if (!install_legacy_drivers(*host, error)) {
        out.error = "cannot install the legacy drivers: " + error;
        return out;
    }
    grant_after_release(*host, 20 * kNsPerSecond / 1000);
    const int64_t period_ns = int64_t{scenario.regions.ocsd.request_interval} * kNsPerSecond;
    const int64_t every_ns = static_cast<int64_t>(sample_every_s * static_cast<double>(kNsPerSecond));
    // The first OCS poll comes at 0 s: `polls` of them end at (polls - 1)
    // periods; the last sample follows it at half a period.
    const int64_t end_ns = static_cast<int64_t>(polls - 1) * period_ns + period_ns / 2;
    // One sample event pending at a time, each scheduling the next: events
    // queued up front would free their memory as the run goes and hide a
    // growth.
    out.samples.reserve(static_cast<size_t>(end_ns / every_ns) + 2);
    struct Sampler {
        Host *host;
        std::vector<HeapSample> *samples;
        uint64_t (*measure)();
        int64_t every_ns, end_ns;
        void at(int64_t when) const {
            if (when > end_ns) return;
            const Sampler self = *this;
            host->schedule(when, [self, when] {
                self.host->clear_native_calls();
                self.samples->push_back({when, self.measure()});
                self.at(when + self.every_ns);
            });
        }
    };
    Sampler{host.get(), &out.samples, probe.measure, every_ns, end_ns}.at(period_ns / 2);
    host->set_time_limit(end_ns + period_ns / 4);
    {
        cmpi_loader loader;
        if (!loader.load(library.c_str())) {
            out.error = std::string("cannot load the provider library: ") + loader.error();
            return out;
        }
        if (probe.after_load) probe.after_load(library);
        if (loader.bind_host(host->attach()) != 0 || loader.create() == nullptr) {
            out.error = "the provider did not start";
            return out;
        }
        host->wait_until_settled(0);
        out.agent_exited = host->exit_requested();
        if (!out.agent_exited) loader.cleanup(true);
        loader.bind_host(nullptr);
    }
    const RunStats stats = host->stats();
    for (const JobStats &j : stats.jobs) {
        if (j.kind == "OCS") out.ocs_polls += j.runs;
        if (j.kind.rfind("OCB ", 0) == 0 && j.kind.find(" + ") == std::string::npos) {
            out.ocb_polls += j.runs;
            auto it = j.counts.find("semaphore.releases");
            if (it != j.counts.end()) out.ocb_releases += it->second;
        }
    }
    out.log_lines = host->log_lines().size();
    host->detach();
    return out;
}

}  // namespace hostsim_test

#endif
