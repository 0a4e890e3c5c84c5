// Start and join of the agent thread, and the one agent per process.
#ifndef ORVEK_PROVIDER_AGENT_THREAD_H
#define ORVEK_PROVIDER_AGENT_THREAD_H

#include <pthread.h>

// The agent thread's identifier; written when the thread starts, read by
// clean-up.
extern "C" __attribute__((visibility("default"))) pthread_t orvekcim_main_thread;

// Starts the agent thread (entry main_func) unless one already runs or has
// not been joined yet; then it answers true without starting another. False
// when the thread could not be created.
bool start_agent_thread();

enum class agent_join {
    joined,          // the agent ended and was joined now
    still_running,   // not terminating and the agent still runs (or is being joined): left alone
    already_joined,  // an earlier clean-up joined it
    failed,          // no agent to join, or the join failed
};

// terminating false: joins the agent only when it has already ended, so the
// caller never blocks. terminating true: asks the agent to stop and joins it;
// while another clean-up joins, waits for that join instead. *joined receives
// the thread that was joined (with agent_join::joined only).
agent_join join_agent_thread(bool terminating, pthread_t *joined);

#endif
