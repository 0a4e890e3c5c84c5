// A host for the agent's start-up and scheduler tests: the shared virtual
// host (clock, recorded sleeps, log capture, optional root directory) with a
// process exit that throws instead of ending the test program.
#ifndef ORVEK_TESTS_AGENT_SCHEDULER_VIRTUAL_HOST_H
#define ORVEK_TESTS_AGENT_SCHEDULER_VIRTUAL_HOST_H

#include "platform/host.h"
#include "support/virtual_host.h"

namespace agent_test {

// Thrown by the bound process exit; carries the exit status.
struct process_exit {
    int status;
};

struct VirtualHost : test_support::VirtualHost {
    static void exit_process(void *, int status) { throw process_exit{status}; }

    orvek_host_ops ops() {
        orvek_host_ops o = test_support::VirtualHost::ops();
        o.exit_process = exit_process;
        return o;
    }
};

}  // namespace agent_test

#endif
