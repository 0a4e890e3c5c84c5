#include "provider/agent_thread.h"

#include <errno.h>

#include "agent/agent_main.h"
#include "platform/host.h"

pthread_t orvekcim_main_thread;

namespace {

enum class agent_life { none, running, joining, joined };

// Guards the agent's life between the broker's threads (factory, clean-ups);
// the agent thread never touches it. It is never held across a join, so an
// idle clean-up never waits on the agent.
pthread_mutex_t g_life_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_life_changed = PTHREAD_COND_INITIALIZER;
agent_life g_life = agent_life::none;

struct lock_guard {
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
    pthread_mutex_t *m_;
};

// Not noexcept: a host binding may end the agent thread from inside with
// pthread_exit, which unwinds this frame; a noexcept frame would turn that
// into std::terminate. Keep objects with destructors out of the agent's
// frames here: the library carries its own unwinder, and a forced unwind
// started by the shared one cannot run the library's clean-up code.
void *agent_thread_main(void *) {
    main_func();
    return nullptr;
}

}  // namespace

bool start_agent_thread() {
    lock_guard guard(&g_life_lock);
    // One agent at a time: also while a clean-up is still joining the last.
    if (g_life == agent_life::running || g_life == agent_life::joining) return true;

    host_clear_stop();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, agent_thread_main, nullptr) != 0) return false;
    orvekcim_main_thread = thread;
    g_life = agent_life::running;
    return true;
}

agent_join join_agent_thread(bool terminating, pthread_t *joined) {
    lock_guard guard(&g_life_lock);
    switch (g_life) {
    case agent_life::none:
        return agent_join::failed;
    case agent_life::joined:
        return agent_join::already_joined;
    case agent_life::joining:
        if (!terminating) return agent_join::still_running;
        // A repeated shutdown (the broker sends its stop signal again while
        // the first clean-up joins): returns once that join is over.
        while (g_life == agent_life::joining) pthread_cond_wait(&g_life_changed, &g_life_lock);
        return g_life == agent_life::joined ? agent_join::already_joined : agent_join::failed;
    case agent_life::running:
        break;
    }
    const pthread_t thread = orvekcim_main_thread;
    if (!terminating) {
        // Joins only a thread that has already ended (however it ended);
        // never waits.
        int rc = pthread_tryjoin_np(thread, nullptr);
        if (rc == EBUSY) return agent_join::still_running;
        if (rc != 0) return agent_join::failed;
        g_life = agent_life::joined;
        *joined = thread;
        return agent_join::joined;
    }

    g_life = agent_life::joining;
    pthread_mutex_unlock(&g_life_lock);
    host_request_stop();
    int rc = pthread_join(thread, nullptr);
    pthread_mutex_lock(&g_life_lock);
    g_life = rc == 0 ? agent_life::joined : agent_life::running;
    pthread_cond_broadcast(&g_life_changed);
    if (rc != 0) return agent_join::failed;
    *joined = thread;
    return agent_join::joined;
}
