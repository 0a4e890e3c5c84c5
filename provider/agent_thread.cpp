#include "provider/agent_thread.h"

#include <errno.h>

#include "agent/agent_main.h"
#include "platform/host.h"

pthread_t orvekcim_main_thread;

namespace {

enum class agent_life { none, running, joined };

// Guards the agent's life between the broker's threads (factory, clean-up);
// the agent thread never touches it.
pthread_mutex_t g_life_lock = PTHREAD_MUTEX_INITIALIZER;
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
    if (g_life == agent_life::running) return true;  // one agent at a time

    host_clear_stop();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, agent_thread_main, nullptr) != 0) return false;
    orvekcim_main_thread = thread;
    g_life = agent_life::running;
    return true;
}

agent_join join_agent_thread(bool terminating) {
    lock_guard guard(&g_life_lock);
    switch (g_life) {
    case agent_life::none:
        return agent_join::failed;
    case agent_life::joined:
        return agent_join::already_joined;
    case agent_life::running:
        break;
    }
    int rc;
    if (terminating) {
        host_request_stop();
        rc = pthread_join(orvekcim_main_thread, nullptr);
    } else {
        // Joins only a thread that has already ended (however it ended);
        // never waits.
        rc = pthread_tryjoin_np(orvekcim_main_thread, nullptr);
        if (rc == EBUSY) return agent_join::still_running;
    }
    if (rc != 0) return agent_join::failed;
    g_life = agent_life::joined;
    return agent_join::joined;
}
