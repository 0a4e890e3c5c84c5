#include "provider/provider_entry_points.h"

#include <pthread.h>
#include <syslog.h>

#include "platform/host.h"
#include "provider/agent_thread.h"

namespace {

// Kept as the broker handed it; the provider asks nothing of the broker.
const CMPIBroker *Orvekcim_DeviceSensorProviderbroker = nullptr;

const CMPIInstanceMIFT instMIFT__ = {
    200,
    200,
    "instanceOrvekcim_DeviceSensorProvider",
    Orvekcim_DeviceSensorProviderCleanup,
    Orvekcim_DeviceSensorProviderEnumInstanceNames,
    Orvekcim_DeviceSensorProviderEnumInstances,
    Orvekcim_DeviceSensorProviderGetInstance,
    Orvekcim_DeviceSensorProviderCreateInstance,
    Orvekcim_DeviceSensorProviderModifyInstance,
    Orvekcim_DeviceSensorProviderDeleteInstance,
    Orvekcim_DeviceSensorProviderExecQuery,
};

// Lives as long as the library; the broker never frees it.
CMPIInstanceMI instanceMI = {nullptr, &instMIFT__};

constexpr CMPIStatus status(CMPIrc rc) { return CMPIStatus{rc, nullptr}; }

}  // namespace

CMPIInstanceMI *Orvekcim_DeviceSensorProvider_Create_InstanceMI(const CMPIBroker *brkr,
                                                                const CMPIContext *,
                                                                CMPIStatus *) noexcept {
    Orvekcim_DeviceSensorProviderbroker = brkr;
    // Also without an agent the provider answers its fixed statuses.
    (void)Orvekcim_DeviceSensorProviderInit();
    return &instanceMI;
}

CMPIStatus Orvekcim_DeviceSensorProviderInit() noexcept {
    host_openlog("DIR_Uvodo", LOG_CONS | LOG_PID, LOG_USER);
    host_log("orvekcim:Orvekcim_DeviceSensorProviderInit:  initialize the  Provider.\n\n");
    if (!start_agent_thread()) {
        host_log("orvekcim:Orvekcim_DeviceSensorProviderInit: thread creation failed\n");
        return status(CMPI_RC_ERR_FAILED);
    }
    return status(CMPI_RC_OK);
}

// An idle unload (terminating false) must never block the broker: the agent
// runs for the life of the process, so it is joined only when it has already
// ended (or is being joined by a shutdown on another broker thread), and the
// library asks never to be unloaded (the agent's code must stay mapped); a
// clean-up after the join answers the same. At shutdown (terminating true)
// the agent is asked to stop, leaves its loop between jobs and is joined; the
// answer is CMPI_RC_OK, also for a shutdown after the join, and the broker's
// stop thread then ends the process itself.
CMPIStatus Orvekcim_DeviceSensorProviderCleanup(CMPIInstanceMI *, const CMPIContext *,
                                                CMPIBoolean terminating) noexcept {
    pthread_t joined{};
    switch (join_agent_thread(terminating != 0, &joined)) {
    case agent_join::failed:
        host_log("orvekcim:Orvekcim_DeviceSensorProviderCleanup: thread joining failed\n");
        return status(CMPI_RC_ERR_FAILED);
    case agent_join::joined:
        host_log("orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join with thread %ld\n",
                 static_cast<long>(joined));
        break;
    case agent_join::still_running:
    case agent_join::already_joined:
        break;
    }
    // At shutdown the broker's own stop thread called: it goes on to end the
    // process itself, so return to it. Otherwise the library must stay.
    if (terminating) return status(CMPI_RC_OK);
    return status(CMPI_RC_NEVER_UNLOAD);
}

// The provider serves no instances: the reading operations deliver nothing
// and touch none of their arguments.
CMPIStatus Orvekcim_DeviceSensorProviderEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *,
                                                          const CMPIResult *,
                                                          const CMPIObjectPath *) noexcept {
    return status(CMPI_RC_OK);
}

CMPIStatus Orvekcim_DeviceSensorProviderEnumInstances(CMPIInstanceMI *, const CMPIContext *,
                                                      const CMPIResult *, const CMPIObjectPath *,
                                                      const char **) noexcept {
    return status(CMPI_RC_OK);
}

CMPIStatus Orvekcim_DeviceSensorProviderGetInstance(CMPIInstanceMI *, const CMPIContext *,
                                                    const CMPIResult *, const CMPIObjectPath *,
                                                    const char **) noexcept {
    return status(CMPI_RC_OK);
}

CMPIStatus Orvekcim_DeviceSensorProviderExecQuery(CMPIInstanceMI *, const CMPIContext *,
                                                  const CMPIResult *, const CMPIObjectPath *,
                                                  const char *, const char *) noexcept {
    return status(CMPI_RC_OK);
}

CMPIStatus Orvekcim_DeviceSensorProviderCreateInstance(CMPIInstanceMI *, const CMPIContext *,
                                                       const CMPIResult *, const CMPIObjectPath *,
                                                       const CMPIInstance *) noexcept {
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus Orvekcim_DeviceSensorProviderModifyInstance(CMPIInstanceMI *, const CMPIContext *,
                                                       const CMPIResult *, const CMPIObjectPath *,
                                                       const CMPIInstance *,
                                                       const char **) noexcept {
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus Orvekcim_DeviceSensorProviderDeleteInstance(CMPIInstanceMI *, const CMPIContext *,
                                                       const CMPIResult *,
                                                       const CMPIObjectPath *) noexcept {
    return status(CMPI_RC_ERR_NOT_SUPPORTED);
}
