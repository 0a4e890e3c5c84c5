// The agent's start-up: driver discovery, the OCS and OCB sides, and the
// whole start on a host with nothing on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "agent/agent_state.h"
#include "agent/driver_tables.h"
#include "agent/ocs_sensor.h"
#include "agent/poll_scheduler.h"
#include "scheduler_virtual_host.h"
#include "support/pci_config.h"
#include "common_api/common_api.h"
#include "common_api/orvek_ids.h"
#include "platform/host.h"
#include "platform/mgmt_signatures.h"

namespace {

using agent_test::process_exit;
using agent_test::VirtualHost;

class AgentStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.make_root("/tmp/orvek-agent-"));
        auto o = host.ops();
        ASSERT_EQ(orvek_host_bind(&o), 0);
        // Clears whatever an earlier test left in the agent's globals, such as found drivers and
        // scheduled poll jobs.
        release_agent_state();
    }
    void TearDown() override {
        release_agent_state();
        if (handle != nullptr) CommonAgentExit(handle);
        for (const auto &name : registered) vmk_StandinUnregisterDriver(name.c_str());
        orvek_host_bind(nullptr);
        // A stop request raised by a test, such as one ending a wait, would otherwise carry into
        // the next test.
        host_clear_stop();
        ASSERT_TRUE(host.remove_root());
    }

    void make_dir(const std::string &host_path) {
        // The path is quoted for the shell and -p also creates missing parents. A failing ASSERT
        // here only returns from this helper, not from the calling test.
        std::string cmd = "mkdir -p '" + host.root + host_path + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A supported card's configuration header at bus:device.0.
    void add_pci_card(int bus, int device) {
        // Masking keeps bus and device to one byte each. The file is function 0's configuration
        // file for that slot.
        const std::string file = test_support::procfs_pci_path(bus & 0xff, device & 0xff);
        // Creates everything up to the file's last slash under the root before the file is
        // written.
        make_dir(file.substr(0, file.rfind('/')));
        const std::vector<uint8_t> config = test_support::pci_identity_header(
            ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, 0x103c, ORVEK_SUBSYS_GENERIC, 256);
        // The ofstream temporary closes at the end of the statement, so the whole 256-byte header
        // is on disk before any later call reads it.
        std::ofstream(host.root + file, std::ios::binary)
            .write(reinterpret_cast<const char *>(config.data()), static_cast<std::streamsize>(config.size()));
    }

    // A debug-mode library handle listing the given cards in both regions.
    void open_debug_handle(std::vector<UINT16> buses, std::vector<UINT16> devices) {
        // These library calls report success as 1, unlike the host calls above, which use 0.
        ASSERT_EQ(CommonAgentInitDebug(&handle), 1);
        // buses[i] and devices[i] pair into one card, and the count comes from buses, so both
        // vectors must have the same length.
        ASSERT_EQ(AddDebugOc(handle, buses.data(), devices.data(), static_cast<UINT32>(buses.size())), 1);
    }

    void register_native(int driver_id) {
        // The name comes from the management-signature table at driver_id, the same names native
        // discovery reports when it cannot connect (olkn, varnen).
        const char *name = indrv_MgmtSignatures[driver_id].name.string;
        auto answer = [](void *, vmk_uint64, vmk_uint64, void *, size_t) { return 0; };
        ASSERT_EQ(vmk_StandinRegisterDriver(name, answer, nullptr), 0);
        // Recorded so TearDown, or a test resetting between cases, can unregister it.
        registered.emplace_back(name);
    }

    bool logged(const std::string &text) const { return host.logged(text); }
    // Whether `texts` appear in the log in this order (others may lie between).
    bool logged_in_order(const std::vector<std::string> &texts) const {
        auto at = host.lines.begin();
        for (const auto &t : texts) {
            // Each search starts just past the previous match, so a repeated text needs a repeated
            // line. A text must equal a whole log line, trailing newline included.
            at = std::find(at, host.lines.end(), t);
            if (at == host.lines.end()) return false;
            ++at;
        }
        return true;
    }

    VirtualHost host;
    COMMON_AGENT_HANDLE handle = nullptr;
    std::vector<std::string> registered;
};

TEST_F(AgentStartUp, OnAnEmptyHostItLogsNoCardsAndEndsOnlyItself) {
    int status = -1;
    try {
        // A process_exit caught here would carry the status the agent tried to end the process
        // with. status staying -1 shows it never tried.
        main_func();
    } catch (const process_exit &e) {
        status = e.status;
    }
    EXPECT_EQ(status, -1) << "the process must go on";
    // At least the five discovery lines and the five closing lines. Any lines between them are not
    // checked.
    ASSERT_GE(host.lines.size(), 10u);
    // With nothing under the root, all three legacy rows fail their stat and both native drivers
    // fail to connect, in table order.
    const std::vector<std::string> discovery(host.lines.begin(), host.lines.begin() + 5);
    EXPECT_EQ(discovery, (std::vector<std::string>{
                             "find_loaded_drivers: Unable to stat driver path for driver_info[0]\n",
                             "find_loaded_drivers: Unable to stat driver path for driver_info[1]\n",
                             "find_loaded_drivers: Unable to stat driver path for driver_info[2]\n",
                             "find_loaded_native_drivers: Unable connect to driver olkn",
                             "find_loaded_native_drivers: Unable connect to driver varnen",
                         }));
    const std::vector<std::string> ending(host.lines.end() - 5, host.lines.end());
    EXPECT_EQ(ending, (std::vector<std::string>{
                          "No Orvek OCS devices found. Aborting.",
                          "ocs_init failed, no OCS polling",
                          "No Orvek OCB devices found. Aborting.\n",
                          "ocb_init failed, no ocb polling\n",
                          "No devices to poll",
                      }));
    EXPECT_EQ(ndrivers, 0);
    EXPECT_EQ(poll_count, 0);
}

// The same start without a process-exit hook: the agent returns after "No
// devices to poll" and the process it runs in goes on.
TEST_F(AgentStartUp, OnAnEmptyHostTheProcessGoesOn) {
    // Fast style forks the child from this state, so the child inherits the root and the binding
    // SetUp made.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child is forked after SetUp
    auto run_agent_without_exit_hook = [this] {
        orvek_host_ops o = host.ops();
        // With no exit hook, reaching the _exit below can only mean main_func returned.
        o.exit_process = nullptr;
        // Each line is written in angle brackets, so EndsWith can check the closing lines in
        // order, embedded newlines included.
        o.log_line = [](void *, int, const char *text) { fprintf(stderr, "<%s>", text); };
        orvek_host_bind(&o);
        main_func();
        fprintf(stderr, "<main_func returned>");
        // _exit skips the child's destructors and test teardown. Exit code 7 can only come from
        // this line.
        _exit(7);
    };
    EXPECT_EXIT(run_agent_without_exit_hook(), ::testing::ExitedWithCode(7),
                ::testing::EndsWith("<No Orvek OCS devices found. Aborting.>"
                                    "<ocs_init failed, no OCS polling>"
                                    "<No Orvek OCB devices found. Aborting.\n>"
                                    "<ocb_init failed, no ocb polling\n>"
                                    "<No devices to poll>"
                                    "<main_func returned>"));
}

TEST_F(AgentStartUp, DriverDiscoveryListsPresentLegacyRowsThenNativeRows) {
    struct Case {
        const char *name;
        std::vector<const char *> legacy_dirs;
        std::vector<int> native_ids;
        std::vector<const struct driver_info *> expected;
        std::vector<std::string> messages;
    };
    const std::string legacy = "find_loaded_drivers: Unable to stat driver path for driver_info[";
    const std::string native = "find_loaded_native_drivers: Unable connect to driver ";
    // Expected lists give found rows in the order legacy rows first, then native rows. Messages
    // name each row or driver that was not found.
    const Case cases[] = {
        {"varne only: both of its rows, PHY row first",
         {"/proc/driver/varne"},
         {},
         {&driver_info[0], &driver_info[1]},
         {legacy + "2]\n", native + "olkn", native + "varnen"}},
        {"everything: five rows",
         {"/proc/driver/varne", "/proc/driver/olk"},
         {INDRV_DRIVER_ID_OLKN, INDRV_DRIVER_ID_VARNEN},
         {&driver_info[0], &driver_info[1], &driver_info[2], &native_driver_info[0],
          &native_driver_info[1]},
         {}},
        {"olk and varnen",
         {"/proc/driver/olk"},
         {INDRV_DRIVER_ID_VARNEN},
         {&driver_info[2], &native_driver_info[1]},
         {legacy + "0]\n", legacy + "1]\n", native + "olkn"}},
        {"tamrn answering is not tried",
         {},
         {INDRV_DRIVER_ID_TAMRN},
         {},
         {legacy + "0]\n", legacy + "1]\n", legacy + "2]\n", native + "olkn", native + "varnen"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the legacy driver directories left by the previous case, along with the resets
        // below, so cases do not leak into each other.
        std::string cmd = "rm -rf '" + host.root + "/proc'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        for (const auto &name : registered) vmk_StandinUnregisterDriver(name.c_str());
        registered.clear();
        release_agent_state();
        host.lines.clear();

        // Legacy presence rests on the driver directory alone. /proc/driver/varne makes rows 0 and
        // 1 present, /proc/driver/olk makes row 2 present.
        for (const char *dir : c.legacy_dirs) make_dir(dir);
        for (int id : c.native_ids) register_native(id);
        // Legacy discovery runs first, so its rows precede native rows in drivers.
        find_loaded_drivers();
        find_loaded_native_drivers();

        // drivers holds ndrivers pointers into driver_info and native_driver_info.
        std::vector<const struct driver_info *> found(drivers, drivers + ndrivers);
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(host.lines, c.messages);
        for (int id : c.native_ids) {
            // A tamrn registration yields no row, so there is no interface entry to check for it.
            if (id == INDRV_DRIVER_ID_TAMRN) continue;
            // Each native row found fills BaseDriverInterfaces at its driver id with that id's
            // signature entry and the driver's name.
            const auto &bdi = BaseDriverInterfaces[id];
            EXPECT_EQ(bdi.Signature, &indrv_MgmtSignatures[id]);
            EXPECT_STREQ(bdi.BaseDriverName, id == INDRV_DRIVER_ID_OLKN ? "olkn" : "varnen");
        }
    }
}

TEST_F(AgentStartUp, OcsSideWithoutCardsOrWithoutSensorsIsOff) {
    // No library handle: no cards.
    EXPECT_EQ(ocs_init(nullptr), -19);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"No Orvek OCS devices found. Aborting.",
                                                   "ocs_init failed, no OCS polling"}));
    EXPECT_EQ(ocs_dev_count, 0);

    // A card that no driver claims.
    host.lines.clear();
    add_pci_card(3, 0);
    open_debug_handle({3}, {0});
    // With no driver directory at all, the card is unclaimed, and with no claimed sensor the side
    // gives up with the same -19.
    EXPECT_EQ(ocs_init(handle), -19);
    EXPECT_TRUE(logged_in_order({"Unclaimed device 0000:03:00\n", "No OCS sensors found. Aborting.\n",
                                 "ocs_init failed, no OCS polling"}));
    EXPECT_EQ(ocs_dev_count, 0);
    EXPECT_EQ(poll_count, 0);
}

TEST_F(AgentStartUp, OcsSideSchedulesOneJobForAllCardsWhenOneHasASensor) {
    add_pci_card(3, 0);
    add_pci_card(4, 0);
    // Only the card at 03:00.0 gets a sensor directory, under olk.
    make_dir("/proc/driver/olk/0000:03:00.0/info/sensor_0");
    // Discovery must run first so the olk row, driver_info[2], is present to claim the card.
    find_loaded_drivers();
    open_debug_handle({3, 4}, {0, 0});
    host.lines.clear();

    EXPECT_EQ(ocs_init(handle), 0);
    EXPECT_EQ(ocs_dev_count, 2) << "every card keeps its record, also the unclaimed one";
    ASSERT_NE(ocs_devs, nullptr);
    EXPECT_EQ(ocs_devs[0].dev.drv, &driver_info[2]);
    // The single sensor_0 directory gives mask 1.
    EXPECT_EQ(ocs_devs[0].dev.mask, 1);
    EXPECT_EQ(ocs_devs[1].dev.drv, nullptr);
    // One job covers both cards rather than one job per card.
    ASSERT_EQ(poll_count, 1);
    EXPECT_EQ(poll_entries[0].poll, &ocs_poll);
    EXPECT_EQ(poll_entries[0].arg, nullptr);
    // A debug handle asks for 60000 ms.
    EXPECT_EQ(poll_entries[0].interval.tv_sec, 60);
    EXPECT_EQ(poll_entries[0].interval.tv_nsec, 0);
    EXPECT_FALSE(logged("ocs_init failed, no OCS polling"));
}

TEST_F(AgentStartUp, OcbSideWithoutCardsIsOffAndCardsNotBroughtUpGetNoJob) {
    // A null handle means no card list, so this side logs its two lines and keeps no records.
    ocb_init(nullptr);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"No Orvek OCB devices found. Aborting.\n",
                                                   "ocb_init failed, no ocb polling\n"}));
    EXPECT_EQ(ocb_dev_count, 0);

    add_pci_card(3, 0);
    add_pci_card(5, 0);
    open_debug_handle({3, 5}, {0, 0});
    host.lines.clear();
    ocb_init(handle);
    EXPECT_EQ(ocb_dev_count, 2);
    EXPECT_EQ(poll_count, 0) << "a card whose start-up answers true gets no job";
    EXPECT_FALSE(logged("ocb_init failed, no ocb polling\n"));
}

}  // namespace
