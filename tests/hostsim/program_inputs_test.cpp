// The orvek-hostsim program on its own inputs, run as a process: every bad
// invocation ends at once with status 2 and the message naming the option or
// field, nothing is written outside the host's root, and the temporary root
// is gone after every kind of ending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostsim/host_model.h"
#include "hostsim/run.h"
#include "hostsim/program_process.h"

namespace {

namespace fs = std::filesystem;
using programtest::exit_text;
using programtest::Program;

// Every file and directory under `dir`, relative to it.
std::vector<std::string> everything_under(const fs::path &dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        found.push_back(fs::relative(it->path(), dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

class ProgramInputs : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/orvek-program-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        roots = tmp / "roots";
        fs::create_directories(roots);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    fs::path write(const std::string &name, const std::string &text) const {
        std::ofstream(tmp / name, std::ios::binary) << text;
        return tmp / name;
    }
    // The host's temporary roots in the program's temporary directory.
    std::vector<std::string> left_roots() const {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(roots)) found.push_back(entry.path().filename().string());
        return found;
    }

    fs::path tmp, roots;
};

TEST_F(ProgramInputs, BadInvocationsEndAtOnceNamingTheOption) {
    fs::create_directories(tmp / "a-directory");
    ASSERT_EQ(mkfifo((tmp / "a-fifo").c_str(), 0600), 0);
    // Sparse: one byte over the limit costs no disk.
    {
        std::ofstream(tmp / "huge.json");
        fs::resize_file(tmp / "huge.json", hostsim::kMaxScenarioBytes + 1);
    }
    const std::string kUsage = "\nRun with --help for more information.\n";
    const std::string kSeconds = "--seconds: must be a number from 0.001 to 315360000 (10 years of host time), not ";
    const std::string kSpeed = "--speed: must be a number from 0.001 to 1000000, not ";
    const std::string dir = (tmp / "a-directory").string();
    const std::string fifo = (tmp / "a-fifo").string();
    const std::string huge = (tmp / "huge.json").string();
    const std::string missing = (tmp / "missing.json").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;  // all of standard error
    } cases[] = {
        // Nanoseconds that do not fit, or that round to no limit at all.
        {{"run", "--seconds", "1e10"}, kSeconds + "\"1e10\"" + kUsage},
        {{"run", "--seconds", "315360000.5"}, kSeconds + "\"315360000.5\"" + kUsage},
        {{"run", "--seconds", "1e-10"}, kSeconds + "\"1e-10\"" + kUsage},
        {{"run", "--seconds", "0.0009"}, kSeconds + "\"0.0009\"" + kUsage},
        {{"run", "--seconds", "0"}, kSeconds + "\"0\"" + kUsage},
        {{"run", "--seconds", "-1"}, kSeconds + "\"-1\"" + kUsage},
        {{"run", "--seconds", "nan"}, kSeconds + "\"nan\"" + kUsage},
        {{"run", "--seconds", "inf"}, kSeconds + "\"inf\"" + kUsage},
        {{"run", "--seconds", "ten"}, kSeconds + "\"ten\"" + kUsage},
        // A pace that would stretch the wall-time guard past any end.
        {{"run", "--seconds", "1", "--speed", "1e-300"}, kSpeed + "\"1e-300\"" + kUsage},
        {{"run", "--speed", "0.0009"}, kSpeed + "\"0.0009\"" + kUsage},
        {{"run", "--speed", "1e7"}, kSpeed + "\"1e7\"" + kUsage},
        {{"run", "--speed", "0"}, kSpeed + "\"0\"" + kUsage},
        {{"run", "--speed", "nan"}, kSpeed + "\"nan\"" + kUsage},
        {{"run", "--speed", "-inf"}, kSpeed + "\"-inf\"" + kUsage},
        // Scenario files refused before anything is read.
        {{"run", "--scenario", "/dev/zero"},
         "orvek-hostsim: scenario /dev/zero: not a regular file (a scenario is a JSON file)\n"},
        {{"run", "--scenario", fifo}, "orvek-hostsim: scenario " + fifo + ": not a regular file (a scenario is a JSON file)\n"},
        {{"run", "--scenario", huge},
         "orvek-hostsim: scenario " + huge + ": larger than 16 MiB, the most a scenario may have\n"},
        {{"run", "--scenario", dir}, "orvek-hostsim: scenario " + dir + ": is a directory, not a scenario file\n"},
        {{"run", "--scenario", missing},
         "orvek-hostsim: scenario " + missing + ": cannot open: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += " " + a;
        SCOPED_TRACE("orvek-hostsim" + line);
        Program p(c.args, roots);
        ASSERT_TRUE(p.started());
        int status = p.finish();
        EXPECT_EQ(exit_text(status), "exit status 2");
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(left_roots(), std::vector<std::string>{});
    }
}

// A scenario whose interface name climbs out of the device-node directory is
// refused before the host exists; nothing appears beside the root.
TEST_F(ProgramInputs, AScenarioCannotPlaceFilesOutsideTheRoot) {
    struct Case {
        std::string interface;
        std::string err;
    } cases[] = {
        {"../../../../zz", "cards[0].functions[1].interface: \"../../../../zz\" is not an interface name "
                           "(\"vmnic\" and a number, as \"vmnic3\")"},
        {"vmni/", "cards[0].functions[1].interface: \"vmni/\" is not an interface name (\"vmnic\" and a number, "
                  "as \"vmnic3\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interface);
        fs::path file = write("escape.json", R"({"cards": [{"name": "a", "bus": 4, "device": 0, "device_id": "0x7A21",
            "driver": "varne", "functions": [{}, {"interface": ")" + c.interface + R"("}]}]})");
        Program p({"run", "--scenario", file.string()}, roots);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(exit_text(p.finish()), "exit status 2");
        EXPECT_EQ(p.err, "orvek-hostsim: scenario " + file.string() + ": " + c.err + "\n");
        EXPECT_EQ(everything_under(tmp), (std::vector<std::string>{"escape.json", "roots"}));
    }
}

// Normal end, an agent that ends by itself, a set-up that fails once the
// host exists, and a provider that ends the process through the exit hook:
// each leaves no root behind.
TEST_F(ProgramInputs, EveryEndingRemovesTheRoot) {
    const fs::path no_regions = write("no-regions.json", R"({"cards": [{"name": "a", "bus": 3, "device": 0,
        "device_id": "0x7A01", "driver": "olkn"}], "regions": {"ocsd": {"present": false},
        "ocbb": {"present": false}}})");
    const std::string no_library = (tmp / "none.so").string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string status;
        std::string out;  // a part of standard output
        std::string err;  // the start of standard error
    } cases[] = {
        {"time limit reached", {"run", "--seconds", "1"}, "exit status 0", "the agent ran until host time 1.000 s", ""},
        {"agent ended by itself",
         {"run", "--seconds", "100", "--scenario", no_regions.string()},
         "exit status 3",
         "the agent ended by itself",
         ""},
        {"library that does not load",
         {"run", "--library", no_library},
         "exit status 2",
         "",
         "orvek-hostsim: cannot load the provider library: " + no_library},
        {"exit hook",
         {"run", "--library", ORVEK_EXIT_PROVIDER, "--dump-dir", (tmp / "dump").string()},
         "exit status 7",
         "the agent ended the process with status 7",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Program p(c.args, roots);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(exit_text(p.finish()), c.status) << p.err;
        EXPECT_NE(p.out.find(c.out), std::string::npos) << p.out;
        EXPECT_EQ(p.err.rfind(c.err, 0), 0u) << p.err;
        EXPECT_EQ(left_roots(), std::vector<std::string>{});
    }
    // The exit hook still wrote the dumps first.
    EXPECT_TRUE(fs::exists(tmp / "dump" / "mp-view.json"));
}

// A signal during a run: the root goes, then the process ends by that
// signal, as a shell expects of it.
TEST_F(ProgramInputs, ASignalDuringARunRemovesTheRootAndEndsByIt) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Paced at wall time, so the run is still going when the signal comes.
        Program p({"run", "--seconds", "60", "--speed", "1", "--echo-log"}, roots);
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.read_until("initialize the  Provider")) << p.err;
        EXPECT_EQ(left_roots().size(), 1u) << "the run has its root while it runs";
        ASSERT_EQ(kill(p.pid(), sig), 0);
        EXPECT_EQ(exit_text(p.finish()), std::string("signal ") + strsignal(sig));
        EXPECT_EQ(left_roots(), std::vector<std::string>{});
    }
}

// The run function refuses the same values as the command line, so a
// program built on it cannot pass them either.
TEST_F(ProgramInputs, RunHostRefusesTheSameLengthsAndPaces) {
    struct Case {
        double seconds, speed;
        const char *error;
    } cases[] = {
        {1e10, 0, "--seconds: must be a number from 0.001 to 315360000 (10 years of host time), not \"10000000000\""},
        {1e-10, 0, "--seconds: must be a number from 0.001 to 315360000 (10 years of host time), not \"1e-10\""},
        {std::nan(""), 0, "--seconds: must be a number from 0.001 to 315360000 (10 years of host time), not \"nan\""},
        {1, 1e-300, "--speed: must be a number from 0.001 to 1000000, not \"1e-300\""},
        {1, -1, "--speed: must be a number from 0.001 to 1000000, not \"-1\""},
        {1, HUGE_VAL, "--speed: must be a number from 0.001 to 1000000, not \"inf\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        hostsim::RunOptions o;
        o.library = ORVEK_PROVIDER_LIBRARY;
        o.out = nullptr;
        o.err = nullptr;
        o.seconds = c.seconds;
        o.speed = c.speed;
        hostsim::RunResult r = hostsim::run_host(o);
        EXPECT_EQ(r.status, hostsim::kRunSetupError);
        EXPECT_EQ(r.error, c.error);
    }
}

}  // namespace
