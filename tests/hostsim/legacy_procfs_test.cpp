// The legacy drivers' procfs trees and device nodes as files under the root:
// layout and contents, how they follow the host, and file faults.
#include <stdlib.h>

#include <filesystem>

#include "hostsim/legacy_device_nodes.h"
#include "hostsim/legacy_procfs.h"
#include "legacy_fixture.h"
#include "platform/pci_helpers.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>

namespace legacytest {
namespace {

// The info directories of both functions of the card on bus 4 and of function 1 of the card on bus
// 5, named by bus, device and function.
constexpr const char *kOlk0 = "/proc/driver/olk/0000:04:00.0/info";
constexpr const char *kOlk1 = "/proc/driver/olk/0000:04:00.1/info";
constexpr const char *kVarne1 = "/proc/driver/varne/0000:05:00.1/info";

// Joins a directory and a tail: P(kOlk0, "/mtusize") is the mtusize file inside function 0's info
// directory.
std::string P(const char *dir, const std::string &rest) { return std::string(dir) + rest; }

// Each sensor here follows LegacyScenario: sensor 1 is built not present, and sensor 2 carries -5
// and 300.
TEST_F(LegacyHost, TreeHoldsOneInfoDirectoryPerServedFunction) {
    const std::string kDir = "<dir>";
    // kDir marks a directory; any other content is the file's exact text, and device nodes read as
    // empty files.
    struct Row {
        std::string path;
        std::optional<std::string> content;  // none: absent
    } rows[] = {
        {"/proc/driver/olk", kDir},
        {"/proc/driver/varne", kDir},
        {P(kOlk0, "/sensor_0/temp"), "45\n"},
        {P(kOlk0, "/sensor_0/location"), "1\n"},
        {P(kOlk0, "/sensor_0/cautionthresh"), "80\n"},
        {P(kOlk0, "/sensor_0/maxopthresh"), "90\n"},
        {P(kOlk0, "/sensor_1"), std::nullopt},  // not present
        {P(kOlk0, "/sensor_2/temp"), "-5\n"},
        {P(kOlk0, "/sensor_2/maxopthresh"), "300\n"},
        {P(kOlk1, "/sensor_0/temp"), "45\n"},  // the card's sensors, on every function
        {P(kOlk0, "/mtusize"), "1500\n"},
        {P(kOlk0, "/macburn"), "0x02a5e1040000\n"},
        {P(kOlk1, "/macburn"), "0x02a5e1040001\n"},
        {P(kOlk0, "/maclla1"), "0xffffffffffff\n"},
        {P(kOlk0, "/featflag"), "0x0000\n"},
        {P(kOlk0, "/linkstat"), "1\n"},
        {P(kOlk0, "/funcvers"), "1.9.7-olk"},  // raw text, no line end
        {P(kVarne1, "/portspeed"), "10000\n"},
        {P(kVarne1, "/sensor_0"), std::nullopt},  // the PHY card has no file sensors
        {"/proc/driver/olkn", std::nullopt},       // native drivers have no procfs
        {"/proc/driver/varne/0000:04:00.0", std::nullopt},
        {"/dev/char/vmkdriver/vmnic0", std::nullopt},  // nor device nodes
        {"/dev/char/vmkdriver/vmnic2", ""},
        {"/dev/char/vmkdriver/vmnic5", ""},
        {"/dev/char/vmkdriver/vmnic6", ""},  // another maker's driver has one
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        // The absent case is tested first, so *r.content is never read from an empty optional.
        if (!r.content) {
            EXPECT_FALSE(Exists(r.path));
        } else if (*r.content == kDir) {
            // A directory is checked on the local path, since Read would treat it as a file.
            EXPECT_TRUE(std::filesystem::is_directory(host->local_path(r.path)));
        } else {
            EXPECT_EQ(Read(r.path), r.content);
        }
    }
}

// Each file must hold one number that strtoull with base 0 takes whole (decimal, or hex after 0x),
// followed by exactly one line end.
TEST_F(LegacyHost, EveryNumberFileParsesWithAutomaticBase) {
    const char *names[] = {"portspeed", "wqlflag",  "xflowctl", "rxdrops",  "rxerrors", "rxupacks", "rxmpacks",
                           "rxbpacks",  "txupacks", "txmpacks", "txbpacks", "txerrors", "txdrops",  "rxframes",
                           "rxbytes",   "txframes", "txbytes",  "linkstat", "macburn",  "macadmn",  "maclla1",
                           "maclla2",   "mtusize",  "featflag", "lsominct", "prommode", "txdscqsz", "rxdscqsz",
                           "iovotype",  "funcnbr"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::optional<std::string> text = Read(P(kOlk1, "/") + name);
        // ASSERT ends the test on a missing file, so text is never dereferenced empty.
        ASSERT_TRUE(text);
        char *end = nullptr;
        strtoull(text->c_str(), &end, 0);
        // end lands on the line end only when the whole number was consumed; trailing text or no
        // line end fails.
        EXPECT_STREQ(end, "\n");
    }
    EXPECT_EQ(Read(P(kOlk1, "/maclla2")), "0xffffffffffff\n");
}

TEST_F(LegacyHost, FilesFollowTimeCardsAndDrivers) {
    // Counters grow with host time.
    {
        // The scenario is edited in place under the host's state lock; cards[1] is the bus 4 card
        // and functions[0] is the function behind kOlk0.
        std::lock_guard<std::recursive_mutex> lock(host->state_mutex());
        auto &p = host->scenario().cards[1].functions[0].port_data;
        p.counters.rxframes = 1000;
        p.rate.rx_frames = 100;
        p.rate.rx_bytes = 64000;
    }
    // Two seconds at the rates just set: 1000 + 2 * 100 = 1200 frames and 2 * 64000 = 128000
    // bytes.
    host->advance(2 * hostsim::kNsPerSecond);
    EXPECT_EQ(Read(P(kOlk0, "/rxframes")), "1200\n");
    EXPECT_EQ(Read(P(kOlk0, "/rxbytes")), "128000\n");

    // A sensor event rewrites the sensor file; a sensor that goes away takes
    // its directory along.
    hostsim::EventSpec e;
    e.action = "set_sensor";
    e.card = "olk-card";
    e.sensor = 0;
    e.value = 58;
    // The card is named, not a function, so the new value shows under function 1 as well.
    hostsim::apply_event(*host, e);
    EXPECT_EQ(Read(P(kOlk1, "/sensor_0/temp")), "58\n");
    e.sensor = 2;
    // The same event is reused, so the value is cleared before marking sensor 2 not present.
    e.value.reset();
    e.present = false;
    hostsim::apply_event(*host, e);
    EXPECT_FALSE(Exists(P(kOlk0, "/sensor_2")));

    // An unloaded driver leaves neither its directory nor its nodes.
    host->set_driver_loaded("olk", false);
    EXPECT_FALSE(Exists("/proc/driver/olk"));
    EXPECT_FALSE(Exists("/dev/char/vmkdriver/vmnic2"));
    EXPECT_TRUE(Exists("/proc/driver/varne"));
    EXPECT_TRUE(Exists("/dev/char/vmkdriver/vmnic4"));
    // After the reload the files come back with the state held before it: sensor 0 still reads 58.
    host->set_driver_loaded("olk", true);
    EXPECT_EQ(Read(P(kOlk0, "/sensor_0/temp")), "58\n");
    EXPECT_TRUE(Exists("/dev/char/vmkdriver/vmnic3"));
}

TEST_F(LegacyHost, UnlistedFunctionHasNeitherDirectoryNorNode) {
    hostsim::Scenario s = LegacyScenario();
    // Function 1 of the bus 4 card (vmnic3) is left unlisted.
    s.cards[1].functions[1].listed = false;
    // Bind unbinds the fixture's host first, then binds a new one built from the edited scenario.
    Bind(s);
    EXPECT_TRUE(Exists(kOlk0));
    EXPECT_FALSE(Exists("/proc/driver/olk/0000:04:00.1"));
    EXPECT_FALSE(Exists("/dev/char/vmkdriver/vmnic3"));
}

TEST_F(LegacyHost, FileFaultsChangeOrRemoveWhatTheyName) {
    using hostsim::FaultEffect;
    // data is the text a Garbage fault serves and length the bytes a Short fault keeps: 4 leaves
    // "0x02" of the macburn text, 0 leaves nothing.
    struct Row {
        const char *name;
        std::string op, path;
        FaultEffect effect;
        std::string data;
        uint32_t length;
        std::string probe;                    // path looked at
        std::optional<std::string> expected;  // none: absent
    } rows[] = {
        {"garbage text", "file", P(kOlk0, "/sensor_0/temp"), FaultEffect::Garbage, "4x5", 0, P(kOlk0, "/sensor_0/temp"), "4x5"},
        {"short read", "file", P(kOlk0, "/rxdrops"), FaultEffect::Short, "", 0, P(kOlk0, "/rxdrops"), ""},
        {"short text", "file", P(kOlk0, "/macburn"), FaultEffect::Short, "", 4, P(kOlk0, "/macburn"), "0x02"},
        {"missing file", "file", P(kOlk0, "/mtusize"), FaultEffect::Missing, "", 0, P(kOlk0, "/mtusize"), std::nullopt},
        {"missing sensor", "file", P(kOlk0, "/sensor_2"), FaultEffect::Missing, "", 0, P(kOlk0, "/sensor_2/temp"), std::nullopt},
        {"missing driver", "file", "/proc/driver/varne", FaultEffect::Fail, "", 0, P(kVarne1, "/portspeed"), std::nullopt},
        {"missing node", "node", "/dev/char/vmkdriver/vmnic2", FaultEffect::Missing, "", 0, "/dev/char/vmkdriver/vmnic2", std::nullopt},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh host for each row, so no file or fault from the previous row carries over.
        Bind(LegacyScenario());
        hostsim::Fault f;
        f.op = r.op;
        f.path = r.path;
        f.effect = r.effect;
        f.data = r.data;
        f.length = r.length;
        host->add_fault(f);
        // Comparing optionals checks presence as well as text.
        EXPECT_EQ(Read(r.probe), r.expected);
        // Neighbours are untouched.
        EXPECT_EQ(Read(P(kOlk1, "/sensor_0/temp")), "45\n");
        // Once the faults are cleared the probed path exists again, whether the fault hid it or
        // changed it.
        host->clear_faults();
        EXPECT_TRUE(Exists(r.probe));
    }
}

TEST_F(LegacyHost, TimedFileFaultEndsWithItsWindow) {
    hostsim::Fault f;
    f.op = "file";
    f.path = P(kOlk0, "/sensor_0");
    f.effect = hostsim::FaultEffect::Missing;
    // The fault holds from 1 s to 3 s of host time: absent at 2 s, back with its scenario value at
    // 4 s.
    f.from_s = 1;
    f.until_s = 3;
    host->add_fault(f);
    EXPECT_TRUE(Exists(P(kOlk0, "/sensor_0/temp")));
    host->advance(2 * hostsim::kNsPerSecond);
    EXPECT_FALSE(Exists(P(kOlk0, "/sensor_0/temp")));
    host->advance(2 * hostsim::kNsPerSecond);
    EXPECT_EQ(Read(P(kOlk0, "/sensor_0/temp")), "45\n");
}

TEST_F(LegacyHost, GarbageNodeOpensButAnswersNothing) {
    // A times of -1 is passed, as in the fixture's default.
    AddFault("node", hostsim::FaultEffect::Garbage, -1, "/dev/char/vmkdriver/vmnic3");
    ASSERT_TRUE(Exists("/dev/char/vmkdriver/vmnic3"));
    ethtool_drvinfo info{};
    ifreq ifr{};
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    info.cmd = ETHTOOL_GDRVINFO;
    // The node opens, but the ethtool request fails with ENODEV.
    EXPECT_EQ(Ioctl("/dev/char/vmkdriver/vmnic3", SIOCETHTOOL, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);
    // cmd is set again so the second request does not depend on what the failed one left in info.
    info.cmd = ETHTOOL_GDRVINFO;
    // The neighbouring node on the same card still answers.
    EXPECT_EQ(Ioctl("/dev/char/vmkdriver/vmnic2", SIOCETHTOOL, &ifr), 0);
}

// A running host's names are not checked as a scenario's are: the writer
// itself writes only plain paths under its root, so it never creates a file
// outside it, nor removes one there later.
TEST(LegacyTreeWriter, WritesNothingOutsideItsRoot) {
    namespace fs = std::filesystem;
    // mkdtemp fills in the X's with a unique name; the writer's root is a subdirectory of it, and
    // "keep" sits beside that root.
    char dir[] = "/tmp/orvek-tree-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path tmp = dir;
    const std::string root = (tmp / "root").string();
    fs::create_directories(root);
    std::ofstream(tmp / "keep") << "mine";
    // Parent steps, dot and empty segments, a path without the leading slash, and an embedded NUL
    // kept by the explicit length of 13.
    const std::string bad[] = {
        "/dev/char/vmkdriver/../../../../escaped", "/../escaped", "/../keep", "/dev/./escaped",
        "/dev//escaped", "escaped", std::string("/dev/esc\0aped", 13),
    };
    for (const std::string &path : bad) {
        SCOPED_TRACE(path);
        // A new writer for each path, so each empty sync can remove only what this writer wrote.
        hostsim::TreeWriter writer(root);
        hostsim::Tree tree;
        tree["/dev"].directory = true;
        tree["/dev/good"].content = "1\n";
        tree[path].content = "x";
        std::string error;
        // The refused path fails the whole sync, yet the other entries are still written.
        EXPECT_FALSE(writer.sync(tree, error));
        EXPECT_EQ(error, "refusing to write " + root + path + ": it would lie outside the host's root");
        EXPECT_TRUE(fs::exists(root + "/dev/good")) << "the rest is still written";
        // The next tree lacks both: only what was written goes.
        EXPECT_TRUE(writer.sync(hostsim::Tree{}, error)) << error;
        EXPECT_FALSE(fs::exists(root + "/dev/good"));
        EXPECT_FALSE(fs::exists(tmp / "escaped"));
        EXPECT_TRUE(fs::exists(tmp / "keep"));
    }
    fs::remove_all(tmp);
}

// The PCI headers beside the trees, as the product judges a card by them.
TEST_F(LegacyHost, ProcfsPciHeaderNamesOurCardsOnly) {
    // Bus and device: the cards on buses 4 and 5 carry the product's vendor id, the one on bus 6
    // has another, and bus 7 holds no card.
    EXPECT_NE(_IsBusDeviceOurs(0x04, 0), nullptr);
    EXPECT_NE(_IsBusDeviceOurs(0x05, 0), nullptr);
    EXPECT_EQ(_IsBusDeviceOurs(0x06, 0), nullptr);  // another maker
    EXPECT_EQ(_IsBusDeviceOurs(0x07, 0), nullptr);  // nothing there
}

}  // namespace
}  // namespace legacytest
