// SPDX-License-Identifier: Apache-2.0
#include "gateway/gateway_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace qiro {
namespace {

// Overlapping matches are counted too, because each search restarts one character past the last
// hit.
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Standard error goes to a file (so it is no terminal) while the test runs; `asJournal` makes
// JOURNAL_STREAM name that file, as systemd does for a service whose output goes to the journal.
class LogToFile : public ::testing::Test {
  protected:
    // Each test starts with standard error redirected to the file and JOURNAL_STREAM naming that
    // file.
    void SetUp() override { redirect(true); }
    void TearDown() override {
        // Flushes pending lines into the file before standard error is restored, then resets the
        // environment and the quiet setting so later tests start plain.
        flushLog();
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        unsetenv("JOURNAL_STREAM");
        std::filesystem::remove(path_);
        setLogQuiet(false);
    }
    void redirect(bool asJournal) {
        // Flushing first keeps earlier buffered output out of the file.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        dup2(fileno(file), STDERR_FILENO);
        // Descriptor 2 holds its own reference to the file, so closing the FILE leaves the
        // redirection in place.
        std::fclose(file);
        // The device and inode of standard error, written as dev:ino, form the value systemd puts
        // in JOURNAL_STREAM.
        struct stat status {};
        ASSERT_EQ(fstat(STDERR_FILENO, &status), 0);
        if (asJournal)
            setenv("JOURNAL_STREAM",
                   (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(),
                   1);
        else
            unsetenv("JOURNAL_STREAM");
    }
    std::string written() {
        // Pending lines are pushed out first, so the file holds everything logged so far when it
        // is read.
        EXPECT_TRUE(flushLog());
        std::ifstream in(path_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("qiro-log-test-" + std::to_string(getpid()));
    int saved_ = -1;
};

TEST_F(LogToFile, EachEventIsOneLineWithItsPriority) {
    logLine(LogPriority::Info, "accepted %s", "[::1]:4000");
    logLine(LogPriority::Warning, "shed %d", 3);
    logLine(LogPriority::Error, "listen: %s", "Address already in use");
    // Standard error matches JOURNAL_STREAM, so each line carries a syslog priority prefix: 6 for
    // info, 4 for warning and 3 for error.
    EXPECT_EQ(written(), "<6>accepted [::1]:4000\n<4>shed 3\n<3>listen: Address already in use\n");
}

TEST_F(LogToFile, QuietKeepsErrorsOnly) {
    setLogQuiet(true);
    logLine(LogPriority::Info, "accepted");
    logLine(LogPriority::Notice, "drained");
    logLine(LogPriority::Warning, "refused");
    logLine(LogPriority::Error, "cannot listen");
    // In quiet mode, notice lines are dropped along with info and warning lines.
    EXPECT_EQ(written(), "<3>cannot listen\n");
}

TEST_F(LogToFile, ALongLineIsCutButStaysOneLine) {
    const std::string word(5000, 'x');
    logLine(LogPriority::Info, "%s", word.c_str());
    const std::string text = written();
    // The cut line, prefix and newline included, must fit in 1024 bytes yet keep more than 1000 of
    // them.
    EXPECT_LE(text.size(), 1024u);
    EXPECT_GT(text.size(), 1000u);
    EXPECT_EQ(text.rfind("<6>xxx", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(LogToFile, AFileThatIsNotTheJournalGetsPlainLines) {
    struct Case {
        const char* what;
        const char* stream;
    };
    struct stat status {};
    ASSERT_EQ(fstat(STDERR_FILENO, &status), 0);
    // Same device but the next inode, so the journal stream names a different file.
    const std::string otherInode =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    const Case cases[] = {{"no JOURNAL_STREAM", nullptr},
                          {"the journal is another file", otherInode.c_str()},
                          {"JOURNAL_STREAM is garbage", "journal"}};
    for (const Case& c : cases) {
        if (c.stream == nullptr)
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", c.stream, 1);
        logLine(LogPriority::Warning, "%s", c.what);
    }
    // None of the three cases matches the file, so no line gets a priority prefix.
    EXPECT_EQ(written(),
              "no JOURNAL_STREAM\nthe journal is another file\nJOURNAL_STREAM is garbage\n");
}

TEST_F(LogToFile, RepeatedEventsOfOnePeerAreSummedUpAfterTheFirstFew) {
    // A one-minute interval keeps the counts from being written before the test ends the interval
    // itself.
    setLogInterval(60000);
    for (int i = 0; i < 1000; ++i) {
        // Each event uses a new port, so peers are counted by address alone: each address gets
        // only kLogBurst written lines.
        logEvent(LogPriority::Warning, "refused", "192.0.2.7:" + std::to_string(40000 + i),
                 "refused 192.0.2.7:%d: not in the allow-list", 40000 + i);
        logEvent(LogPriority::Warning, "refused", "[2001:db8::1]:" + std::to_string(40000 + i),
                 "refused [2001:db8::1]:%d: not in the allow-list", 40000 + i);
    }
    logEvent(LogPriority::Info, "accepted", "192.0.2.7:5000", "accepted 192.0.2.7:5000");
    std::string text = written();
    EXPECT_EQ(countOf(text, "refused 192.0.2.7:"), size_t(kLogBurst)) << text;
    EXPECT_EQ(countOf(text, "refused [2001:db8::1]:"), size_t(kLogBurst)) << text;
    EXPECT_EQ(countOf(text, "accepted 192.0.2.7:5000"), 1u) << "another kind counts apart";
    // Ending the interval writes the counts.
    setLogInterval(60000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (countOf(text, " more ") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = written();
    }
    // 990 is 1000 minus the lines written, so these checks hold only with a burst of 10; the IPv6
    // peer is named without brackets or port.
    EXPECT_NE(text.find("<4>990 more refused from 192.0.2.7 in the last"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<4>990 more refused from 2001:db8::1 in the last"), std::string::npos)
        << text;
}

TEST_F(LogToFile, PeersBeyondThoseCountedApartShareOneCount) {
    setLogInterval(60000);
    for (int i = 0; i < 5000; ++i) {
        const std::string peer = "10." + std::to_string(i / 65536) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                                 ":4000";
        logEvent(LogPriority::Warning, "refused", peer, "refused %s", peer.c_str());
    }
    std::string text = written();
    // Fewer than 5000 lines means some peers were counted without getting a line of their own.
    EXPECT_LT(countOf(text, "refused 10."), size_t(5000)) << "the table of peers is bounded";
    setLogInterval(60000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (countOf(text, "from other peers") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = written();
    }
    const size_t writtenLines = countOf(text, "refused 10.");
    // The shared count must equal 5000 minus the lines written, so each event is either written or
    // counted, never both and never neither.
    EXPECT_NE(text.find("<4>" + std::to_string(5000 - writtenLines) +
                        " more refused from other peers in the last"),
              std::string::npos)
        << "every event is either written or counted";
}

// Standard error becomes the write end of a pipe that has no reader and does not match any
// journal.
TEST(LogToStalledReader, LoggingNeverWaitsAndTheLinesLostAreCounted) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    unsetenv("JOURNAL_STREAM");
    // Nobody reads the pipe: once it is full, a write to standard error would block.
    auto logging = std::async(std::launch::async, [] {
        // Fifty thousand padded lines are meant to overfill the pipe, so a logger that waited for
        // room would stall this thread.
        for (int i = 0; i < 50000; ++i)
            logLine(LogPriority::Info, "line %d of a log nobody reads, padded to fill the pipe", i);
    });
    // The logger gets 20 seconds to finish every line, and the result is checked only after
    // standard error is restored.
    const bool finished = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Now the reader comes back.
    std::string text;
    // Nonblocking reads return at once when the pipe is empty, which lets the loop sleep and check
    // the deadline.
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until the logger reports its dropped lines or 20 seconds pass.
    while (text.find("log lines dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, size_t(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Logging that waits for the pipe is let finish, so the test ends either way.
    while (logging.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        char buffer[65536];
        // Draining the pipe keeps a logger that does wait from blocking forever.
        if (read(pipeEnds[0], buffer, sizeof buffer) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(flushLog());
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_TRUE(finished) << "logging waited for a standard error nobody reads";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The first line got through before the pipe filled, and the drop notice followed once the
    // reader came back.
    EXPECT_NE(text.find("line 0 of a log"), std::string::npos);
    EXPECT_NE(text.find("log lines dropped: standard error did not take them"), std::string::npos);
}

}  // namespace
}  // namespace qiro
