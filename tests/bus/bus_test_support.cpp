// SPDX-License-Identifier: Apache-2.0
// The bus tests' `qiro` processes, the same on every system.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/bus/bus_test_support.h"

namespace qiro::testing {

std::string qiroPath() {
    return QIRO_PROGRAM;
}

std::unique_ptr<ChildProcess> startServe(const std::vector<std::string>& words) {
    std::vector<std::string> arguments{qiroPath(), "serve"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    auto child = std::make_unique<ChildProcess>(arguments);
    std::string line = child->readLine();
    // rfind from position 0 only checks the prefix: it gives 0 when the line starts with "serving
    // sid ", npos otherwise.
    EXPECT_EQ(line.rfind("serving sid ", 0), 0u) << "qiro serve said: " << line;
    return child;
}

void expectTimedOutAfter(const std::vector<std::string>& lines, long long timeoutMs) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "status 6 (Timeout)");
    long long waited = -1;
    // Three bytes fit the two characters %2s reads plus the terminator; starting empty keeps the
    // STREQ below well defined if sscanf fails.
    char unit[3] = "";
    // A line "waited 312 ms" gives waited 312, unit "ms" and a count of 2.
    EXPECT_EQ(std::sscanf(lines[1].c_str(), "waited %lld %2s", &waited, unit), 2) << lines[1];
    EXPECT_STREQ(unit, "ms");
    EXPECT_GE(waited, timeoutMs);
    EXPECT_LT(waited, 4000);
}

}  // namespace qiro::testing
