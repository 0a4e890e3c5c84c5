#include "agent/poll_scheduler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/driver_memo.h"
#include "platform/host.h"

struct poll_entry *poll_entries = nullptr;
int poll_count = 0;
bool poll_table_failed = false;

namespace {
constexpr long kNanosPerSecond = 1000000000L;

// Where the scheduler last knew the clock to be: its latest reading, or the
// due time its latest sleep ran to. Stands in for a clock that cannot be read.
struct timespec sched_now;
}

int time_compare(const struct timespec *a, const struct timespec *b) {
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

void time_incr(struct timespec *t, const struct timespec *incr) {
    t->tv_sec += incr->tv_sec;
    t->tv_nsec += incr->tv_nsec;
    while (t->tv_nsec > kNanosPerSecond - 1) {
        t->tv_nsec -= kNanosPerSecond;
        t->tv_sec += 1;
    }
}

struct timespec time_diff(const struct timespec *later, const struct timespec *earlier) {
    struct timespec d;
    d.tv_sec = later->tv_sec - earlier->tv_sec;
    d.tv_nsec = later->tv_nsec - earlier->tv_nsec;
    if (d.tv_nsec < 0) {
        d.tv_sec -= 1;
        d.tv_nsec += kNanosPerSecond;
    }
    return d;
}

void add_poll_entry(pollfunc_t poll, struct timespec *interval, void *arg) {
    int count = poll_count + 1;
    void *grown = realloc(poll_entries, static_cast<size_t>(count) * sizeof(struct poll_entry));
    if (grown == nullptr) {
        int err = errno;
        host_log("realloc failed: %s (%d)\n", strerror(err), err);
        // The agent runs in the broker's process: it ends itself, never the
        // process (see poll_loop).
        poll_table_failed = true;
        return;
    }
    poll_entries = static_cast<struct poll_entry *>(grown);
    poll_count = count;

    struct poll_entry *pe = &poll_entries[count - 1];
    memset(static_cast<void *>(pe), 0, sizeof *pe);
    // Due at once.
    if (host_clock_realtime(&pe->next_time) != 0) {
        host_log("add_poll_entry: clock_gettime failed: %d\n", errno);
    }
    pe->poll = poll;
    if (interval != nullptr) pe->interval = *interval;
    pe->arg = arg;
}

namespace {

bool periodic(const struct poll_entry *pe) { return pe->interval.tv_sec > 0 || pe->interval.tv_nsec > 0; }

// No job is due more than one period ahead of now, nor late by more than one
// period, unless the wall clock was stepped back or forward (or the agent
// stood still for a long time). Such a job is put back on the clock: due one
// period from now, or now. True when a job moved.
bool put_jobs_on_clock(const struct timespec *now) {
    bool moved = false;
    for (int i = 0; i < poll_count; ++i) {
        struct poll_entry *pe = &poll_entries[i];
        if (!periodic(pe)) continue;
        struct timespec ahead = *now;
        time_incr(&ahead, &pe->interval);
        struct timespec behind = time_diff(now, &pe->interval);
        if (time_compare(&pe->next_time, &ahead) > 0) {
            pe->next_time = ahead;
            moved = true;
        } else if (time_compare(&pe->next_time, &behind) < 0) {
            // Due now, just past, so it runs at once without a sleep as any
            // late job does.
            static const struct timespec kTick = {0, 1};
            pe->next_time = time_diff(now, &kTick);
            moved = true;
        }
    }
    return moved;
}

// Earliest due first; only a strictly earlier entry displaces the pick, so
// equal times go to the job added first.
struct poll_entry *earliest_job() {
    struct poll_entry *pe = &poll_entries[0];
    for (int i = 1; i < poll_count; ++i) {
        if (time_compare(&poll_entries[i].next_time, &pe->next_time) < 0) pe = &poll_entries[i];
    }
    return pe;
}

}  // namespace

void poll_one(COMMON_AGENT_HANDLE cah) {
    if (poll_count <= 0) return;

    struct poll_entry *pe = earliest_job();
    struct timespec now{};
    if (host_clock_realtime(&now) != 0) {
        host_log("poll_one: clock_gettime failed: %d\n", errno);
        // Go by the schedule instead: a zero time would mean a sleep of decades.
        now = sched_now.tv_sec != 0 ? sched_now : pe->next_time;
    }
    // A stepped clock: pick again from the moved schedule, rather than
    // sleeping through the step or running every missed period back to back.
    if (put_jobs_on_clock(&now)) pe = earliest_job();
    if (time_compare(&now, &pe->next_time) <= 0) {
        struct timespec wait = time_diff(&pe->next_time, &now);
        if (host_sleep(&wait) != 0) {
            int err = errno;
            // A stop request cuts the sleep short on purpose: leave without
            // starting another job.
            if (host_stop_requested()) return;
            host_log("poll_one: nanosleep returned error %d\n", err);
            // Cut short (a signal) before the job is due: the next step sleeps
            // what is left, so the job keeps its time and period.
            if (wait.tv_sec != 0 || wait.tv_nsec != 0) {
                sched_now = now;
                return;
            }
        }
        sched_now = pe->next_time;
    } else {
        sched_now = now;
    }
    // Each job searches the drivers afresh, once: what the last one found
    // may have changed while the agent slept.
    driver_memo_new_job();
    pe->poll(pe, cah, pe->arg);
}

void poll_loop(COMMON_AGENT_HANDLE cah) {
    // Nothing to poll, or a job that could not be added: the agent ends
    // here, alone. Ending the process would take the broker's provider
    // process, and every request in flight in it, down too.
    if (poll_count == 0 && !host_stop_requested() && !poll_table_failed) host_log("No devices to poll");
    // A stop request ends the loop between jobs.
    while (poll_count > 0 && !host_stop_requested() && !poll_table_failed) {
        poll_one(cah);
        fflush(stdout);
    }
    CommonAgentExit(cah);
}

void clear_poll_entries() {
    free(poll_entries);
    poll_entries = nullptr;
    poll_count = 0;
    poll_table_failed = false;
    sched_now = {};
}
