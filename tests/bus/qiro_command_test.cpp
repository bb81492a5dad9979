// SPDX-License-Identifier: Apache-2.0
// The `qiro` command as a user meets it: its output, its exit statuses, its usage.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/bus/bus_test_support.h"
#include "tools/qiro/call_limits.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/reply_text.h"

namespace qiro {
namespace {

using testing::ChildProcess;
using testing::qiroPath;
using testing::startServe;

using Lines = std::vector<std::string>;

struct Output {
    // Lines from standard output, up to the first empty line, because readLine returns an empty
    // string at the end.
    Lines lines;
    // What it wrote to standard error.
    Lines errors;
    // 137 when it did not end within a minute and was killed.
    int exitStatus;
};

// The test's own folder, beside its runtime directory; removed with it.
std::filesystem::path scratchPath(const char* name) {
    // Requires QIRO_RUNTIME_DIR to be set in this test process.
    return std::filesystem::path(std::getenv("QIRO_RUNTIME_DIR")).parent_path() / name;
}

// A file that is missing or cannot be opened gives no lines.
Lines fileLines(const std::filesystem::path& path) {
    Lines lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs `qiro` with `words` through the shell and collects its output. `input` is a shell
// command whose output is piped to its standard input ("printf '\\001'"), a redirection
// ("</dev/zero"), or empty for no input at all.
Output runQiro(const Lines& words, const std::string& input = "") {
    // The same file is overwritten by each run, so errors hold only the latest run's output.
    std::filesystem::path errors = scratchPath("stderr");
    // "$0" is qiroPath(), passed to sh after the command string, so the path needs no quoting. A
    // run killed by timeout's SIGKILL exits with 128 + 9 = 137.
    std::string command = "timeout -s KILL 60 \"$0\"";
    for (const std::string& word : words) {
        // Each word is single-quoted, so the shell passes it on without expansion.
        command += " '" + word + "'";
    }
    command += " 2>'" + errors.string() + "'";
    if (input.empty()) {
        // exec replaces the shell, so wait reports timeout's own status. Standard input from
        // /dev/null ensures qiro never waits for input.
        command = "exec " + command + " </dev/null";
    } else if (input[0] == '<') {
        command = "exec " + command + " " + input;
    } else {
        // There is no exec in a pipeline, but the shell's status is that of the last command in
        // it, which is timeout.
        command = input + " | " + command;
    }
    ChildProcess child({"/bin/sh", "-c", command, qiroPath()});
    Output output;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
        output.lines.push_back(line);
    }
    // Waiting only after the output has been read keeps the child from blocking on a full pipe.
    output.exitStatus = child.wait();
    output.errors = fileLines(errors);
    return output;
}

TEST(QiroCommandTest, CallPrintsStatusTypeAndReply) {
    // Type 0x10 is 16, the value the calls below pass as --type. Code 0 answers with the
    // description, and --echo returns the request data.
    auto server = startServe({"600", "--type", "0x10", "--description", "the far end", "--echo"});

    Output ok = runQiro({"call", "600", "--type", "16", "hello"});
    EXPECT_EQ(ok.lines, (Lines{"status 0 (Ok)", "hello"}));
    EXPECT_EQ(ok.exitStatus, 0);

    Output described = runQiro({"call", "600", "--type", "16", "--code", "0"});
    EXPECT_EQ(described.lines, (Lines{"status 0 (Ok)", "the far end"}));

    // Non-text replies are shown as space-separated hex bytes.
    Output binary = runQiro({"call", "600", "--type", "16", "-"}, "printf '\\001\\002\\377'");
    EXPECT_EQ(binary.lines, (Lines{"status 0 (Ok)", "01 02 ff"}));

    // Without --type the call's type differs from the server's. The reply names the server's type,
    // 16, and any status other than Ok exits with 1.
    Output wrongType = runQiro({"call", "600", "x"});
    EXPECT_EQ(wrongType.lines, (Lines{"status 7 (WrongType)", "type 16"}));
    EXPECT_EQ(wrongType.exitStatus, 1);

    // A 2-byte reply capacity cannot hold the 5 echoed bytes of "hello".
    Output tooSmall = runQiro({"call", "600", "--type", "16", "--capacity", "2", "hello"});
    EXPECT_EQ(tooSmall.lines, (Lines{"status 4 (ReplyTooLong)"}));
    EXPECT_EQ(tooSmall.exitStatus, 1);

    // No server offers sid 601.
    Output nobody = runQiro({"call", "601", "x"});
    EXPECT_EQ(nobody.lines, (Lines{"status 1 (NoService)"}));
    EXPECT_EQ(nobody.exitStatus, 1);
}

// A stopped service is busy, not missing: the call ends in Timeout within its time-out and says
// how long it waited.
TEST(QiroCommandTest, CallToAStoppedServiceTimesOutAndSaysHowLongItWaited) {
    auto server = startServe({"605", "--echo"});
    // SIGSTOP keeps the process and its bus entry alive while nothing answers, so the call must
    // end by its own time-out.
    server->signal(SIGSTOP);
    Output stopped = runQiro({"call", "605", "--timeout", "300", "x"});
    // Resumed right after the call, so the server is not left stopped.
    server->signal(SIGCONT);
    testing::expectTimedOutAfter(stopped.lines, 300);
    EXPECT_EQ(stopped.exitStatus, 1);
}

TEST(QiroCommandTest, ServeWithoutEchoRefusesEveryCodeButZero) {
    auto server = startServe({"610"});
    // Without --echo, only code 0, the description, is answered.
    Output refused = runQiro({"call", "610", "--code", "7", "x"});
    EXPECT_EQ(refused.lines, (Lines{"status 2 (UnknownCode)"}));
}

// A stopped `qiro serve` ends with status 0 and its name is gone from the bus.
TEST(QiroCommandTest, ListShowsAServiceWhileItRunsAndNotAfterItStops) {
    // Each of the two signals must end serve with status 0 and remove its entry.
    for (int stopSignal : {SIGTERM, SIGINT}) {
        auto server = startServe({"620"});
        Output listed = runQiro({"list"});
        // Type 0 is shown because serve was given no --type.
        EXPECT_EQ(listed.lines, (Lines{"620 pid " + std::to_string(server->pid) + " type 0"}));
        EXPECT_EQ(listed.exitStatus, 0);
        server->signal(stopSignal);
        // An exit caused by the signal would show as 128 plus its number instead of 0.
        EXPECT_EQ(server->wait(), 0);
        EXPECT_EQ(runQiro({"list"}).lines, Lines{});
        EXPECT_EQ(runQiro({"call", "620", "x"}).lines, (Lines{"status 1 (NoService)"}));
    }
}

// Runs `qiro` with `words` and QIRO_RUNTIME_DIR set to `runtimeDir`, its standard error joined
// to its output; one that still runs after 20 s is ended (exit status 124).
Output runQiroIn(const std::string& runtimeDir, const std::vector<std::string>& words) {
    // env sets the variable for the child only. A plain timeout sends SIGTERM and exits with 124.
    // "$@" passes the words that follow $0.
    std::vector<std::string> arguments{
        "/usr/bin/env", "QIRO_RUNTIME_DIR=" + runtimeDir,     "/bin/sh",
        "-c",           "exec timeout 20 \"$0\" \"$@\" 2>&1", qiroPath()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    ChildProcess child(arguments);
    Output output;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
        output.lines.push_back(line);
    }
    output.exitStatus = child.wait();
    return output;
}

// A bus that cannot be used: the command fails with the reason (the path and what is wrong)
// instead of announcing a service nobody can call or an unexplained BusError.
TEST(QiroCommandTest, FailuresOfTheBusAreExplained) {
    std::string base = std::string(std::getenv("QIRO_RUNTIME_DIR")) + "-reasons";
    // mkdir fails if the directory already exists, so leftovers fail the test instead of being
    // reused.
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    // A 110-character directory name makes the socket path under it exceed the 107-character limit
    // that the message reports.
    std::string tooLong = base + "/" + std::string(110, 'd');
    ASSERT_EQ(mkdir(tooLong.c_str(), 0700), 0);
    Output serve = runQiroIn(tooLong, {"serve", "630"});
    EXPECT_EQ(serve.exitStatus, 1);
    ASSERT_EQ(serve.lines.size(), 1u);
    EXPECT_THAT(serve.lines[0], ::testing::HasSubstr("sid 630 cannot be offered"));
    EXPECT_THAT(serve.lines[0], ::testing::HasSubstr(tooLong + "/sock/"));
    EXPECT_THAT(serve.lines[0], ::testing::HasSubstr("limit of 107"));

    std::string open = base + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir's mode can only lose bits to the umask, so chmod is what sets exactly 0755. Every
    // command must then refuse to use the directory and name its mode.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"serve", "631"}, {"list"}, {"call", "631", "x"}}) {
        Output failed = runQiroIn(open, words);
        EXPECT_EQ(failed.exitStatus, 1) << words[0];
        std::string all;
        // The lines are joined so the reason is found wherever it falls in the output.
        for (const std::string& line : failed.lines) {
            all += line + "\n";
        }
        EXPECT_THAT(all, ::testing::HasSubstr(open + " has mode 0755")) << words[0];
    }
}

class QiroUsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QiroUsageTest, BadArgumentsGiveTheUsageAndExitStatus2) {
    Output output = runQiro(GetParam());
    EXPECT_EQ(output.exitStatus, 2);
    // Standard output must stay empty.
    EXPECT_TRUE(output.lines.empty()) << "the usage goes to standard error";
}

// The cases cover: no words, an unknown command, a missing or non-numeric SID, an option with no
// value, "0x" with no digits, a SID of 2^32, an extra argument, an unknown option, serve with no
// SID, a negative type, zero threads or count, and an argument after list.
INSTANTIATE_TEST_SUITE_P(
    Words, QiroUsageTest,
    ::testing::Values(Lines{}, Lines{"bogus"}, Lines{"call"}, Lines{"call", "x"},
                      Lines{"call", "1", "--code"}, Lines{"call", "1", "--code", "0x"},
                      Lines{"call", "4294967296"}, Lines{"call", "1", "a", "b"},
                      Lines{"call", "1", "--color", "red"}, Lines{"serve"},
                      Lines{"serve", "1", "--type", "-1"}, Lines{"bench", "1", "--threads", "0"},
                      Lines{"bench", "1", "--count", "0"}, Lines{"list", "extra"}));

TEST(QiroCommandTest, HelpAndVersionGoToStandardOutputWithStatus0) {
    // Every help request, including one after `bench 1`, prints the same usage, starting with the
    // serve line, to standard output only.
    for (const Lines& words :
         {Lines{"--help"}, Lines{"-h"}, Lines{"call", "--help"}, Lines{"serve", "-h"},
          Lines{"list", "--help"}, Lines{"bench", "1", "--help"}}) {
        Output help = runQiro(words);
        EXPECT_EQ(help.exitStatus, 0) << words[0];
        ASSERT_FALSE(help.lines.empty()) << words[0];
        EXPECT_EQ(help.lines[0].rfind("usage: qiro serve SID", 0), 0u) << help.lines[0];
        EXPECT_EQ(help.errors, Lines{}) << words[0];
    }
    Output version = runQiro({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    ASSERT_EQ(version.lines.size(), 1u);
    EXPECT_EQ(version.lines[0].rfind("qiro 1.", 0), 0u) << version.lines[0];
}

struct RefusalCase {
    Lines words;
    // What the one line on standard error says between "qiro: " and " (see --help)".
    const char* message;
};

// Lets gtest name a failing case by its command line.
void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << "qiro";
    for (const std::string& word : refusal.words) {
        *out << " " << word;
    }
}

class QiroRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A wrong word is named on its own line instead of the whole usage, before anything is read,
// allocated or called.
TEST_P(QiroRefusalTest, NamesTheWrongWord) {
    // Each refusal exits with 2, writes nothing to standard output and writes exactly one line to
    // standard error.
    Output output = runQiro(GetParam().words);
    EXPECT_EQ(output.exitStatus, 2);
    EXPECT_EQ(output.lines, Lines{});
    EXPECT_EQ(output.errors, Lines{std::string("qiro: ") + GetParam().message + " (see --help)"});
}

// 268435432 is 268435456 (256 MiB) less the 24-byte header. Counts are checked per thread and then
// in total: 10000000 × 2 = 20000000 is refused. A size near the limit in 3 threads crosses the 1
// GiB buffer bound.
INSTANTIATE_TEST_SUITE_P(
    Words, QiroRefusalTest,
    ::testing::Values(
        RefusalCase{{"--bogus"}, "unknown option --bogus"},
        RefusalCase{{"bogus"}, "unknown command bogus"},
        RefusalCase{{"call", "1", "--bogus"}, "unknown option --bogus"},
        RefusalCase{{"list", "-x"}, "unknown option -x"},
        RefusalCase{{"call", "1", "a", "b"}, "unexpected argument b"},
        RefusalCase{{"call"}, "SID is missing"},
        RefusalCase{{"serve", "x"}, "SID x: a number below 2^32 is wanted (decimal or 0x hex)"},
        RefusalCase{{"call", "1", "--code"}, "--code needs a value"},
        RefusalCase{{"call", "1", "--capacity", "0xffffffff"},
                    "--capacity 0xffffffff: a number from 0 to 268435432 is wanted (decimal or "
                    "0x hex)"},
        RefusalCase{{"call", "1", "--capacity", "268435433"},
                    "--capacity 268435433: a number from 0 to 268435432 is wanted (decimal or 0x "
                    "hex)"},
        RefusalCase{{"bench", "1", "--threads", "0xffffffff"},
                    "--threads 0xffffffff: a number from 1 to 256 is wanted (decimal or 0x hex)"},
        RefusalCase{{"bench", "1", "--count", "0xffffffff"},
                    "--count 0xffffffff: a number from 1 to 10000000 is wanted (decimal or 0x "
                    "hex)"},
        RefusalCase{{"bench", "1", "--count", "10000000", "--threads", "2"},
                    "--count 10000000 calls in each of 2 threads is more than 10000000 calls in "
                    "all"},
        RefusalCase{{"bench", "1", "--size", "268435432", "--threads", "3"},
                    "--size 268435432 in each of 3 threads needs more than 1 GiB of request and "
                    "reply buffers"}));

// Request data beyond what the bus carries is refused with the limit, never cut and sent.
TEST(QiroCommandTest, CallRefusesARequestLargerThanTheBusCarries) {
    // The inner block creates an empty file and closes it before it is resized.
    std::filesystem::path huge = scratchPath("huge-request");
    { std::ofstream file(huge); }
    // Sparse: 4 GiB and 5 bytes, which a 32-bit length would take for 5.
    std::filesystem::resize_file(huge, (uint64_t(1) << 32) + 5);
    const std::string limitText =
        "the bus carries at most 268435432 bytes of request (256 MiB "
        "less the 24-byte header)";
    // A redirection gives qiro the file itself as standard input, so its whole size is reported
    // even though it is over the limit.
    Output fromFile = runQiro({"call", "1", "-"}, "<'" + huge.string() + "'");
    EXPECT_EQ(fromFile.exitStatus, 1);
    EXPECT_EQ(fromFile.lines, Lines{});
    EXPECT_EQ(fromFile.errors, Lines{"qiro: standard input holds 4294967301 bytes; " + limitText});
    std::filesystem::remove(huge);

    // A stream without end is read only up to the limit.
    Output endless = runQiro({"call", "1", "-"}, "</dev/zero");
    EXPECT_EQ(endless.exitStatus, 1);
    EXPECT_EQ(endless.lines, Lines{});
    EXPECT_EQ(endless.errors,
              Lines{"qiro: standard input holds more than 268435432 bytes; " + limitText});
}

TEST(QiroCommandTest, PrintableUtf8RepliesAreShownAsText) {
    // printf turns the octal escapes into raw bytes. Well-formed, printable UTF-8 is shown as
    // text. A cut-short sequence, ESC or a C1 control turns the whole reply into hex.
    auto server = startServe({"630", "--echo"});
    struct Case {
        const char* printfInput;
        const char* shown;
    };
    for (const Case& c :
         {Case{"gr\\303\\274\\303\\237e \\342\\234\\223", "grüße ✓"},
          Case{"\\360\\237\\230\\200 ok", "😀 ok"}, Case{"bad \\303", "62 61 64 20 c3"},
          Case{"esc \\033[2J", "65 73 63 20 1b 5b 32 4a"},
          Case{"c1 \\302\\233", "63 31 20 c2 9b"}}) {
        Output output =
            runQiro({"call", "630", "-"}, std::string("printf '") + c.printfInput + "'");
        EXPECT_EQ(output.lines, (Lines{"status 0 (Ok)", c.shown})) << c.printfInput;
    }
}

TEST(QiroCommandTest, JsonOutputForScripts) {
    auto server = startServe({"640", "--description", "say \"hi\"", "--echo"});
    // Octal 042 and 134 are a quote and a backslash, which must come back escaped together with
    // the newline.
    EXPECT_EQ(runQiro({"call", "640", "--json", "-"}, "printf 'a\\042b\\134c\\n'").lines,
              Lines{R"({"status":0,"name":"Ok","type":0,"reply":"a\"b\\c\n"})"});
    // A reply that is not text goes under reply_hex, with no spaces between bytes.
    EXPECT_EQ(runQiro({"call", "640", "--json", "-"}, "printf '\\001\\377'").lines,
              Lines{R"({"status":0,"name":"Ok","type":0,"reply_hex":"01ff"})"});
    // A failed call has no reply key and reports the server's type, 0.
    Output wrongType = runQiro({"call", "640", "--type", "5", "--json", "x"});
    EXPECT_EQ(wrongType.lines, Lines{R"({"status":7,"name":"WrongType","type":0})"});
    EXPECT_EQ(wrongType.exitStatus, 1);
    EXPECT_EQ(runQiro({"call", "641", "--json", "x"}).lines,
              Lines{R"({"status":1,"name":"NoService","type":0})"});

    EXPECT_EQ(runQiro({"list", "--json"}).lines,
              Lines{R"([{"sid":640,"pid":)" + std::to_string(server->pid) +
                    R"(,"type":0,"description":"say \"hi\""}])"});

    // The size of 40 is the default, since none is given. The key order of the JSON line is
    // checked by prefix.
    Output bench = runQiro({"bench", "640", "--count", "3", "--threads", "2", "--json"});
    ASSERT_EQ(bench.lines.size(), 1u);
    EXPECT_EQ(bench.lines[0].rfind(R"({"sid":640,"size":40,"threads":2,"count_per_thread":3,)"
                                   R"("calls":6,"seconds":)",
                                   0),
              0u)
        << bench.lines[0];
    EXPECT_NE(bench.lines[0].find(R"("failures":0,"first_failure_status":null})"),
              std::string::npos)
        << bench.lines[0];
}

// The summary says that each thread makes COUNT calls; failures go to standard error.
TEST(QiroCommandTest, BenchCountsPerThreadAndReportsFailuresOnStandardError) {
    auto server = startServe({"650", "--echo"});
    // Two threads times three calls make six calls.
    Output ok = runQiro({"bench", "650", "--count", "3", "--threads", "2"});
    EXPECT_EQ(ok.exitStatus, 0);
    ASSERT_EQ(ok.lines.size(), 1u);
    EXPECT_EQ(ok.lines[0].rfind("sid 650, 40 bytes, 2 threads x 3 calls each: 6 calls in ", 0), 0u)
        << ok.lines[0];

    // Nothing serves sid 651, so no call succeeds: the summary still goes to standard output, and
    // the count of failures with the first status goes to standard error.
    Output failed = runQiro({"bench", "651", "--count", "2"});
    EXPECT_EQ(failed.exitStatus, 1);
    ASSERT_EQ(failed.lines.size(), 1u);
    EXPECT_EQ(failed.lines[0].rfind("sid 651, 40 bytes, 1 threads x 2 calls each: 0 calls", 0), 0u)
        << failed.lines[0];
    EXPECT_EQ(failed.errors, Lines{"qiro: 2 calls failed, the first with status 1 (NoService)"});
}

// In every case below, printable implies well-formed UTF-8. Tab, CR and LF count as printable.
struct TextCase {
    std::string bytes;
    bool utf8;
    bool printable;
};

class ReplyTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReplyTextTest, WellFormedAndPrintable) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(GetParam().bytes.data());
    size_t length = GetParam().bytes.size();
    EXPECT_EQ(tool::isUtf8(bytes, length), GetParam().utf8);
    EXPECT_EQ(tool::isPrintableText(bytes, length), GetParam().printable);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReplyTextTest,
    ::testing::Values(TextCase{"", true, true}, TextCase{"plain\ttext\r\n", true, true},
                      TextCase{"\xc3\xbc", true, true},            // ü
                      TextCase{"\xe2\x9c\x93", true, true},        // U+2713
                      TextCase{"\xf4\x8f\xbf\xbf", true, true},    // U+10FFFF
                      TextCase{"\xc3", false, false},              // cut short
                      TextCase{"\xe2\x9c", false, false},          // cut short
                      TextCase{"\x80", false, false},              // stray continuation
                      TextCase{"\xc0\xaf", false, false},          // overlong '/'
                      TextCase{"\xe0\x80\xaf", false, false},      // overlong '/'
                      TextCase{"\xed\xa0\x80", false, false},      // surrogate
                      TextCase{"\xf4\x90\x80\x80", false, false},  // beyond U+10FFFF
                      TextCase{"\xf8\x88\x80\x80\x80", false, false},
                      TextCase{std::string("a\0b", 3), true, false},  // NUL
                      TextCase{"\x1b[1m", true, false},               // ESC
                      TextCase{"\x7f", true, false},                  // DEL
                      TextCase{"\xc2\x9b", true, false}));            // C1 control

TEST(JsonTextTest, EscapesWhatJsonRequires) {
    EXPECT_EQ(tool::jsonString(std::string("q\"b\\n\n\t\r\x01\x1f\0 \xc3\xbc", 14)),
              "\"q\\\"b\\\\n\\n\\t\\r\\u0001\\u001f\\u0000 \xc3\xbc\"");
    EXPECT_EQ(tool::jsonString(""), "\"\"");
}

struct NumberCase {
    const char* text;
    // An empty optional means the text is refused.
    std::optional<uint32_t> value;
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, DecimalOrHexWithin32Bits) {
    EXPECT_EQ(tool::parseNumber(GetParam().text), GetParam().value) << GetParam().text;
}

// Accepted: decimal, or hex after 0x or 0X in either case, up to 2^32 − 1. Refused: signs, spaces,
// trailing letters, empty text, a bare or doubled 0x, and any overflow, even for very long input.
INSTANTIATE_TEST_SUITE_P(
    Texts, NumberTest,
    ::testing::Values(NumberCase{"0", 0u}, NumberCase{"42", 42u}, NumberCase{"0x2A", 42u},
                      NumberCase{"0Xff", 255u}, NumberCase{"4294967295", 4294967295u},
                      NumberCase{"0xFFFFFFFF", 4294967295u}, NumberCase{"4294967296", {}},
                      NumberCase{"0x100000000", {}}, NumberCase{"", {}}, NumberCase{"0x", {}},
                      NumberCase{"-1", {}}, NumberCase{"+1", {}}, NumberCase{" 1", {}},
                      NumberCase{"12a", {}}, NumberCase{"0x0x1", {}},
                      NumberCase{"99999999999999999999999", {}}));

}  // namespace
}  // namespace qiro
