// A host for the agent's start-up and scheduler tests: a virtual clock, log
// capture, an optional root directory for host paths, and a process exit
// that throws instead of ending the test program.
#ifndef ORVEK_TESTS_AGENT_SCHEDULER_VIRTUAL_HOST_H
#define ORVEK_TESTS_AGENT_SCHEDULER_VIRTUAL_HOST_H

#include <errno.h>

#include <string>
#include <vector>

#include "agent/poll_scheduler.h"
#include "platform/host.h"

namespace agent_test {

// Thrown by the bound process exit; carries the exit status.
struct process_exit {
    int status;
};

struct VirtualHost {
    std::string root;  // "" : host paths as they are
    timespec now{1000, 0};
    std::vector<timespec> sleeps;
    int sleep_errno = 0;  // nonzero: every sleep fails with it
    int clock_errno = 0;  // nonzero: every clock read fails with it
    std::vector<std::string> lines;

    static VirtualHost *self(void *ctx) { return static_cast<VirtualHost *>(ctx); }
    static int clock(void *ctx, timespec *t) {
        if (self(ctx)->clock_errno != 0) {
            errno = self(ctx)->clock_errno;
            return -1;
        }
        *t = self(ctx)->now;
        return 0;
    }
    static int sleep(void *ctx, const timespec *d) {
        VirtualHost *h = self(ctx);
        h->sleeps.push_back(*d);
        if (h->sleep_errno != 0) {
            errno = h->sleep_errno;
            return -1;
        }
        time_incr(&h->now, d);
        return 0;
    }
    static void log(void *ctx, int, const char *text) { self(ctx)->lines.emplace_back(text); }
    static void exit_process(void *, int status) { throw process_exit{status}; }

    orvek_host_ops ops() {
        orvek_host_ops o{};
        o.size = sizeof o;
        o.ctx = this;
        o.root = root.c_str();
        o.clock_realtime = clock;
        o.sleep = sleep;
        o.log_line = log;
        o.exit_process = exit_process;
        return o;
    }
};

}  // namespace agent_test

#endif
