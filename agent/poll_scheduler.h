// The agent's scheduler: a table of periodic jobs run one at a time on the
// agent thread, earliest due first.
//
// A job advances its own `next_time`; the scheduler only picks, sleeps until
// the pick is due and calls it. Jobs are added during start-up and never
// removed, so the table does not move while a job runs.
#ifndef ORVEK_AGENT_POLL_SCHEDULER_H
#define ORVEK_AGENT_POLL_SCHEDULER_H

#include <time.h>

#include "common_api/common_api.h"

struct poll_entry;

// A job: its own entry, the agent's library handle, and the argument it was
// added with.
typedef void (*pollfunc_t)(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *arg);

// One scheduled job. Times are CLOCK_REALTIME readings.
struct poll_entry {
    struct timespec time_now;   // when the job last finished its work; set by the job
    struct timespec next_time;  // when the job is next due
    struct timespec interval;   // the job's period
    pollfunc_t poll;
    void *arg;
};

// The job table, in the order the jobs were added. `poll_count` only grows.
extern struct poll_entry *poll_entries;
extern int poll_count;

// Orders by seconds, then nanoseconds: negative when `a` is earlier than `b`,
// 0 when equal, positive when later.
int time_compare(const struct timespec *a, const struct timespec *b);
// *t += *incr, carrying whole seconds out of the nanoseconds.
void time_incr(struct timespec *t, const struct timespec *incr);
// later - earlier, borrowing a second when the nanoseconds come out negative.
struct timespec time_diff(const struct timespec *later, const struct timespec *earlier);

// Set when the table could not grow: the agent then starts no job and ends.
extern bool poll_table_failed;

// Appends a job that is due at once. When the table cannot grow, logs it and
// sets poll_table_failed instead.
void add_poll_entry(pollfunc_t poll, struct timespec *interval, void *arg);

// One scheduling step: picks the earliest due job (ties to the one added
// first), sleeps until it is due, runs it. A sleep cut short runs nothing (the
// next step sleeps the rest). A job due more than one period ahead (the wall
// clock set back) is made due one period from now, one late by more than a
// period (set forward, or a long stall) due now, and the step ends there: no
// sleep outlasts a period, and missed periods are skipped, not run back to
// back. An unreadable clock is taken to stand where the last sleep ended.
void poll_one(COMMON_AGENT_HANDLE cah);

// Runs the jobs until a stop is requested, then closes the library handle
// (CommonAgentExit) and returns. With no job at all it logs "No devices to
// poll", closes the handle and returns at once, as it does when a job could
// not be added; the process goes on.
void poll_loop(COMMON_AGENT_HANDLE cah);

// Empties the job table (releases its memory) and forgets a failure to grow
// it. For a fresh start of the agent in a process that ran one before.
void clear_poll_entries();

#endif
