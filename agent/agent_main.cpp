// The agent thread's body.
#include "agent/agent_main.h"

#include "agent/agent_state.h"
#include "agent/poll_scheduler.h"
#include "platform/driver_memo.h"

// Not noexcept: a host binding may end the agent thread from inside (its
// process exit) with pthread_exit, which unwinds through here; for the same
// reason this frame holds no object with a destructor.
void main_func() {
    // An agent that ran before in this process may have left its records.
    release_agent_state();

    // The start-up is one job: its many lookups search the drivers once.
    driver_memo_new_job();
    find_loaded_drivers();
    find_loaded_native_drivers();

    // A failed open leaves the handle null: both sides then find no cards.
    COMMON_AGENT_HANDLE cah = nullptr;
    CommonAgentInit(&cah);
    agent_handle = cah;

    ocs_init(cah);
    ocb_init(cah);

    poll_loop(cah);  // closes the handle when it returns

    agent_handle = nullptr;
    driver_memo_end();
    release_agent_state();
}
