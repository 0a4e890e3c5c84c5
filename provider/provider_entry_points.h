// The exported CMPI instance-provider interface of this library: the
// factory the broker looks up by name, the instance operations of its
// function table, and the initialisation that starts the agent.
#ifndef ORVEK_PROVIDER_PROVIDER_ENTRY_POINTS_H
#define ORVEK_PROVIDER_PROVIDER_ENTRY_POINTS_H

#include "standin/cmpi/cmpi_provider.h"

// Default visibility keeps these symbols exported even when the library is built with hidden
// visibility, so the broker can find them by name. The extern "C" block below keeps the names
// unmangled.
#define ORVEK_EXPORT __attribute__((visibility("default")))

extern "C" {

// Stores the broker, runs the initialisation and returns the static instance MI whether or not the
// agent thread started; ctx and rc are not used.
ORVEK_EXPORT CMPIInstanceMI *Orvekcim_DeviceSensorProvider_Create_InstanceMI(
    const CMPIBroker *brkr, const CMPIContext *ctx, CMPIStatus *rc) noexcept;

// Opens the system log and starts the agent thread. It answers CMPI_RC_ERR_FAILED only when the
// thread cannot be created, and a call while an agent runs or is being joined starts none.
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderInit() noexcept;

// Answers CMPI_RC_ERR_FAILED when there is no agent or the join fails. Otherwise it answers
// CMPI_RC_OK when terminating and CMPI_RC_NEVER_UNLOAD when not.
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderCleanup(CMPIInstanceMI *mi,
                                                             const CMPIContext *ctx,
                                                             CMPIBoolean terminating) noexcept;

// The reading operations return CMPI_RC_OK and deliver no result.
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderEnumInstanceNames(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
    const CMPIObjectPath *ref) noexcept;
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderEnumInstances(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt, const CMPIObjectPath *ref,
    const char **properties) noexcept;
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderGetInstance(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt, const CMPIObjectPath *cop,
    const char **properties) noexcept;
// Creating, modifying and deleting instances answer CMPI_RC_ERR_NOT_SUPPORTED.
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderCreateInstance(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt, const CMPIObjectPath *cop,
    const CMPIInstance *ci) noexcept;
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderModifyInstance(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt, const CMPIObjectPath *cop,
    const CMPIInstance *ci, const char **properties) noexcept;
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderDeleteInstance(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
    const CMPIObjectPath *cop) noexcept;
ORVEK_EXPORT CMPIStatus Orvekcim_DeviceSensorProviderExecQuery(
    CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt, const CMPIObjectPath *ref,
    const char *query, const char *lang) noexcept;

}  // extern "C"

#endif
