// The host a provider test binds inside the loaded library: an empty root
// directory (no SMBIOS node, no drivers), the shared virtual host's clock,
// log and log_open capture and wake, and a process exit that ends only the
// calling (agent) thread.
//
// The agent runs on its own thread: read the host through log(), count() and
// wait_for(), or under its lock.
#ifndef ORVEK_TESTS_PROVIDER_PROVIDER_HOST_H
#define ORVEK_TESTS_PROVIDER_PROVIDER_HOST_H

#include <pthread.h>

#include <mutex>
#include <string>

#include "platform/host.h"
#include "support/virtual_host.h"

namespace provider_test {

struct ProviderHost : test_support::VirtualHost {
    int exit_status = -1;  // -1: the agent did not end the process

    // When set, the agent stops at its first driver-discovery message until
    // a stop request wakes the host: it is then "running" for as long as the
    // test likes.
    bool hold_agent = false;
    bool agent_held = false;
    // With hold_agent: also after the wake-up the agent stays held until
    // release_agent is set, so that a shutdown's join is seen in progress.
    bool hold_after_wake = false;
    bool release_agent = false;

    static ProviderHost *self(void *ctx) { return self_as<ProviderHost>(ctx); }

    // Not noexcept: ends the agent thread with pthread_exit, which unwinds.
    static void exit_process(void *ctx, int status) {
        {
            std::lock_guard<std::mutex> g(self(ctx)->lock);
            self(ctx)->exit_status = status;
            self(ctx)->changed.notify_all();
        }
        pthread_exit(nullptr);
    }
    static void log_line(void *ctx, int, const char *text) {
        ProviderHost *h = self(ctx);
        std::unique_lock<std::mutex> g(h->lock);
        h->lines.emplace_back(text);
        h->changed.notify_all();
        if (h->hold_agent && std::string(text).rfind("find_loaded_drivers:", 0) == 0) {
            h->agent_held = true;
            h->changed.notify_all();
            h->changed.wait(g, [h] { return h->woken && (!h->hold_after_wake || h->release_agent); });
        }
    }

    orvek_host_ops ops() {
        orvek_host_ops o = VirtualHost::ops();
        o.wake = wake;
        o.exit_process = exit_process;
        o.log_open = log_open;
        o.log_line = log_line;
        return o;
    }
};

}  // namespace provider_test

#endif
