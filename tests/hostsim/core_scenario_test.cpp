// Scenario files: what they build, and how a bad one is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"

namespace {

using hostsim::DriverKind;
using hostsim::Scenario;

// Each flag is set as soon as any card matches, so one card may satisfy several kinds. The test
// only needs every kind to be met by some card.
TEST(CoreScenario, BuiltInScenarioHasEveryKindOfCard) {
    Scenario s = hostsim::default_scenario();
    std::string error;
    ASSERT_TRUE(hostsim::validate_scenario(s, error)) << error;

    bool native_two_port = false, legacy_file_sensors = false, legacy_phy = false, other_maker = false;
    for (const auto &c : s.cards) {
        if (c.driver_kind == DriverKind::Native && c.functions.size() == 2) native_two_port = true;
        if (c.driver_kind == DriverKind::Legacy && !c.sensors.empty()) legacy_file_sensors = true;
        if (c.driver_kind == DriverKind::Legacy && c.phy.present &&
            c.device_id == ORVEK_DEVICE_ID_PHY_10G_COPPER && c.subsystem_vendor_id == 0x103C)
            legacy_phy = true;
        if (c.vendor_id != ORVEK_PCI_VENDOR_ID) other_maker = true;
    }
    EXPECT_TRUE(native_two_port);
    EXPECT_TRUE(legacy_file_sensors);
    EXPECT_TRUE(legacy_phy);
    EXPECT_TRUE(other_maker);
    // The built-in scenario gives both regions one slot per card.
    EXPECT_EQ(s.regions.ocsd.slots.size(), s.cards.size());
    EXPECT_EQ(s.regions.ocbb.slots.size(), s.cards.size());
    // The last ocbb instance ends at buffer_address + instance_size * number of cards, and that
    // end must stay below 0x10000.
    EXPECT_LT(s.regions.ocbb.buffer_address + s.regions.ocbb.instance_size * s.cards.size(), 0x10000u)
        << "regions stay low so a flat dump stays small";
}

TEST(CoreScenario, ReadsValuesDefaultsAndShorthands) {
    // The text mixes the forms the parser accepts. Bus and device_id come as hex strings or plain
    // numbers, functions as a list or a bare count, slots by card name or by address, and times as
    // "once".
    const char *text = R"({
      "name": "two cards",
      "cards": [
        {"name": "a", "bus": "0x0a", "device": 1, "device_id": "0x7A01", "driver": "olkn",
         "functions": [{"interface": "vmnic7"}, {"port": 0}],
         "sensors": [{"index": 2, "temp": -5}]},
        {"name": "b", "bus": 11, "device": 0, "device_id": 31265, "driver": "olk", "functions": 2}
      ],
      "regions": {"ocsd": {"slots": ["b", {"bus": 99, "device": 3}]}},
      "faults": [{"op": "port_info", "driver": "olkn", "times": "once", "effect": "status", "status": 16}]
    })";
    Scenario s;
    std::string error;
    // On refusal, parse_scenario returns false and fills error. On success, the defaults checked
    // below have been applied.
    ASSERT_TRUE(hostsim::parse_scenario(text, s, error)) << error;
    ASSERT_EQ(s.cards.size(), 2u);
    const auto &a = s.cards[0];
    EXPECT_EQ(a.bus, 0x0a);
    // The string "0x7A01" is read as hex, while card b gives its device id in decimal (31265 is
    // 0x7A21).
    EXPECT_EQ(a.device_id, 0x7A01);
    // The text sets no vendor id, so the card gets ORVEK_PCI_VENDOR_ID.
    EXPECT_EQ(a.vendor_id, ORVEK_PCI_VENDOR_ID);
    // Driver "olkn" makes card a native, and "olk" makes card b legacy, as checked below.
    EXPECT_EQ(a.driver_kind, DriverKind::Native);
    EXPECT_EQ(a.functions[0].interface, "vmnic7");
    // A function without a number takes its list position, so the second entry is function 1.
    EXPECT_EQ(a.functions[1].number, 1);
    EXPECT_EQ(a.functions[1].port, 0);
    // Function 0 takes vmnic7, so unnamed functions get the lowest free names in card order: a.1
    // gets vmnic0, b.0 gets vmnic1 and b.1 gets vmnic2.
    EXPECT_EQ(a.functions[1].interface, "vmnic0") << "free names are handed out from vmnic0, skipping taken ones";
    EXPECT_EQ(a.sensors[0].index, 2);
    EXPECT_EQ(a.sensors[0].temp, -5);
    EXPECT_EQ(s.cards[1].driver_kind, DriverKind::Legacy);
    EXPECT_EQ(s.cards[1].functions[1].interface, "vmnic2");
    // The low three bytes are bus 11 (0x0B), device 0 and function 1.
    EXPECT_EQ(s.cards[1].functions[1].port_data.macburn, 0x02A5E10B0001u) << "MAC from the PCI address";

    ASSERT_EQ(s.regions.ocsd.slots.size(), 2u);
    // The slot "b" resolves to card b's bus 11.
    EXPECT_EQ(s.regions.ocsd.slots[0].bus, 11);
    // A slot given by address needs no card and leaves card empty, even for a bus no card uses.
    EXPECT_EQ(s.regions.ocsd.slots[1].card, "");
    EXPECT_EQ(s.regions.ocsd.slots[1].bus, 99);
    // ocbb names no slots, so it gets one per card.
    EXPECT_EQ(s.regions.ocbb.slots.size(), 2u) << "no slots given: every card";

    ASSERT_EQ(s.faults.size(), 1u);
    // "once" is read as times 1.
    EXPECT_EQ(s.faults[0].times, 1);
    EXPECT_EQ(s.faults[0].effect, hostsim::FaultEffect::Status);
    EXPECT_EQ(s.faults[0].status, 16);
}

// Pairs an input with the start of the error it must produce. Only the prefix is compared, so a
// message may add detail after it.
struct BadCase {
    std::string json;
    std::string error_start;
};

TEST(CoreScenario, ABadScenarioIsRefusedNamingItsField) {
    // The card object is left without its closing brace so each case can append fields before
    // closing it.
    const std::string card = R"({"name": "a", "bus": 1, "device": 0, "device_id": 1)";
    // Cases run from whole-document errors through card fields, duplicates across cards, region
    // references and overlaps, to events, faults and the management processor. Each expected
    // message opens with a path such as cards[0].functions[1].number that locates the field in the
    // input.
    const BadCase cases[] = {
        {R"({"cards": [)", "scenario: not valid JSON"},
        {R"([1, 2])", "scenario: expected an object"},
        {R"({"cardz": []})", "cardz: unknown field"},
        {R"({"cards": {}})", "cards: expected a list"},
        {R"({"cards": [{"name": "a", "bus": 256, "device": 0, "device_id": 1}]})", "cards[0].bus: out of range 0..255"},
        {R"({"cards": [{"name": "a", "bus": 1, "device": 32, "device_id": 1}]})", "cards[0].device: out of range 0..31"},
        {R"({"cards": [{"name": "a", "bus": 1, "device": 0}]})", "cards[0].device_id: missing"},
        {R"({"cards": [{"name": "a", "bus": "0xZZ", "device": 0, "device_id": 1}]})",
         "cards[0].bus: expected an integer, got \"0xZZ\""},
        {R"({"cards": [{"name": "a", "bus": 1.5, "device": 0, "device_id": 1}]})", "cards[0].bus: expected an integer"},
        {(R"({"cards": [)" + card + R"(, "functions": 5}]})"), "cards[0].functions: out of range 1..4"},
        {(R"({"cards": [)" + card + R"(, "functions": [{"number": 1}, {"number": 1}]}]})"),
         "cards[0].functions[1].number: used twice on this card"},
        {(R"({"cards": [)" + card + R"(, "functions": [{"port_data": {"mtu": 9000}}]}]})"),
         "cards[0].functions[0].port_data.mtu: unknown field"},
        {(R"({"cards": [)" + card + R"(, "sensors": [{"index": 3}]}]})"),
         "cards[0].sensors[0].index: out of range 0..2"},
        {(R"({"cards": [)" + card + R"(, "sensors": [{"index": 1}, {"index": 1}]}]})"),
         "cards[0].sensors[1].index: each of 0..2 at most once"},
        {(R"({"cards": [)" + card + R"(, "phy": {"temp": 200}}]})"), "cards[0].phy.temp: out of range -128..127"},
        {(R"({"cards": [)" + card + R"(, "vpd": {"readonly": {"V1": ")" + std::string(255, 'x') + R"("}}}]})"),
         "cards[0].vpd: the VPD image would be"},
        {(R"({"cards": [)" + card + R"(, "vpd": {"serial_number": "SN0123456789"}, "firmware": {"nvm_offset": 132}}]})"),
         "cards[0].firmware.nvm_offset: the firmware bytes would overlap the VPD image"},
        {(R"({"cards": [)" + card + R"(, "nvm": "12 3"}]})"), "cards[0].nvm: odd number of hex digits"},
        {(R"({"cards": [)" + card + R"(}, )" + card + R"(}]})"), "cards[1].name: used by another card"},
        {(R"({"cards": [)" + card + R"(, "functions": [{"interface": "vmnic1"}]}, {"name": "b", "bus": 2, "device": 0, "device_id": 1, "functions": [{"interface": "vmnic1"}]}]})"),
         "cards[1].functions[0].interface: \"vmnic1\" is used by another function"},
        {(R"({"cards": [)" + card + R"(}], "regions": {"ocbb": {"slots": ["nope"]}}})"),
         "regions.ocbb.slots[0]: no card named \"nope\""},
        {R"({"regions": {"ocbb": {"header_address": "0x1000"}}})",
         "regions.ocbb.header_address: overlaps regions.ocsd.header_address"},
        {(R"({"cards": [)" + card + R"(}], "regions": {"ocbb": {"instance_size": 16}}})"),
         "regions.ocbb.instance_size: out of range 64..1048576"},
        {R"({"regions": {"ocsd": {"overrides": {"buffer_address": "0x100000000"}}}})",
         "regions.ocsd.overrides.buffer_address: the OCSD header holds a 32-bit address"},
        {R"({"memory_limit": "0x2000"})", "regions.ocbb.header_address: lies beyond memory_limit"},
        {R"({"events": [{"at": 1, "action": "explode"}]})", "events[0].action: unknown action \"explode\""},
        {R"({"events": [{"at": 1, "action": "set_sensor", "card": "ghost", "sensor": 0}]})",
         "events[0].card: no card named \"ghost\""},
        {R"({"events": [{"action": "clear_faults"}]})", "events[0].at: missing"},
        {R"({"faults": [{"op": "mii", "effect": "melt"}]})", "faults[0].effect: one of fail, status"},
        {R"({"faults": [{"op": "mii", "times": 0}]})", "faults[0].times:"},
        {R"({"faults": [{"op": "mii", "result": 0}]})", "faults[0].result: a failed invocation has a nonzero result"},
        {R"({"management_processor": {"poll_ms": 0}})", "management_processor.poll_ms: must be at least 1"},
    };
    // Each case must be refused. rfind(prefix, 0) returns 0 only when error starts with
    // error_start.
    for (const auto &c : cases) {
        Scenario s;
        std::string error;
        EXPECT_FALSE(hostsim::parse_scenario(c.json, s, error)) << c.json;
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << "input: " << c.json << "\nerror: " << error;
    }
}

// Interface and driver names become paths on the host (device nodes, driver
// directories): only names of their kind pass, so no file can land outside
// the host's root. Each refusal names the field and shows the name.
TEST(CoreScenario, NamesThatBecomePathsAreChecked) {
    const std::string card = R"({"name": "a", "bus": 4, "device": 0, "device_id": "0x7A21", "driver": "varne")";
    // Builds a one-card scenario whose second function carries the given interface name, while the
    // first function stays unnamed.
    auto interface = [&](const std::string &name) {
        return R"({"cards": [)" + card + R"(, "functions": [{}, {"interface": ")" + name + R"("}]}]})";
    };
    // Messages are compared whole here: field path, quoted name and explanation.
    const std::string kIf = "cards[0].functions[1].interface: ";
    const std::string kNotIf = " is not an interface name (\"vmnic\" and a number, as \"vmnic3\")";
    const std::string kNotDriver = " is not a driver name (letters, digits, '_' and '-', at most 31)";
    const struct {
        std::string json;
        std::string error;
    } refused[] = {
        {interface("vmni/"), kIf + "\"vmni/\"" + kNotIf},
        {interface("../../../../zz"), kIf + "\"../../../../zz\"" + kNotIf},
        {interface(".."), kIf + "\"..\"" + kNotIf},
        {interface("vmnic1/.."), kIf + "\"vmnic1/..\"" + kNotIf},
        {interface(R"(vmnic1\u0000)"), kIf + "\"vmnic1\\x00\"" + kNotIf},
        {interface("vmnic"), kIf + "\"vmnic\"" + kNotIf},
        {interface("vmnic-1"), kIf + "\"vmnic-1\"" + kNotIf},
        {interface(" vmnic1"), kIf + "\" vmnic1\"" + kNotIf},
        {interface("eth0"), kIf + "\"eth0\"" + kNotIf},
        {interface("vmnic1234567890a"), kIf + "longer than 15 characters"},
        {R"({"cards": [{"name": "a", "bus": 4, "device": 0, "device_id": 1, "driver": "../olk"}]})",
         "cards[0].driver: \"../olk\"" + kNotDriver},
        {R"({"drivers": {"olk/..": {"loaded": false}}})", "drivers: \"olk/..\"" + kNotDriver},
        {R"({"drivers": {"": {"loaded": false}}})", "drivers: \"\"" + kNotDriver},
        {R"({"events": [{"at": 1, "action": "unload_driver", "driver": "/proc"}]})",
         "events[0].driver: \"/proc\"" + kNotDriver},
        {R"({"events": [{"at": 1, "action": "add_fault", "fault": {"op": "file", "driver": "a b"}}]})",
         "events[0].fault.driver: \"a b\"" + kNotDriver},
        {R"({"faults": [{"op": "file", "driver": "x\ny"}]})", "faults[0].driver: \"x\\x0Ay\"" + kNotDriver},
    };
    for (const auto &c : refused) {
        Scenario s;
        std::string error;
        EXPECT_FALSE(hostsim::parse_scenario(c.json, s, error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
    // At 15 characters, "vmnic1234567890" is the longest name accepted, and an empty name is
    // accepted too.
    for (const char *ok : {"vmnic0", "vmnic1234567890", ""}) {
        Scenario s;
        std::string error;
        EXPECT_TRUE(hostsim::parse_scenario(interface(ok), s, error)) << ok << ": " << error;
    }
    // Names with digits, '_' and '-' pass both as a card's driver and as a key under drivers.
    for (const char *ok : {"nmlx5_core", "i40en", "my-driver"}) {
        Scenario s;
        std::string error;
        std::string json = R"({"cards": [{"name": "a", "bus": 4, "device": 0, "device_id": 1, "driver": ")" +
                           std::string(ok) + R"("}], "drivers": {")" + ok + R"(": {"loaded": false}}})";
        EXPECT_TRUE(hostsim::parse_scenario(json, s, error)) << ok << ": " << error;
    }
    // A scenario built in code is checked the same when the host is made.
    Scenario s = hostsim::default_scenario();
    s.cards[1].functions[0].interface = "../../x";
    std::string error;
    EXPECT_FALSE(hostsim::Host::create(s, error));
    EXPECT_EQ(error, "cards[1].functions[0].interface: \"../../x\"" + kNotIf);
}

// Exactly the size limit loads; one byte more is refused before reading.
TEST(CoreScenario, AFileUpToTheSizeLimitLoads) {
    // mkdtemp replaces XXXXXX and creates the directory, and the test stops if that fails.
    char dir[] = "/tmp/orvek-scenario-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/limit.json";
    {
        const std::string json = R"({"name": "at the limit"})";
        // Trailing spaces pad the file to exactly kMaxScenarioBytes and keep it valid JSON.
        std::ofstream(path, std::ios::binary) << json << std::string(hostsim::kMaxScenarioBytes - json.size(), ' ');
    }
    Scenario s;
    std::string error;
    EXPECT_TRUE(hostsim::load_scenario_file(path, s, error)) << error;
    EXPECT_EQ(s.name, "at the limit");
    // Appending one space makes the file kMaxScenarioBytes + 1 bytes long, which must be refused.
    std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
    EXPECT_FALSE(hostsim::load_scenario_file(path, s, error));
    EXPECT_EQ(error, path + ": larger than 16 MiB, the most a scenario may have");
    // EXPECT failures do not stop the test, so the file and directory are removed even when a
    // check above fails.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(CoreScenario, AMissingFileIsNamed) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(hostsim::load_scenario_file("/nonexistent/scenario.json", s, error));
    // The error is the path, then "cannot open", then the system's text for the failure.
    EXPECT_EQ(error, "/nonexistent/scenario.json: cannot open: No such file or directory");
}

// The fuzzer's seed of the built-in scenario, written as JSON, builds the very
// same host: memory, SMBIOS image, NVM and configuration space of every card.
TEST(CoreScenario, TheBuiltInScenarioSeedIsTheBuiltInScenario) {
    Scenario from_json;
    std::string error;
    // ORVEK_SOURCE_DIR locates the seed in the source tree.
    ASSERT_TRUE(hostsim::load_scenario_file(std::string(ORVEK_SOURCE_DIR) + "/tests/fuzz/corpus/scenario/built-in.json",
                                            from_json, error))
        << error;
    // Both hosts are built through Host::create, so any difference comes from the JSON seed alone.
    auto a = hostsim::Host::create(hostsim::default_scenario(), error);
    ASSERT_TRUE(a) << error;
    auto b = hostsim::Host::create(from_json, error);
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(b->scenario().name, a->scenario().name);
    // The layout ends must match before mem_image is compared up to that end.
    ASSERT_EQ(b->layout().end, a->layout().end);
    EXPECT_EQ(b->mem_image(b->layout().end), a->mem_image(a->layout().end));
    EXPECT_EQ(b->layout().smbios, a->layout().smbios);
    ASSERT_EQ(b->scenario().cards.size(), a->scenario().cards.size());
    for (size_t c = 0; c < a->scenario().cards.size(); ++c) {
        SCOPED_TRACE(a->scenario().cards[c].name);
        EXPECT_EQ(b->nvm(static_cast<int>(c)), a->nvm(static_cast<int>(c)));
        // Gathers a card's PHY settings, bit-swap flag and every sensor's fields into one vector,
        // so a single comparison covers them all.
        auto thermal = [c](hostsim::Host &h) {
            const hostsim::Card &card = h.scenario().cards[c];
            std::vector<int> v{card.phy.present, card.phy.temp, card.phy.thresh, card.phy.warn, card.bitswap};
            for (const auto &t : card.sensors) v.insert(v.end(), {t.index, t.present, t.location, t.temp, t.caution, t.maxop});
            return v;
        };
        EXPECT_EQ(thermal(*b), thermal(*a));
        // Concatenating driver name and version compares both in one check.
        EXPECT_EQ(b->scenario().cards[c].driver + b->scenario().cards[c].driver_version,
                  a->scenario().cards[c].driver + a->scenario().cards[c].driver_version);
        ASSERT_EQ(b->scenario().cards[c].functions.size(), a->scenario().cards[c].functions.size());
        for (size_t f = 0; f < a->scenario().cards[c].functions.size(); ++f) {
            int ci = static_cast<int>(c), fi = static_cast<int>(f);
            EXPECT_EQ(b->config_space(ci, fi), a->config_space(ci, fi));
            EXPECT_EQ(b->scenario().cards[c].functions[f].interface, a->scenario().cards[c].functions[f].interface);
            auto traffic = [&](hostsim::Host &h) {
                const hostsim::PortData &p = h.scenario().cards[c].functions[f].port_data;
                // counters_now gives the counters at the host's current time, which is the same
                // for two freshly created hosts. Rates, port speed and MAC are compared alongside.
                hostsim::PortCounters k = h.counters_now(ci, fi);
                return std::vector<uint64_t>{k.rxframes, k.rxbytes, k.txframes, k.txbytes, p.rate.rx_frames,
                                             p.rate.rx_bytes, p.rate.tx_frames, p.rate.tx_bytes, p.portspeed,
                                             p.macburn};
            };
            EXPECT_EQ(traffic(*b), traffic(*a));
        }
    }
    // Only the number of events is compared, not their contents.
    EXPECT_EQ(b->scenario().events.size(), a->scenario().events.size());
    EXPECT_EQ(b->scenario().mp.grant_pause_ms, a->scenario().mp.grant_pause_ms);
}

// Every JSON example of the scenario documentation is a valid scenario.
TEST(CoreScenario, DocumentationExamplesLoad) {
    std::ifstream in(std::string(ORVEK_SOURCE_DIR) + "/docs/scenario.md");
    ASSERT_TRUE(in) << "docs/scenario.md";
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    size_t examples = 0;
    // Finds each opening "```json\n" fence. at += 8 skips those 8 characters, so the body starts
    // after the newline.
    for (size_t at = doc.find("```json\n"); at != std::string::npos; at = doc.find("```json\n", at)) {
        at += 8;
        // The next "```" closes the block, and a block with no closing fence fails the test.
        size_t end = doc.find("```", at);
        ASSERT_NE(end, std::string::npos);
        std::string json = doc.substr(at, end - at);
        Scenario s;
        std::string error;
        EXPECT_TRUE(hostsim::parse_scenario(json, s, error)) << error << "\nin example:\n" << json;
        // Each example must also build a host, so the checks made at creation apply too.
        std::unique_ptr<hostsim::Host> host = hostsim::Host::create(s, error);
        EXPECT_TRUE(host) << error << "\nin example:\n" << json;
        ++examples;
        // Resuming at the closing fence is safe, as "```" followed by a newline does not match the
        // opening pattern.
        at = end;
    }
    // At least 8 examples must be found, so a change of fence format that hides examples from the
    // scan fails here.
    EXPECT_GE(examples, 8u);
}

}  // namespace
