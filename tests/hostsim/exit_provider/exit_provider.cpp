// A provider library that ends the process through the host's exit hook as
// soon as the broker creates it, from a thread of its own as an agent would:
// the ending orvek-hostsim keeps for bindings that still call the hook.
#include <pthread.h>

#include "platform/host.h"
#include "standin/cmpi/cmpi_provider.h"

namespace {

// The status the tests expect the process to end with.
constexpr int kExitStatus = 7;

const orvek_host_ops *bound = nullptr;

void *end_process(void *) {
    bound->exit_process(bound->ctx, kExitStatus);
    return nullptr;
}

}  // namespace

extern "C" int orvek_host_bind(const orvek_host_ops *ops) {
    bound = ops;
    return 0;
}

extern "C" __attribute__((visibility("default"))) CMPIInstanceMI *
Orvekcim_DeviceSensorProvider_Create_InstanceMI(const CMPIBroker *, const CMPIContext *, CMPIStatus *) {
    pthread_t thread;
    if (bound && pthread_create(&thread, nullptr, end_process, nullptr) == 0) pthread_detach(thread);
    return nullptr;
}
