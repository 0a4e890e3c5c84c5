// "esxcli network nic list" and its grep stages: what the product's interface
// name lookup gets, shell pipeline semantics, and command faults.
#include <string.h>

#include "hostsim/esxcli.h"
#include "legacy_fixture.h"
#include "platform/pci_helpers.h"

namespace legacytest {
namespace {

using hostsim::FaultEffect;

// First word of every output line.
std::vector<std::string> FirstWords(const std::string &text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        words.push_back(line.substr(0, line.find(' ')));
        start = nl + 1;
    }
    return words;
}

std::string NameOf(int bus, int dev, int fn) {
    char name[INTERFACE_NAME_SIZE];
    memset(name, '#', sizeof name);
    name[sizeof name - 1] = '\0';
    FindInterfaceName(bus, dev, fn, name);
    return name;
}

TEST_F(LegacyHost, InterfaceNameLookupFindsEveryListedFunction) {
    struct Row {
        int bus, dev, fn;
        const char *name;
    } rows[] = {
        {3, 0, 0, "vmnic0"}, {3, 0, 1, "vmnic1"}, {4, 0, 1, "vmnic3"}, {5, 0, 0, "vmnic4"},
        {6, 0, 0, "vmnic6"}, {4, 0, 2, ""},       {7, 0, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.bus) + ":" + std::to_string(r.fn));
        EXPECT_EQ(NameOf(r.bus, r.dev, r.fn), r.name);
    }
    // Interfaces of an unloaded driver leave the list.
    host->set_driver_loaded("olk", false);
    EXPECT_EQ(NameOf(4, 0, 0), "");
    host->set_driver_loaded("olkn", false);
    EXPECT_EQ(NameOf(3, 0, 1), "");
    EXPECT_EQ(NameOf(5, 0, 1), "vmnic5");
}

TEST_F(LegacyHost, ListIsInInterfaceOrderAndKeepsLongNamesWhole) {
    // Names the scenario check would refuse: set on the running host.
    {
        std::lock_guard<std::recursive_mutex> lock(host->state_mutex());
        auto &cards = host->scenario().cards;
        cards[1].functions[0].interface = "vmnic10";
        cards[1].functions[1].interface = "vmnic_long_name_of_20";
        cards[2].functions[0].interface = "vmnic9";
    }
    std::string out;
    int status = -1;
    uint64_t seed = 1;
    ASSERT_TRUE(hostsim::run_host_command(*host, "esxcli network nic list", out, status, seed));
    EXPECT_EQ(status, 0);
    std::vector<std::string> words = FirstWords(out);
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[1], std::string(strlen("vmnic_long_name_of_20"), '-'));  // the rule spans the widest name
    words.erase(words.begin() + 1);
    std::vector<std::string> want{"Name",   "vmnic0", "vmnic1",  "vmnic5",
                                  "vmnic6", "vmnic9", "vmnic10", "vmnic_long_name_of_20"};
    EXPECT_EQ(words, want) << out;
    // The product keeps the first 15 characters of the name.
    EXPECT_EQ(NameOf(4, 0, 1), "vmnic_long_name");
}

TEST_F(LegacyHost, PipelineBehavesAsTheShellWould) {
    struct Row {
        const char *command;
        int exit;
        std::vector<std::string> words;  // first words of the output lines
    } rows[] = {
        {"esxcli network nic list | grep 04:00.1", 0, {"vmnic3"}},
        {"esxcli network nic list | grep 09:00.0", 1, {}},
        {"esxcli network nic list|grep -w olk|grep 04:00.1", 0, {"vmnic3"}},
        {"esxcli network nic list | grep 'vmnic[45]'", 0, {"vmnic4", "vmnic5"}},
        {"esxcli network nic list | grep -F 0000:05:00.1", 0, {"vmnic5"}},
        {"esxcli network nic list | grep -v vmnic", 0, {"Name", "------"}},
        {"esxcli network nic list | grep -i XNIC", 0, {"vmnic6"}},
        {"esxcli network nic lis", 1, {"Error:"}},
        {"esxcfg-nics -l", 127, {}},
        {"esxcli network nic list | grep", 2, {}},
        {"esxcli network nic list | grep a b", 2, {}},
        {"esxcli network nic list | grep 'open", 2, {}},
        {"esxcli network nic list | | grep x", 2, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.command);
        std::string out;
        int status = -1;
        uint64_t seed = 1;
        ASSERT_TRUE(hostsim::run_host_command(*host, r.command, out, status, seed));
        EXPECT_EQ(status, r.exit << 8);
        EXPECT_EQ(FirstWords(out), r.words) << out;
    }
}

// grep's '.' matches any character, so an address can match inside another
// line's MAC address; the platform lists that line first and the lookup
// takes it, as on a real host.
TEST_F(LegacyHost, AddressPatternMayMatchAnEarlierMacAddress) {
    hostsim::Scenario s = LegacyScenario();
    s.cards[0].functions[1].port_data.macburn = 0x001b21050000ull;  // vmnic1: 00:1b:21:05:00:00
    Bind(s);
    EXPECT_EQ(NameOf(5, 0, 0), "vmnic1");
    EXPECT_EQ(NameOf(5, 0, 1), "vmnic5");
}

TEST_F(LegacyHost, CommandFaultsReachTheLookup) {
    // The command cannot start: the lookup logs it and finds no name.
    AddFault("esxcli", FaultEffect::Fail, 1);
    EXPECT_EQ(NameOf(4, 0, 0), "");
    bool logged = false;
    for (const auto &l : host->log_lines())
        logged |= l.text == "ScanResponseOfCommand: Command 'esxcli network nic list | grep 04:00.0' execution failed!";
    EXPECT_TRUE(logged);

    struct Row {
        const char *name;
        FaultEffect effect;
        std::string data;
        uint32_t length;
        std::string expected;
    } rows[] = {
        {"esxcli fails", FaultEffect::Status, "", 0, ""},
        {"not installed", FaultEffect::Missing, "", 0, ""},
        {"cut short", FaultEffect::Short, "", 0, ""},
        {"garbage", FaultEffect::Garbage, "bogus 0000:04:00.0\n", 0, "bogus"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hostsim::Fault f;
        f.op = "esxcli";
        f.effect = r.effect;
        f.data = r.data;
        f.length = r.length;
        f.times = 1;
        host->add_fault(f);
        EXPECT_EQ(NameOf(4, 0, 0), r.expected);
        EXPECT_EQ(NameOf(4, 0, 0), "vmnic2");  // the fault was for one run
    }
}

}  // namespace
}  // namespace legacytest
