// The host a provider test binds inside the loaded library: an empty root
// directory (no SMBIOS node, no drivers), a virtual clock, log capture, and a
// process exit that ends only the calling (agent) thread.
//
// The agent runs on its own thread, so everything here is locked.
#ifndef ORVEK_TESTS_PROVIDER_PROVIDER_HOST_H
#define ORVEK_TESTS_PROVIDER_PROVIDER_HOST_H

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace provider_test {

struct ProviderHost {
    std::string root;

    std::mutex lock;
    std::condition_variable changed;
    timespec now{1000, 0};
    std::vector<std::string> lines;
    int log_opens = 0;
    std::string ident;
    int option = -1;
    int facility = -1;
    int exit_status = -1;  // -1: the agent did not end the process

    // When set, the agent stops at its first driver-discovery message until
    // a stop request wakes the host: it is then "running" for as long as the
    // test likes.
    bool hold_agent = false;
    bool agent_held = false;
    bool woken = false;

    static ProviderHost *self(void *ctx) { return static_cast<ProviderHost *>(ctx); }

    static int clock(void *ctx, timespec *t) {
        std::lock_guard<std::mutex> g(self(ctx)->lock);
        *t = self(ctx)->now;
        return 0;
    }
    static int sleep(void *ctx, const timespec *d) {
        std::lock_guard<std::mutex> g(self(ctx)->lock);
        timespec &now = self(ctx)->now;
        now.tv_sec += d->tv_sec;
        now.tv_nsec += d->tv_nsec;
        if (now.tv_nsec >= 1000000000L) {
            now.tv_nsec -= 1000000000L;
            now.tv_sec += 1;
        }
        return 0;
    }
    static void wake(void *ctx) {
        std::lock_guard<std::mutex> g(self(ctx)->lock);
        self(ctx)->woken = true;
        self(ctx)->changed.notify_all();
    }
    // Not noexcept: ends the agent thread with pthread_exit, which unwinds.
    static void exit_process(void *ctx, int status) {
        {
            std::lock_guard<std::mutex> g(self(ctx)->lock);
            self(ctx)->exit_status = status;
            self(ctx)->changed.notify_all();
        }
        pthread_exit(nullptr);
    }
    static void log_open(void *ctx, const char *ident, int option, int facility) {
        std::lock_guard<std::mutex> g(self(ctx)->lock);
        self(ctx)->log_opens++;
        self(ctx)->ident = ident;
        self(ctx)->option = option;
        self(ctx)->facility = facility;
    }
    static void log_line(void *ctx, int, const char *text) {
        ProviderHost *h = self(ctx);
        std::unique_lock<std::mutex> g(h->lock);
        h->lines.emplace_back(text);
        h->changed.notify_all();
        if (h->hold_agent && std::string(text).rfind("find_loaded_drivers:", 0) == 0) {
            h->agent_held = true;
            h->changed.notify_all();
            h->changed.wait(g, [h] { return h->woken; });
        }
    }

    orvek_host_ops ops() {
        orvek_host_ops o{};
        o.size = sizeof o;
        o.ctx = this;
        o.root = root.c_str();
        o.clock_realtime = clock;
        o.sleep = sleep;
        o.wake = wake;
        o.exit_process = exit_process;
        o.log_open = log_open;
        o.log_line = log_line;
        return o;
    }

    // Waits (at most a few seconds of real time, as a safety net only) until
    // `done` holds under the lock.
    template <typename Pred>
    bool wait_for(Pred done) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return done(); });
    }

    std::vector<std::string> log() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    size_t count(const std::string &text) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

}  // namespace provider_test

#endif
