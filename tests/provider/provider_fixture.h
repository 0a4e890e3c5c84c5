// A test that loads the real product library through the CMPI loader, with
// the library's host bound to a ProviderHost.
#ifndef ORVEK_TESTS_PROVIDER_PROVIDER_FIXTURE_H
#define ORVEK_TESTS_PROVIDER_PROVIDER_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "platform/host.h"
#include "provider_host.h"
#include "standin/loader/cmpi_loader.h"

namespace provider_test {

constexpr const char *kInitMessage =
    "orvekcim:Orvekcim_DeviceSensorProviderInit:  initialize the  Provider.\n\n";
constexpr const char *kCreateFailedMessage =
    "orvekcim:Orvekcim_DeviceSensorProviderInit: thread creation failed\n";
constexpr const char *kJoinFailedMessage =
    "orvekcim:Orvekcim_DeviceSensorProviderCleanup: thread joining failed\n";

inline std::string join_message(pthread_t thread) {
    return "orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join with thread " +
           std::to_string(static_cast<long>(thread)) + "\n";
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.make_root("/tmp/orvek-provider-"));
        ASSERT_TRUE(loader.load(ORVEK_PROVIDER_LIBRARY)) << loader.error();
        orvek_host_ops ops = host.ops();
        ASSERT_EQ(loader.bind_host(&ops), 0);
    }

    void TearDown() override {
        // Whatever the test left running is stopped as a broker's shutdown
        // would, so no agent outlives its host.
        if (loader.instance() != nullptr) loader.cleanup(true);
        unbind_library_host();
        host_clear_stop();
        ASSERT_TRUE(host.remove_root());
    }

    // The library may stay loaded after the test (a provider that was not
    // released); its host must not point at this test's host any more.
    static void unbind_library_host() {
        void *library = dlopen(ORVEK_PROVIDER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return;
        auto bind = reinterpret_cast<int (*)(const orvek_host_ops *)>(dlsym(library, "orvek_host_bind"));
        if (bind != nullptr) bind(nullptr);
        dlclose(library);
    }

    pthread_t agent_thread_id() const {
        auto *id = static_cast<pthread_t *>(loader.symbol("orvekcim_main_thread"));
        return id != nullptr ? *id : pthread_t{};
    }

    ProviderHost host;
    cmpi_loader loader;
};

}  // namespace provider_test

#endif
