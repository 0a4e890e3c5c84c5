#include "provider/agent_thread.h"

#include <atomic>

#include "agent/agent_main.h"
#include "platform/host.h"

pthread_t orvekcim_main_thread;

namespace {

enum class agent_life { none, running, joined };

// Guards the agent's life between the broker's threads (factory, clean-up);
// the agent thread itself only sets g_agent_ended.
pthread_mutex_t g_life_lock = PTHREAD_MUTEX_INITIALIZER;
agent_life g_life = agent_life::none;
std::atomic<bool> g_agent_ended{false};

struct lock_guard {
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
    pthread_mutex_t *m_;
};

// Marks the agent ended when main_func returns, and also when the thread is
// ended from inside by pthread_exit (the destructor runs while unwinding).
struct ended_mark {
    ended_mark() = default;
    ended_mark(const ended_mark &) = delete;
    ended_mark &operator=(const ended_mark &) = delete;
    ~ended_mark() { g_agent_ended.store(true); }
};

// Not noexcept: pthread_exit inside the agent unwinds this frame, and a
// noexcept frame would turn that unwinding into std::terminate.
void *agent_thread_main(void *) {
    ended_mark mark;
    main_func();
    return nullptr;
}

}  // namespace

bool start_agent_thread() {
    lock_guard guard(&g_life_lock);
    if (g_life == agent_life::running) return true;  // one agent at a time

    host_clear_stop();
    g_agent_ended.store(false);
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
    if (!terminating && !g_agent_ended.load()) return agent_join::still_running;
    if (terminating) host_request_stop();
    if (pthread_join(orvekcim_main_thread, nullptr) != 0) return agent_join::failed;
    g_life = agent_life::joined;
    return agent_join::joined;
}
