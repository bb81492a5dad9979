// SPDX-License-Identifier: Apache-2.0
// `qiro.exe` as a Windows user meets it, each command in a process of its own beside a
// `qiro.exe serve` in another: what it prints and its exit status, for every way a call ends,
// and the listing of the services that run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/bus/bus_test_support.h"

namespace qiro {
namespace {

using testing::ChildProcess;
using testing::qiroPath;
using testing::startServe;

using Lines = std::vector<std::string>;

struct Output {
    Lines lines;
    int exitStatus;
    std::chrono::milliseconds took;
};

// Runs `qiro.exe` with `words`, its standard error joined to its output.
Output runQiro(const Lines& words) {
    Lines arguments{qiroPath()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child(arguments, true);
    Output output;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
        output.lines.push_back(line);
    }
    output.exitStatus = child.wait();
    output.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return output;
}

struct CallCase {
    const char* what;
    Lines words;
    Lines lines;
    int exitStatus;
};

// One `qiro.exe serve` for the whole table: an echo of type 16 on sid 700 and a plain service
// on 701.
TEST(QiroExeTest, CallEndsWithTheStatusItPrintsAndExitStatus) {
    auto echo = startServe({"700", "--type", "0x10", "--description", "the far end", "--echo"});
    auto plain = startServe({"701"});
    const CallCase cases[] = {
        {"answered", {"call", "700", "--type", "16", "hello"}, {"status 0 (Ok)", "hello"}, 0},
        {"description",
         {"call", "700", "--type", "16", "--code", "0"},
         {"status 0 (Ok)", "the far end"},
         0},
        {"wrong type", {"call", "700", "x"}, {"status 7 (WrongType)", "type 16"}, 1},
        {"reply too long",
         {"call", "700", "--type", "16", "--capacity", "2", "hello"},
         {"status 4 (ReplyTooLong)"},
         1},
        {"unknown code", {"call", "701", "--code", "7", "x"}, {"status 2 (UnknownCode)"}, 1},
        {"usage", {"call"}, {"qiro: SID is missing (see --help)"}, 2},
    };
    for (const CallCase& call : cases) {
        Output output = runQiro(call.words);
        EXPECT_EQ(output.lines, call.lines) << call.what;
        EXPECT_EQ(output.exitStatus, call.exitStatus) << call.what;
    }
}

// Nobody serves the sid: NoService at once, not after the call's time-out.
TEST(QiroExeTest, CallToAnUnknownSidEndsInNoServiceAtOnce) {
    Output nobody = runQiro({"call", "702", "--timeout", "30000", "x"});
    EXPECT_EQ(nobody.lines, (Lines{"status 1 (NoService)"}));
    EXPECT_EQ(nobody.exitStatus, 1);
    EXPECT_LT(nobody.took, std::chrono::seconds(20)) << "waited for the time-out";
}

// A service that answers later than the caller waits: Timeout, with how long it waited.
TEST(QiroExeTest, CallToASlowServiceTimesOutAndSaysHowLongItWaited) {
    auto slow = startServe({"703", "--echo", "--delay", "5000"});
    Output late = runQiro({"call", "703", "--timeout", "300", "x"});
    testing::expectTimedOutAfter(late.lines, 300);
    EXPECT_EQ(late.exitStatus, 1);
}

// The listing shows a service while its process runs; once the process is ended, neither the
// listing nor a call finds it.
TEST(QiroExeTest, ListShowsAServiceWhileItsProcessRuns) {
    auto server = startServe({"704"});
    Output listed = runQiro({"list"});
    EXPECT_EQ(listed.lines, (Lines{"704 pid " + std::to_string(server->pid) + " type 0"}));
    EXPECT_EQ(listed.exitStatus, 0);
    server->kill();
    server->wait();
    Output after = runQiro({"list"});
    EXPECT_EQ(after.lines, Lines{});
    EXPECT_EQ(after.exitStatus, 0);
    EXPECT_EQ(runQiro({"call", "704", "x"}).lines, (Lines{"status 1 (NoService)"}));
}

}  // namespace
}  // namespace qiro
