/*
 * Loads a provider library as a CMPI 2.0 broker would and drives its instance provider. load opens
 * the library and resolves the factory and the optional host binder, bind_host may bind a host
 * before create, and create calls the factory and keeps the instance MI. The operation methods
 * then forward through the MI's function table with null context pieces. cleanup runs the
 * provider's clean-up on a thread of its own, joins it, and closes the library when the provider
 * has released it. mi_ and may_close_ together decide whether the destructor may close the
 * library, and close_library unbinds a bound host before dlclose.
 */
#include "standin/loader/cmpi_loader.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

namespace {

// The broker's own objects are opaque to a provider; these stand for them.
// A provider that follows the interface never looks inside.
const char g_broker_token = 0;
const char g_context_token = 0;

const CMPIBroker *broker() { return reinterpret_cast<const CMPIBroker *>(&g_broker_token); }
const CMPIContext *context() { return reinterpret_cast<const CMPIContext *>(&g_context_token); }

// Passed to the clean-up thread by address; it lives on cleanup()'s stack, which stays valid
// because cleanup() joins the thread before returning.
struct cleanup_call {
    CMPIInstanceMI *mi;
    CMPIBoolean terminating;
    cmpi_cleanup_result *result;
};

// Not noexcept on purpose: the provider's terminating clean-up ends this
// thread with pthread_exit, which unwinds the stack as a forced exception; a
// noexcept frame on the way would turn that into std::terminate.
void *run_cleanup(void *arg) {
    auto *call = static_cast<cleanup_call *>(arg);
    // If the provider ends this thread inside the call, the next two lines never run, so
    // result->returned stays false, and cleanup() reads that as the thread having ended.
    CMPIStatus status = call->mi->ft->cleanup(call->mi, context(), call->terminating);
    call->result->status = status;
    call->result->returned = true;
    return nullptr;
}

}  // namespace

cmpi_loader::~cmpi_loader() {
    // After create() and before a releasing clean-up, may_close_ is false and the library stays
    // mapped, because the provider may still run code in it.
    if (may_close_) close_library();
}

bool cmpi_loader::load(const char *path) {
    // One library per loader: a second load is refused and leaves the first one loaded.
    if (library_ != nullptr) {
        snprintf(error_, sizeof error_, "a library is already loaded");
        return false;
    }
    // Cleared so that error() describes only this call's failure.
    error_[0] = '\0';
    // RTLD_NOW resolves every symbol at open, so an unresolved dependency fails here rather than
    // at a later call; RTLD_GLOBAL makes the library's symbols visible to libraries loaded after
    // it.
    void *library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        const char *why = dlerror();
        snprintf(error_, sizeof error_, "%s", why ? why : "dlopen failed");
        return false;
    }
    void *factory = dlsym(library, CMPI_LOADER_FACTORY_SYMBOL);
    if (factory == nullptr) {
        snprintf(error_, sizeof error_, "%s: no symbol %s", path, CMPI_LOADER_FACTORY_SYMBOL);
        // Closed again so that a library without a factory leaves nothing open.
        dlclose(library);
        return false;
    }
    library_ = library;
    factory_ = reinterpret_cast<decltype(factory_)>(factory);
    // The host binder is optional; when it is absent, host_bind_ is null and bind_host returns -1.
    host_bind_ = reinterpret_cast<decltype(host_bind_)>(dlsym(library, CMPI_LOADER_HOST_BIND_SYMBOL));
    mi_ = nullptr;
    may_close_ = true;
    return true;
}

int cmpi_loader::bind_host(const orvek_host_ops *ops) {
    if (host_bind_ == nullptr) return -1;
    int rc = host_bind_(ops);
    // Only a successful bind counts, and binding null marks the host as unbound, so close_library
    // does not unbind it a second time.
    if (rc == 0) host_bound_ = ops != nullptr;
    return rc;
}

void *cmpi_loader::symbol(const char *name) const {
    if (library_ == nullptr) return nullptr;
    return dlsym(library_, name);
}

CMPIInstanceMI *cmpi_loader::create(CMPIStatus *rc) {
    if (factory_ == nullptr) return nullptr;
    CMPIInstanceMI *mi = factory_(broker(), context(), rc);
    if (mi != nullptr) {
        mi_ = mi;
        may_close_ = false;  // its agent may run code in the library from now on
    }
    return mi;
}

// Returned by each operation called before create(), with no message.
CMPIStatus cmpi_loader::not_loaded() { return CMPIStatus{CMPI_RC_ERR_FAILED, nullptr}; }

CMPIStatus cmpi_loader::enumerate_instance_names() {
    if (mi_ == nullptr) return not_loaded();
    // The result and object path are null, so only a provider that touches neither can serve this
    // call.
    return mi_->ft->enumerateInstanceNames(mi_, context(), nullptr, nullptr);
}

CMPIStatus cmpi_loader::enumerate_instances() {
    if (mi_ == nullptr) return not_loaded();
    return mi_->ft->enumerateInstances(mi_, context(), nullptr, nullptr, nullptr);
}

CMPIStatus cmpi_loader::get_instance() {
    if (mi_ == nullptr) return not_loaded();
    return mi_->ft->getInstance(mi_, context(), nullptr, nullptr, nullptr);
}

CMPIStatus cmpi_loader::create_instance() {
    if (mi_ == nullptr) return not_loaded();
    return mi_->ft->createInstance(mi_, context(), nullptr, nullptr, nullptr);
}

CMPIStatus cmpi_loader::modify_instance() {
    if (mi_ == nullptr) return not_loaded();
    return mi_->ft->modifyInstance(mi_, context(), nullptr, nullptr, nullptr, nullptr);
}

CMPIStatus cmpi_loader::delete_instance() {
    if (mi_ == nullptr) return not_loaded();
    return mi_->ft->deleteInstance(mi_, context(), nullptr, nullptr);
}

CMPIStatus cmpi_loader::exec_query(const char *query, const char *language) {
    if (mi_ == nullptr) return not_loaded();
    return mi_->ft->execQuery(mi_, context(), nullptr, nullptr, query, language);
}

cmpi_cleanup_result cmpi_loader::cleanup(bool terminating) {
    cmpi_cleanup_result result;
    // Without a created provider, every field of the result stays false.
    if (mi_ == nullptr) return result;
    result.called = true;

    cleanup_call call{mi_, static_cast<CMPIBoolean>(terminating ? 1 : 0), &result};
    pthread_t thread;
    // When no thread can be made, clean-up is not called, the result reports it as not called, and
    // mi_ and the library are left as they were.
    if (pthread_create(&thread, nullptr, run_cleanup, &call) != 0) {
        result.called = false;
        return result;
    }
    // The join returns whether the provider returned or ended the thread.
    pthread_join(thread, nullptr);

    // The provider is released when it returned CMPI_RC_OK, or when it ended the thread during a
    // terminating call. For example, cleanup(false) answered with CMPI_RC_DO_NOT_UNLOAD (50) keeps
    // mi_ and the library, while cleanup(true) whose thread ended releases both.
    bool released = result.returned ? result.status.rc == CMPI_RC_OK : terminating;
    if (released) {
        // mi_ is cleared before closing, so later operations report not_loaded instead of calling
        // into an unmapped library.
        mi_ = nullptr;
        may_close_ = true;
        close_library();
        result.unloaded = true;
    }
    return result;
}

void cmpi_loader::close_library() {
    // The library may stay mapped after dlclose (another reference to it):
    // it must not keep pointing at a host that its binder may destroy.
    if (host_bound_ && host_bind_ != nullptr) host_bind_(nullptr);
    // Reset even when no binder exists, so a later load starts unbound.
    host_bound_ = false;
    if (library_ != nullptr) dlclose(library_);
    // Every field goes back to its unloaded state, so load() can run again on this loader.
    library_ = nullptr;
    factory_ = nullptr;
    host_bind_ = nullptr;
    mi_ = nullptr;
}
