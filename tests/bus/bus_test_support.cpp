// SPDX-License-Identifier: Apache-2.0
// The bus tests' `qiro` processes, the same on every system.
#include <gtest/gtest.h>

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
    EXPECT_EQ(line.rfind("serving sid ", 0), 0u) << "qiro serve said: " << line;
    return child;
}

}  // namespace qiro::testing
