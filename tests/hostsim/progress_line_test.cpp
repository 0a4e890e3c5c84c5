// The status line of a long run: what it says, how it is rewritten in place
// and cleared, and that only a terminal gets it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hostsim/program_process.h"
#include "hostsim/progress_line.h"

using namespace hostsim;
using programtest::exit_text;
using programtest::Program;

namespace {

namespace fs = std::filesystem;

TEST(ProgressLine, Text) {
    struct Case {
        int64_t host_ns;
        double limit_s;
        uint64_t releases, updates;
        const char *text;
    } cases[] = {
        {0, 150, 0, 0, "host time 0.0 / 150 s (0%), OCB releases 0, sensor updates 0"},
        {12'345'000'000, 150, 3, 27, "host time 12.3 / 150 s (8%), OCB releases 3, sensor updates 27"},
        // Host time shown rounded down: never ahead of the host.
        {149'999'000'000, 150, 7, 90, "host time 149.9 / 150 s (99%), OCB releases 7, sensor updates 90"},
        {150'000'000'000, 150, 7, 90, "host time 150.0 / 150 s (100%), OCB releases 7, sensor updates 90"},
        {1'000'000, 0.001, 0, 0, "host time 0.0 / 0.001 s (100%), OCB releases 0, sensor updates 0"},
        {315'360'000'000'000'000, 315360000, 5256000, 189216000,
         "host time 315360000.0 / 315360000 s (100%), OCB releases 5256000, sensor updates 189216000"},
    };
    for (const Case &c : cases) EXPECT_EQ(progress_text(c.host_ns, c.limit_s, c.releases, c.updates), c.text);
}

// The bytes a line writes for a sequence of calls, wall times made up.
TEST(ProgressLine, DrawnInPlaceAtMostOncePerIntervalAndCleared) {
    struct Step {
        int64_t wall_ms;  // < 0: close
        const char *text;
    };
    struct Case {
        const char *name;
        size_t columns;
        std::vector<Step> steps;
        std::string written;
    } cases[] = {
        {"first drawing at once, then every 250 ms", 0,
         {{1000, "one"}, {1100, "two"}, {1249, "two"}, {1250, "three"}, {-1, ""}},
         "\rone\rthree\r     \r"},
        {"a shorter line blanks what the longer one left", 0,
         {{0, "longer"}, {300, "abc"}, {-1, ""}},
         "\rlonger\rabc   \r   \r"},
        {"cut short of the terminal's width", 8,
         {{0, "0123456789"}, {-1, ""}},
         "\r0123456\r       \r"},
        {"never drawn, nothing to clear", 0, {{-1, ""}}, ""},
        {"nothing after it is closed", 0,
         {{0, "a"}, {-1, ""}, {1000, "b"}, {-1, ""}},
         "\ra\r \r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *text = nullptr;
        size_t size = 0;
        FILE *stream = open_memstream(&text, &size);
        {
            ProgressLine line(stream, c.columns);
            for (const Step &s : c.steps) {
                if (s.wall_ms < 0)
                    line.close();
                else
                    line.update(s.wall_ms, s.text);
            }
        }
        std::fclose(stream);
        EXPECT_EQ(std::string(text, size), c.written);
        std::free(text);
    }
    ProgressLine none(nullptr);
    none.update(0, "nowhere");  // no stream: nothing, and no crash
    none.close();
}

// The program's standard error: a status line only on a terminal, never
// with --quiet or with the log echoed there; cleared before the table.
TEST(ProgressLine, OnlyOnATerminal) {
    char dir[] = "/tmp/orvek-progress-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path tmp = dir;
    const std::string kFirst = "\rhost time 0.0 / 5 s (0%), OCB releases 0, sensor updates 0";
    const std::string kTable = "Scenario \"built-in\": the agent ran until host time 5.000 s";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Program::Streams streams;
        bool shown;
    } cases[] = {
        {"terminal", {"run", "--seconds", "5"}, Program::Streams::Terminal, true},
        {"terminal, --quiet", {"run", "--seconds", "5", "--quiet"}, Program::Streams::Terminal, false},
        {"terminal, log echoed", {"run", "--seconds", "5", "--echo-log"}, Program::Streams::Terminal, false},
        {"pipes", {"run", "--seconds", "5"}, Program::Streams::Pipes, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Program p(c.args, tmp, c.streams);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(exit_text(p.finish()), "exit status 0");
        // On a terminal both streams are in `out`, in the order they came.
        const std::string shown = p.out + p.err;
        const size_t table = shown.find(kTable);
        ASSERT_NE(table, std::string::npos) << shown;
        if (!c.shown) {
            EXPECT_EQ(shown.find("\rhost time"), std::string::npos) << shown;
            continue;
        }
        EXPECT_EQ(shown.rfind(kFirst, 0), 0u) << shown;
        // The last line drawn is blanked, and the table starts after it.
        const size_t last = shown.rfind("\rhost time", table);
        const size_t end = shown.find('\r', last + 1);
        ASSERT_LT(end, table) << "the last line is not blanked: " << shown;
        const size_t width = end - last - 1;
        EXPECT_EQ(shown.substr(last + 1 + width, width + 2 + kTable.size()),
                  "\r" + std::string(width, ' ') + "\r" + kTable);
        EXPECT_EQ(shown.find("\rhost time", table), std::string::npos) << "nothing drawn after the table";
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

}  // namespace
