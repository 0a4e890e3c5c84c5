// The provider library as a broker sees it: its exports, its instance table
// and fixed answers, the version lookup, and a failed agent start.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "provider_fixture.h"
#include "standin/loader/cmpi_loader.h"

namespace {

using provider_test::kCreateFailedMessage;
using provider_test::kInitMessage;
using provider_test::kJoinFailedMessage;
using provider_test::ProviderTest;

// Names the library defines in its dynamic symbol table.
std::set<std::string> exported_symbols(const char *path) {
    std::set<std::string> names;
    // If the file can't be opened, an empty set is returned, which then fails the comparison
    // against the expected names.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return names;
    struct stat st {};
    fstat(fd, &st);
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) return names;
    const auto *base = static_cast<const unsigned char *>(map);
    // Reads the file with the 64-bit ELF layout; section headers start at e_shoff.
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
        // Symbol names come from the string table section that sh_link of the dynamic symbol
        // section points to.
        const char *strings = reinterpret_cast<const char *>(base + sh[sh[i].sh_link].sh_offset);
        size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < n; ++k) {
            int bind = ELF64_ST_BIND(syms[k].st_info);
            // Undefined entries are imports, not definitions, and unnamed entries have nothing to
            // compare, so both are skipped.
            if (syms[k].st_shndx == SHN_UNDEF || syms[k].st_name == 0) continue;
            // Local symbols are skipped; global, weak and unique bindings count as exported.
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            names.insert(strings + syms[k].st_name);
        }
    }
    munmap(map, size);
    return names;
}

TEST(ProviderLibrary, ExportsOnlyTheProviderInterfaceAndTheHostBinding) {
    // A broker loads the library RTLD_GLOBAL: anything else exported would
    // land in its global namespace.
    const std::set<std::string> expected = {
        "Orvekcim_DeviceSensorProvider_Create_InstanceMI",
        "Orvekcim_DeviceSensorProviderInit",
        "Orvekcim_DeviceSensorProviderCleanup",
        "Orvekcim_DeviceSensorProviderEnumInstanceNames",
        "Orvekcim_DeviceSensorProviderEnumInstances",
        "Orvekcim_DeviceSensorProviderGetInstance",
        "Orvekcim_DeviceSensorProviderCreateInstance",
        "Orvekcim_DeviceSensorProviderModifyInstance",
        "Orvekcim_DeviceSensorProviderDeleteInstance",
        "Orvekcim_DeviceSensorProviderExecQuery",
        "orvekcim_main_thread",
        "orvekcim_Getversion_id",
        "orvekcim_LookupByversion_id",
        "orvek_host_bind",
    };
    // Compares the whole set, so one extra export fails the test as surely as one missing.
    EXPECT_EQ(exported_symbols(ORVEK_PROVIDER_LIBRARY), expected);
}

TEST(CmpiLoader, RefusesWhatItCannotLoadAsAProvider) {
    // A path that can't be opened must fail with an error naming the path. A real library without
    // the factory must fail with an error naming the factory symbol.
    struct Case {
        const char *path;
        const char *error_part;
    } cases[] = {
        {"/nonexistent/liborvekcimprovider.so.1", "nonexistent"},
        {"libm.so.6", "Orvekcim_DeviceSensorProvider_Create_InstanceMI"},
    };
    for (const auto &c : cases) {
        cmpi_loader loader;
        EXPECT_FALSE(loader.load(c.path)) << c.path;
        EXPECT_FALSE(loader.loaded());
        EXPECT_NE(strstr(loader.error(), c.error_part), nullptr) << loader.error();
        // An unloaded loader creates nothing and never calls a clean-up.
        EXPECT_EQ(loader.create(), nullptr);
        EXPECT_FALSE(loader.cleanup(false).called);
    }
}

TEST_F(ProviderTest, FactoryOpensTheLogAndReturnsTheFixedInstanceTable) {
    // Preset to ERR_FAILED so any write by the factory would show.
    CMPIStatus rc{CMPI_RC_ERR_FAILED, nullptr};
    CMPIInstanceMI *mi = loader.create(&rc);
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(rc.rc, CMPI_RC_ERR_FAILED) << "the factory never writes the broker's status";
    EXPECT_EQ(mi->hdl, nullptr);
    const CMPIInstanceMIFT *ft = mi->ft;
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->ftVersion, 200);
    EXPECT_EQ(ft->miVersion, 200);
    EXPECT_STREQ(ft->miName, "instanceOrvekcim_DeviceSensorProvider");

    // Each table slot must hold the same address as the exported symbol of that name.
    const std::pair<const void *, const char *> slots[] = {
        {reinterpret_cast<const void *>(ft->cleanup), "Orvekcim_DeviceSensorProviderCleanup"},
        {reinterpret_cast<const void *>(ft->enumerateInstanceNames),
         "Orvekcim_DeviceSensorProviderEnumInstanceNames"},
        {reinterpret_cast<const void *>(ft->enumerateInstances),
         "Orvekcim_DeviceSensorProviderEnumInstances"},
        {reinterpret_cast<const void *>(ft->getInstance), "Orvekcim_DeviceSensorProviderGetInstance"},
        {reinterpret_cast<const void *>(ft->createInstance),
         "Orvekcim_DeviceSensorProviderCreateInstance"},
        {reinterpret_cast<const void *>(ft->modifyInstance),
         "Orvekcim_DeviceSensorProviderModifyInstance"},
        {reinterpret_cast<const void *>(ft->deleteInstance),
         "Orvekcim_DeviceSensorProviderDeleteInstance"},
        {reinterpret_cast<const void *>(ft->execQuery), "Orvekcim_DeviceSensorProviderExecQuery"},
    };
    for (const auto &[slot, name] : slots) EXPECT_EQ(slot, loader.symbol(name)) << name;

    // Waits until some line is logged, then requires the first one to be the init message.
    ASSERT_TRUE(host.wait_for([&] { return !host.lines.empty(); }));
    EXPECT_EQ(host.log().front(), kInitMessage);
    std::lock_guard<std::mutex> g(host.lock);
    EXPECT_EQ(host.log_opens, 1);
    EXPECT_EQ(host.ident, "DIR_Uvodo");
    EXPECT_EQ(host.option, LOG_CONS | LOG_PID);
    EXPECT_EQ(host.facility, LOG_USER);
}

TEST_F(ProviderTest, InstanceOperationsAnswerTheirFixedStatuses) {
    ASSERT_NE(loader.create(), nullptr);
    // The loader passes null results and paths: an operation that touched
    // them would crash here.
    struct Case {
        const char *name;
        std::function<CMPIStatus()> call;
        CMPIrc rc;
    } cases[] = {
        {"enumerateInstanceNames", [&] { return loader.enumerate_instance_names(); }, CMPI_RC_OK},
        {"enumerateInstances", [&] { return loader.enumerate_instances(); }, CMPI_RC_OK},
        {"getInstance", [&] { return loader.get_instance(); }, CMPI_RC_OK},
        {"execQuery", [&] { return loader.exec_query(); }, CMPI_RC_OK},
        {"createInstance", [&] { return loader.create_instance(); }, CMPI_RC_ERR_NOT_SUPPORTED},
        {"modifyInstance", [&] { return loader.modify_instance(); }, CMPI_RC_ERR_NOT_SUPPORTED},
        {"deleteInstance", [&] { return loader.delete_instance(); }, CMPI_RC_ERR_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        CMPIStatus st = c.call();
        EXPECT_EQ(st.rc, c.rc) << c.name;
        EXPECT_EQ(st.msg, nullptr) << c.name;
    }
}

TEST_F(ProviderTest, VersionLookupCopiesTheMatchingRowOrLeavesTheRecordAlone) {
    // A 20-byte record, the layout these entry points are called with here.
    struct Info {
        char version_id[20];
    };
    auto lookup = reinterpret_cast<int (*)(const char *, Info *)>(
        loader.symbol("orvekcim_LookupByversion_id"));
    auto get = reinterpret_cast<char *(*)(Info *)>(loader.symbol("orvekcim_Getversion_id"));
    ASSERT_NE(lookup, nullptr);
    ASSERT_NE(get, nullptr);

    Info row{};
    // Copies seven characters and their terminator; the other 12 bytes stay zero from row{}.
    memcpy(row.version_id, "0.0.0.1", 8);  // NUL-padded to 20 bytes

    struct Case {
        const char *name;
        const char *key;
        int result;
    } cases[] = {
        {"null key matches the first row", nullptr, 0},
        {"exact text", "0.0.0.1", 0},
        {"differs in the last character", "0.0.0.2", -1},
        {"longer text", "0.0.0.10", -1},
        {"prefix only", "0.0.0.", -1},
        {"empty text", "", -1},
    };
    for (const auto &c : cases) {
        Info out;
        // Fills with 'x' so any write shows. A match must equal row in all 20 bytes, padding zeros
        // included, and a miss must leave every 'x'.
        memset(&out, 'x', sizeof out);
        EXPECT_EQ(lookup(c.key, &out), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(memcmp(&out, &row, sizeof out), 0) << c.name << ": all 20 bytes are copied";
        } else {
            Info untouched;
            memset(&untouched, 'x', sizeof untouched);
            EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0) << c.name;
        }
    }

    // Only the first 20 characters count: a key that agrees there and goes
    // on after them still matches.
    char long_key[40] = "0.0.0.1";
    memset(long_key + 8, 'z', 20);
    Info out{};
    EXPECT_EQ(lookup(long_key, &out), 0);

    // Returns the address of the record's own field, not a copy.
    EXPECT_EQ(get(&out), out.version_id);
    EXPECT_EQ(lookup("0.0.0.1", nullptr), -1) << "no record to copy into";
}

// glibc sizes every thread created with default attributes from the
// process-wide default; a stack larger than any address space makes the
// creation fail for real.
class UncreatableThreads {
public:
    UncreatableThreads() {
        // The current defaults are saved so restore can put them back.
        saved_ok_ = pthread_getattr_default_np(&saved_) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // 2^60 bytes, more than any address space can hold.
        pthread_attr_setstacksize(&huge, size_t{1} << 60);
        // active() reports whether glibc accepted the huge default; the test asserts it.
        set_ok_ = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~UncreatableThreads() { restore(); }
    // Clears saved_ok_ so the destructor after an explicit restore does nothing more.
    void restore() {
        if (saved_ok_) pthread_setattr_default_np(&saved_);
        if (saved_ok_) pthread_attr_destroy(&saved_);
        saved_ok_ = false;
    }
    bool active() const { return set_ok_; }

private:
    pthread_attr_t saved_{};
    bool saved_ok_ = false;
    bool set_ok_ = false;
};

TEST_F(ProviderTest, AFailedAgentStartIsLoggedOnceAndTheProviderStillAnswers) {
    CMPIInstanceMI *mi = nullptr;
    {
        // The scope ends right after the factory call, so thread defaults are restored before
        // anything else runs.
        UncreatableThreads no_threads;
        ASSERT_TRUE(no_threads.active());
        mi = loader.create();
    }
    ASSERT_NE(mi, nullptr) << "the instance table is returned also without an agent";
    // Exactly two lines: init, then the one failed start.
    EXPECT_EQ(host.log(), (std::vector<std::string>{kInitMessage, kCreateFailedMessage}));
    EXPECT_EQ(loader.enumerate_instances().rc, CMPI_RC_OK);
    EXPECT_EQ(loader.delete_instance().rc, CMPI_RC_ERR_NOT_SUPPORTED);

    // With no agent there is nothing to join, idle or at shutdown.
    for (bool terminating : {false, true}) {
        // With no agent, both kinds of clean-up return ERR_FAILED, keep the library loaded and log
        // the join failure once each, which gives the count of 2.
        cmpi_cleanup_result r = loader.cleanup(terminating);
        ASSERT_TRUE(r.called);
        EXPECT_TRUE(r.returned) << "terminating " << terminating;
        EXPECT_EQ(r.status.rc, CMPI_RC_ERR_FAILED) << "terminating " << terminating;
        EXPECT_FALSE(r.unloaded);
    }
    EXPECT_EQ(host.count(kJoinFailedMessage), 2u);
    EXPECT_EQ(host.count(kCreateFailedMessage), 1u);

    // A later factory call, with threads available again, starts the agent.
    host.hold_agent = true;
    // The factory hands back the same instance table and this time starts the agent.
    ASSERT_EQ(loader.create(), mi);
    EXPECT_TRUE(host.wait_for([&] { return host.agent_held; }));
}

}  // namespace
