// A small CMPI broker stand-in: loads a provider library the way a CMPI 2.0
// broker does and drives its instance provider.
//
// - load(): dlopen(path, RTLD_NOW | RTLD_GLOBAL), then look up the factory
//   "Orvekcim_DeviceSensorProvider_Create_InstanceMI" and the host binding
//   entry "orvek_host_bind" by name.
// - bind_host(): lets a host process (a test, the simulated host) bind the
//   library's host boundary before the factory runs.
// - create(): calls the factory, as the broker does on the first request.
// - the instance operations: called with null context, result and paths (a
//   provider that serves no instances must not touch them).
// - cleanup(false): the idle unload. The library is closed only when the
//   provider answers CMPI_RC_OK.
// - cleanup(true): the broker's shutdown. The provider may end the calling
//   thread, so the call runs on a thread of the loader's own, which is joined.
//
// Not thread-safe: one thread drives one loader.
#ifndef ORVEK_STANDIN_LOADER_CMPI_LOADER_H
#define ORVEK_STANDIN_LOADER_CMPI_LOADER_H

#include "platform/host.h"
#include "standin/cmpi/cmpi_provider.h"

#define CMPI_LOADER_FACTORY_SYMBOL "Orvekcim_DeviceSensorProvider_Create_InstanceMI"
#define CMPI_LOADER_HOST_BIND_SYMBOL "orvek_host_bind"

// What one clean-up call did.
struct cmpi_cleanup_result {
    bool called = false;    // false: no provider created, or no thread for the call
    bool returned = false;  // false (when called): the provider ended the calling thread
    CMPIStatus status{};    // the answer, when it returned
    bool unloaded = false;  // the loader closed the library afterwards
};

struct cmpi_loader {
    cmpi_loader() = default;
    cmpi_loader(const cmpi_loader &) = delete;
    cmpi_loader &operator=(const cmpi_loader &) = delete;
    // Closes the library only when that is safe: never loaded-and-created, or
    // released by a clean-up. A provider that may still run code stays loaded.
    ~cmpi_loader();

    // Opens the library and resolves the factory. False (see error()) when
    // the library does not open or has no factory; nothing stays open then.
    bool load(const char *path);
    bool loaded() const { return library_ != nullptr; }

    // The library's orvek_host_bind(ops); -1 when not loaded or not exported.
    // A host bound here is unbound again before the loader closes the
    // library.
    int bind_host(const orvek_host_ops *ops);

    // Any symbol of the loaded library; null when absent.
    void *symbol(const char *name) const;

    // Calls the factory; returns its instance MI (also kept for the
    // operations below), null when not loaded. `rc`, when given, is handed
    // to the factory as the broker's status record.
    CMPIInstanceMI *create(CMPIStatus *rc = nullptr);
    CMPIInstanceMI *instance() const { return mi_; }

    CMPIStatus enumerate_instance_names();
    CMPIStatus enumerate_instances();
    CMPIStatus get_instance();
    CMPIStatus create_instance();
    CMPIStatus modify_instance();
    CMPIStatus delete_instance();
    CMPIStatus exec_query(const char *query = "SELECT * FROM Orvekcim_DeviceSensor",
                          const char *language = "WQL");

    // Runs the provider's clean-up on a thread of the loader's own and joins
    // it. terminating false: closes the library when the answer is
    // CMPI_RC_OK. terminating true: closes it when the provider ended the
    // thread (its agent joined) or answered CMPI_RC_OK.
    cmpi_cleanup_result cleanup(bool terminating);

    // Text of the last failure of load().
    const char *error() const { return error_; }

private:
    void close_library();
    static CMPIStatus not_loaded();

    void *library_ = nullptr;
    CMPIInstanceMI *(*factory_)(const CMPIBroker *, const CMPIContext *, CMPIStatus *) = nullptr;
    int (*host_bind_)(const orvek_host_ops *) = nullptr;
    bool host_bound_ = false;
    CMPIInstanceMI *mi_ = nullptr;
    bool may_close_ = true;  // false once the provider is created and not yet released
    char error_[512] = "";
};

#endif
