// The README's examples run as written: every line of a ```sh block that
// starts with "orvek-hostsim " is a cheap invocation, run in order, with the
// dump folder it names moved into the test's own folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/program_process.h"

using programtest::exit_text;
using programtest::Program;

namespace {

namespace fs = std::filesystem;

// Collects the README's command lines in file order, each without its program name: "orvek-hostsim
// run x" gives "run x".
std::vector<std::string> readme_invocations() {
    std::ifstream in(std::string(ORVEK_SOURCE_DIR) + "/README.md");
    std::vector<std::string> found;
    std::string line;
    bool in_sh = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            // A fence line toggles blocks: it opens a shell block only when it is exactly "```sh",
            // and any fence seen inside a block closes it, so other languages' blocks are skipped.
            in_sh = !in_sh && line == "```sh";
            continue;
        }
        if (in_sh && line.rfind("orvek-hostsim ", 0) == 0) found.push_back(line.substr(line.find(' ') + 1));
    }
    return found;
}

TEST(Readme, ExampleInvocationsSucceed) {
    const std::vector<std::string> invocations = readme_invocations();
    bool run = false, decode = false;
    for (const auto &i : invocations) {
        run = run || i.rfind("run ", 0) == 0;
        decode = decode || i.rfind("decode ", 0) == 0;
    }
    // Keeps a README with no shell examples, or with renamed commands, from passing with nothing
    // run.
    ASSERT_TRUE(run && decode) << "the README shows a run and a decode in ```sh blocks";

    char dir[] = "/tmp/orvek-readme-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path tmp = dir;
    // Deletes the temporary folder even when an ASSERT returns early.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{tmp};
    const std::string kDump = "/tmp/orvek-dump";
    for (const std::string &invocation : invocations) {
        SCOPED_TRACE("orvek-hostsim " + invocation);
        std::vector<std::string> args;
        // Drops a trailing " #" comment before the line is split on whitespace.
        std::istringstream words(invocation.substr(0, invocation.find(" #")));
        for (std::string word; words >> word;) {
            // Keeps any suffix: "/tmp/orvek-dump2" becomes "<tmp>/dump2".
            if (word.rfind(kDump, 0) == 0) word = (tmp / "dump").string() + word.substr(kDump.size());
            args.push_back(word);
        }
        Program p(args, tmp);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(exit_text(p.finish()), "exit status 0") << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_NE(p.out, "");
    }
}

}  // namespace
