// What one job of the agent learns about the host's drivers, kept so that the
// many accesses of one job do not search again: whether a legacy driver
// answered the discovery, the native drivers' device lists and the
// platform's NIC list.
//
// The agent begins each job (its start-up, each scheduled poll) with
// driver_memo_new_job() and ends with driver_memo_end(). Outside a job nothing
// is kept and every caller searches afresh. What a job learnt is dropped at
// the next job, so a driver that loads or unloads is seen by the next job;
// the device lists also go when host time passes (a sleep) and when a native
// request fails, as handles may then have changed.
#ifndef ORVEK_PLATFORM_DRIVER_MEMO_H
#define ORVEK_PLATFORM_DRIVER_MEMO_H

void driver_memo_new_job();
void driver_memo_end();

// 0 outside a job; otherwise a number that changes at every job.
unsigned driver_memo_job();
// 0 outside a job; otherwise a number that changes at every job, every sleep
// and every failed native request: device lists kept under another number
// are stale.
unsigned driver_memo_devices();

// Host time passes (the agent sleeps).
void driver_memo_host_time_passed();
// A native request failed to open or to invoke.
void driver_memo_native_failed();

#endif
