// SPDX-License-Identifier: Apache-2.0
#include "gateway/command_line_number.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

struct NumberCase {
    const char* text;
    uint32_t value;
};

class CommandLineNumber : public ::testing::TestWithParam<NumberCase> {};

// Leading blanks and a sign are accepted, reading stops at the first non-digit, and text with no
// digits gives 0; the result is then cut to 32 bits, so -1 becomes 4294967295, -1000 becomes
// 4294967296 - 1000 = 4294966296, and 4294967296 becomes 0.
TEST_P(CommandLineNumber, ReadsAsAtolThenUnsigned) {
    EXPECT_EQ(parseCommandLineNumber(GetParam().text), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineNumber,
    ::testing::Values(NumberCase{"100", 100}, NumberCase{"0", 0}, NumberCase{"-1", 4294967295u},
                      NumberCase{"12x", 12}, NumberCase{"x12", 0}, NumberCase{"", 0},
                      NumberCase{"  \t42", 42}, NumberCase{"+7", 7}, NumberCase{"- 5", 0},
                      NumberCase{"4294967295", 4294967295u}, NumberCase{"4294967296", 0},
                      NumberCase{"-1000", 4294966296u}));

struct LimitCase {
    const char* text;
    // The limit read, or -1 when the text is refused.
    int64_t limit;
};

// Here the whole text must be digits with an optional sign and must fit: -1 reads as 0, while
// spaces, trailing letters and numbers out of range are refused.
TEST(BufferLimit, NumbersAreReadWholeAndNegativeMeansNone) {
    const LimitCase cases[] = {
        {"65536", 65536},
        {"0", 0},
        {"+8", 8},
        {"-1", 0},
        {"-99999999999999999999", -1},
        {"4294967295", 4294967295},
        {"4294967296", -1},
        {"99999999999999999999", -1},
        {"abc", -1},
        {"", -1},
        {"-", -1},
        {"12x", -1},
        {" 12", -1},
        {"1e6", -1},
    };
    for (const LimitCase& c : cases) {
        // Starting at 7 shows that a refused text leaves the limit untouched.
        uint32_t limit = 7;
        EXPECT_EQ(readBufferLimit(c.text, limit), c.limit >= 0) << c.text;
        EXPECT_EQ(limit, c.limit >= 0 ? uint32_t(c.limit) : 7u) << c.text;
    }
}

}  // namespace
}  // namespace qiro
