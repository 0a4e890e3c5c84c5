// Interface names within one agent job: one NIC list serves every lookup, and
// each lookup still gives what "esxcli network nic list | grep bb:dd.f"
// gave, odd lists included. The pipeline's grep here is the system's own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "platform/driver_memo.h"
#include "platform/pci_helpers.h"
#include "platform_fixture.h"

namespace platform_test {
namespace {

// What the pipeline printed: the list through the system's grep, in the C
// locale, as a shell runs it.
std::string system_grep(const std::string &list, const std::string &pattern) {
    // mkstemp replaces the XXXXXX in place, so the template must be a writable array.
    char path[] = "/tmp/orvek-nic-list-XXXXXX";
    int fd = mkstemp(path);
    // The marker text stands in for the grep output, so the lookup's name then disagrees with the
    // expected name instead of passing.
    if (fd < 0) return "<no temporary file>";
    if (write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) {
        close(fd);
        unlink(path);
        return "<short write>";
    }
    close(fd);
    // LC_ALL=C fixes how grep matches the hex digits. The pattern is a basic regular expression in
    // which '.' matches any character, and the "--" keeps it from being read as an option.
    std::string command = "LC_ALL=C grep -- '" + pattern + "' " + path;
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// Builds the grep pattern with at least two lowercase hex digits for bus and device and one for
// function. For example, 0x1a, 0x1f, 7 gives "1a:1f.7", and bus 0x100 gives "100:00.0" because the
// width is only a minimum.
std::string pattern_of(int bus, int dev, int func) {
    char text[64];
    snprintf(text, sizeof text, "%02x:%02x.%01x", static_cast<unsigned>(bus), static_cast<unsigned>(dev),
             static_cast<unsigned>(func));
    return text;
}

// Brackets a job: driver_memo_new_job starts it and driver_memo_end closes it, and lookups made
// between the two read the bare NIC list.
struct Job {
    Job() { driver_memo_new_job(); }
    ~Job() { driver_memo_end(); }
};

const std::string kHead =
    "Name    PCI Device    Driver  Admin Status  Link Status  Speed  Duplex  MAC Address        MTU   Description\n"
    "------  ------------  ------  ------------  -----------  -----  ------  -----------------  ----  -----------\n";

struct ListCase {
    const char *what;
    std::string list;
    // An empty expected name means the lookup finds no line for that address.
    std::vector<std::pair<std::array<int, 3>, const char *>> expected;  // address -> name
};

using InterfaceNameList = PlatformTest;

// Compares, for each list, the name a lookup takes from its own pipeline's output against the name
// it picks from the bare list within a job, and both against the expected name. In the MAC case,
// pattern 05:00.0 matches "05:00:0" inside vmnic0's address, so vmnic0 wins over vmnic4's own
// line.
TEST_F(InterfaceNameList, EachLookupPicksWhatItsOwnPipelinePicked) {
    const ListCase cases[] = {
        {"an ordinary list",
         kHead + "vmnic0  0000:03:00.0  olkn  Up  Up  10000  Full  00:1b:21:00:00:01  1500  Orvek Q\n"
                 "vmnic1  0000:03:00.1  olkn  Up  Up  10000  Full  00:1b:21:00:00:02  1500  Orvek Q\n",
         {{{3, 0, 0}, "vmnic0"}, {{3, 0, 1}, "vmnic1"}, {{3, 0, 2}, ""}, {{4, 0, 0}, ""}}},
        {"an earlier line's MAC address matches: the dot is any character",
         kHead + "vmnic0  0000:02:00.0  ntg3  Up  Up  1000   Full  00:50:56:05:00:01  1500  other\n"
                 "vmnic4  0000:05:00.0  varne Up  Up  10000  Full  00:1b:21:00:00:04  1500  Orvek T\n",
         {{{5, 0, 0}, "vmnic0"}, {{2, 0, 0}, "vmnic0"}, {{0x21, 0, 0}, "vmnic4"}}},
        {"any character in the dot's place, and hex digits only in lower case",
         "vmnicA 0000:05:00x1\nvmnicB 0000:1A:00.0\nvmnicC 0000:1a:00.0\n",
         {{{5, 0, 1}, "vmnicA"}, {{0x1a, 0, 0}, "vmnicC"}}},
        {"leading blanks, tabs, a carriage return, a short line",
         "   vmnic5 0000:05:00.0\n\tvmnic6\t0000:05:00.1\r\nv7 05:00.2\n",
         {{{5, 0, 0}, "vmnic5"}, {{5, 0, 1}, "vmnic6"}, {{5, 0, 2}, "v7"}}},
        {"fifteen blanks first leave nothing; a long name is cut to 15",
         "               vmnic8 0000:06:00.0\nvmnic_abcdefghijklmnop 0000:06:00.1\n",
         {{{6, 0, 0}, ""}, {{6, 0, 1}, "vmnic_abcdefghi"}}},
        {"a last line without its line end; the address as the first word",
         "0000:07:00.0 first\nvmnic9 0000:07:00.1",
         {{{7, 0, 0}, "0000:07:00.0"}, {{7, 0, 1}, "vmnic9"}}},
        {"a three-digit bus, and the address only in the description",
         "vmnicX 0000:100:00.0\nvmnicY Orvek adapter at 08:00.0\n",
         {{{0x100, 0, 0}, "vmnicX"}, {{8, 0, 0}, "vmnicY"}}},
        {"a line longer than any buffer", std::string(9000, 'x') + " 0a:00.0\nvmnicZ 0000:0a:00.1\n",
         {{{0xa, 0, 0}, "xxxxxxxxxxxxxxx"}, {{0xa, 0, 1}, "vmnicZ"}}},
        {"nothing listed", "", {{{3, 0, 0}, ""}}},
        {"only the heading", kHead, {{{3, 0, 0}, ""}}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[address, expected] : c.expected) {
            const auto [bus, dev, func] = address;
            const std::string pattern = pattern_of(bus, dev, func);
            SCOPED_TRACE(pattern);

            // Outside a job: the lookup's own pipeline, its output the system grep's.
            host.commandOutput["esxcli network nic list | grep " + pattern] = system_grep(c.list, pattern);
            // Both buffers start with the same filler, so bytes a lookup leaves unwritten are
            // equal in the two.
            char old_name[16];
            memset(old_name, 'Z', sizeof old_name);
            FindInterfaceName(bus, dev, func, old_name);

            // Within a job: the list alone.
            host.commandOutput["esxcli network nic list"] = c.list;
            char new_name[16];
            memset(new_name, 'Z', sizeof new_name);
            {
                Job job;
                FindInterfaceName(bus, dev, func, new_name);
            }
            EXPECT_STREQ(new_name, old_name);
            EXPECT_STREQ(new_name, expected);
        }
    }
    // No lookup in any case wrote a log line.
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(InterfaceNameList, OneListServesEveryLookupOfAJob) {
    host.commandOutput["esxcli network nic list"] = kHead +
                                                    "vmnic0  0000:03:00.0  olkn\n"
                                                    "vmnic1  0000:03:00.1  olkn\n";
    char name[16];
    {
        Job job;
        for (int round = 0; round < 3; ++round) {
            FindInterfaceName(3, 0, 1, name);
            EXPECT_STREQ(name, "vmnic1");
            FindInterfaceName(3, 0, 0, name);
            EXPECT_STREQ(name, "vmnic0");
        }
        // Six lookups in one job started exactly one command.
        EXPECT_EQ(host.commands, std::vector<std::string>{"esxcli network nic list"});
    }
    // The next job reads the list again: an interface renamed since is seen.
    host.commandOutput["esxcli network nic list"] = "vmnic7  0000:03:00.0  olkn\n";
    {
        Job job;
        FindInterfaceName(3, 0, 0, name);
        EXPECT_STREQ(name, "vmnic7");
    }
    // The second job read the list once more, and no command was left open.
    EXPECT_EQ(host.commands.size(), 2u);
    EXPECT_EQ(host.openCommands, 0);
}

// A list that cannot be started says, for each lookup, what that lookup's
// pipeline said, and is tried again by the next lookup.
TEST_F(InterfaceNameList, AListThatCannotStartFailsEachLookupAsItsPipelineDid) {
    host.commandOutput["esxcli network nic list"] = "vmnic3 0000:05:00.1\n";
    Job job;
    // Every command now fails to start.
    host.commandsFail = true;
    char name[16] = "before";
    FindInterfaceName(5, 0, 1, name);
    // The failed lookup leaves an empty name.
    EXPECT_STREQ(name, "");
    FindInterfaceName(0x1a, 0x1f, 7, name);
    // Each lookup logs the pipeline command with its own pattern, although within the job only the
    // bare list was tried.
    EXPECT_EQ(host.lines, (std::vector<std::string>{
                              "ScanResponseOfCommand: Command 'esxcli network nic list | grep 05:00.1' execution failed!",
                              "ScanResponseOfCommand: Command 'esxcli network nic list | grep 1a:1f.7' execution failed!"}));
    host.commandsFail = false;
    // The failed list was not kept: this lookup starts the list again and finds the name, for
    // three commands in all.
    FindInterfaceName(5, 0, 1, name);
    EXPECT_STREQ(name, "vmnic3");
    EXPECT_EQ(host.commands.size(), 3u);
}

}  // namespace
}  // namespace platform_test
