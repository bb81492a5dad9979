// SPDX-License-Identifier: Apache-2.0
#include "gateway/gateway_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiro {
namespace {

struct ValueCase {
    const char* text;
    bool accepted;
    uint64_t value;
};

// Durations without a unit are read as seconds, so "30" and "30s" both give 30000 ms. "ms" is
// taken as given and "m" is multiplied by 60000, so "2m" gives 120000. Other units, units written
// longer ("30sec"), a space before the unit, signs, fractions, empty text and a unit with no
// number are all expected to be refused. Large bare numbers such as 3000000 and 99999999999 are
// refused too.
TEST(GatewayOptionValues, DurationsTakeAUnitAndRefuseTheRest) {
    const ValueCase cases[] = {
        {"30", true, 30000},   {"30s", true, 30000},
        {"500ms", true, 500},  {"2m", true, 120000},
        {"0", true, 0},        {"", false, 0},
        {"s", false, 0},       {"-1", false, 0},
        {"1.5", false, 0},     {"5h", false, 0},
        {"10 s", false, 0},    {"30sec", false, 0},
        {"3000000", false, 0}, {"99999999999", false, 0},
    };
    for (const ValueCase& c : cases) {
        // Starting at -1 means that the accepted "0" case can only pass if readDuration really
        // wrote 0.
        int64_t read = -1;
        EXPECT_EQ(readDuration(c.text, read), c.accepted) << c.text;
        if (c.accepted) {
            // The cast lets the signed result be compared with ValueCase::value, and it is only
            // done for accepted cases, none of which are negative.
            EXPECT_EQ(uint64_t(read), c.value) << c.text;
        }
    }
}

// Only the upper-case suffixes K, M and G count, and they multiply by 2^10, 2^20 and 2^30. So 3G
// is 3221225472 and fits under the ceiling. 4G is 4294967296, one past UINT32_MAX, and is refused
// just like the same number written out.
TEST(GatewayOptionValues, SizesTakeBinarySuffixesWithinTheirCeiling) {
    const ValueCase cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"1K", true, 1024},
        {"64M", true, 64u << 20},
        {"3G", true, 3ull << 30},
        {"4G", false, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"10k", false, 0},
        {"5MB", false, 0},
        {"M", false, 0},
        {"-5", false, 0},
    };
    for (const ValueCase& c : cases) {
        uint64_t read = 0;
        // The UINT32_MAX ceiling is what makes "4G" and "4294967296" fail while "4294967295"
        // passes.
        EXPECT_EQ(readSize(c.text, UINT32_MAX, read), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(read, c.value) << c.text;
        }
    }
}

// The ceiling is inclusive: UINT32_MAX itself is accepted, and one more is not. Counts take no
// sign, no suffix, no surrounding whitespace and no empty text.
TEST(GatewayOptionValues, CountsAreWholeNumbersUpToTheirCeiling) {
    uint64_t read = 0;
    EXPECT_TRUE(readCount("4294967295", UINT32_MAX, read));
    EXPECT_EQ(read, 4294967295u);
    for (const char* bad : {"4294967296", "", "12x", "+3", "-3", " 3"})
        EXPECT_FALSE(readCount(bad, UINT32_MAX, read)) << bad;
}

// A table of every kind, and the argument vector to parse.
class ParseOptions : public ::testing::Test {
  protected:
    // The arguments are taken by value so that "prog" can be put in front as argv[0]. Indices such
    // as firstPositional therefore count from the program name, just as in a real argv.
    ParsedCommandLine parse(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "prog");
        argv.clear();
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // kept holds the same strings at the same indices as argv, so positional() can read them
        // back after parse has returned.
        kept = arguments;
        // The first text is expected to start the help output, and the second is printed for
        // --version followed by a newline.
        return parseOptions(int(argv.size()), argv.data(), table,
                            {"Use: prog [options] <x>", "prog 1"});
    }
    // Joins every argument from firstPositional to the end, each followed by a space. For example,
    // "100 0 host" becomes "100 0 host ", and an empty list of positionals gives "".
    std::string positional(const ParsedCommandLine& parsed) {
        std::string joined;
        for (size_t i = size_t(parsed.firstPositional); i < kept.size(); ++i)
            joined += kept[i] + " ";
        return joined;
    }

    // Each target starts at a value that no test sets, so an option that was not read is easy to
    // see. For example, count stays 3 after "--".
    int wait = 7;
    uint32_t count = 3;
    uint32_t size = 5;
    bool quiet = false;
    std::vector<std::string> places;
    // This must stay declared after wait, count, size, quiet and places, because members are
    // initialised in order and parsing writes into those members.
    std::vector<Option> table{
        durationOption("wait", "how long", wait),      countOption("count", "how many", count),
        sizeOption("size", "how big", size),           flagOption("quiet", 'q', "hush", quiet),
        listOption("place", "WHERE", "where", places),
    };
    std::vector<std::string> kept;
    std::vector<char*> argv;
};

// Both "--name value" and "--name=value" are read. The list option keeps its values in order and
// whole, including brackets and colons. "-1" does not name an option, so it is the first
// positional, and the "--wait 1" after it is left unread; wait keeps 250.
TEST_F(ParseOptions, OptionsInFrontSetTheirTargetsAndPositionalsFollow) {
    const ParsedCommandLine parsed =
        parse({"--wait", "250ms", "--count=9", "-q", "--place", "a", "--place=[::1]:5", "--size",
               "2K", "-1", "--wait", "1"});
    ASSERT_TRUE(parsed.proceed);
    EXPECT_EQ(wait, 250);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(size, 2048u);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(places, (std::vector<std::string>{"a", "[::1]:5"}));
    EXPECT_EQ(positional(parsed), "-1 --wait 1 ")
        << "options after the first positional are not read";
}

// "--" is consumed and everything after it is positional, even text that looks like an option. A
// plain first argument starts the positionals at once. No arguments at all still proceeds.
TEST_F(ParseOptions, DoubleDashEndsTheOptionsAndPlainArgumentsAreLeftAlone) {
    ParsedCommandLine parsed = parse({"--", "--count", "4"});
    ASSERT_TRUE(parsed.proceed);
    EXPECT_EQ(positional(parsed), "--count 4 ");
    EXPECT_EQ(count, 3u);
    parsed = parse({"100", "0", "host"});
    ASSERT_TRUE(parsed.proceed);
    EXPECT_EQ(positional(parsed), "100 0 host ");
    parsed = parse({});
    ASSERT_TRUE(parsed.proceed);
    EXPECT_EQ(positional(parsed), "");
}

// The cases are an unknown name, a missing value, a duration that cannot be read, a negative
// count, a value given to a flag, a size over its ceiling, and "--wai", which is a prefix of
// --wait and is still refused. Each must stop with status 2 and a "prog: " message on standard
// error.
TEST_F(ParseOptions, BadOptionsEndTheProgramWithStatusTwoAndAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--unknown"},   {"--wait"},       {"--wait", "soon"}, {"--count=-1"},
        {"--quiet=yes"}, {"--size", "9G"}, {"--wai", "1"},
    };
    for (const auto& arguments : cases) {
        ::testing::internal::CaptureStderr();
        const ParsedCommandLine parsed = parse(arguments);
        const std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(parsed.proceed) << arguments[0];
        EXPECT_EQ(parsed.exitStatus, 2) << arguments[0];
        EXPECT_NE(message.find("prog: "), std::string::npos) << message;
    }
}

// --help stops parsing where it stands, so the unknown "--bogus" after it is not reported and the
// status stays 0.
TEST_F(ParseOptions, HelpAndVersionPrintAndEndWithStatusZero) {
    ::testing::internal::CaptureStdout();
    ParsedCommandLine parsed = parse({"--count", "2", "--help", "--bogus"});
    const std::string help = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(parsed.proceed);
    EXPECT_EQ(parsed.exitStatus, 0);
    EXPECT_EQ(help.rfind("Use: prog [options] <x>\n", 0), 0u) << help;
    // The help shows each option with its value word (DURATION, N or BYTES, or the list's own
    // WHERE), shows the short form before the long one, and includes the descriptions.
    for (const char* line : {"--wait DURATION", "--count N", "--size BYTES", "-q, --quiet",
                             "--place WHERE", "how long", "hush"})
        EXPECT_NE(help.find(line), std::string::npos) << line;

    ::testing::internal::CaptureStdout();
    // --version prints exactly the second text and a newline, and nothing else.
    parsed = parse({"--version"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "prog 1\n");
    EXPECT_FALSE(parsed.proceed);
    EXPECT_EQ(parsed.exitStatus, 0);
}

}  // namespace
}  // namespace qiro
