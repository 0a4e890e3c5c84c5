// Captures the parser's diagnostics for the duration of a test.
#ifndef ORVEK_TESTS_VPD_TRACE_CAPTURE_H
#define ORVEK_TESTS_VPD_TRACE_CAPTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpd/vpd_priv.h"

namespace vpdtest {

// One store shared by all tests; the receiver lambda captures nothing, so it reaches the lines
// only through this function.
inline std::vector<std::string> &trace_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

class VpdTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace_lines().clear();
        vpd_set_trace_receiver([](const char *t) { trace_lines().push_back(t); });
    }
    void TearDown() override
    {
        // The receiver is unset before the store is cleared, so no later diagnostic lands in
        // another test's lines.
        vpd_set_trace_receiver(nullptr);
        trace_lines().clear();
    }
};

}  // namespace vpdtest

#endif
