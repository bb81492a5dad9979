#include "gateway/gateway_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qiro {
namespace {

// Standard error goes to a file (so it is no terminal) while the test runs.
class LogToFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        dup2(fileno(file), STDERR_FILENO);
        std::fclose(file);
    }
    void TearDown() override {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::filesystem::remove(path_);
        setLogQuiet(false);
    }
    std::string written() {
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
    EXPECT_EQ(written(), "<6>accepted [::1]:4000\n<4>shed 3\n<3>listen: Address already in use\n");
}

TEST_F(LogToFile, QuietKeepsErrorsOnly) {
    setLogQuiet(true);
    logLine(LogPriority::Info, "accepted");
    logLine(LogPriority::Notice, "drained");
    logLine(LogPriority::Warning, "refused");
    logLine(LogPriority::Error, "cannot listen");
    EXPECT_EQ(written(), "<3>cannot listen\n");
}

TEST_F(LogToFile, ALongLineIsCutButStaysOneLine) {
    const std::string word(5000, 'x');
    logLine(LogPriority::Info, "%s", word.c_str());
    const std::string text = written();
    EXPECT_LE(text.size(), 1024u);
    EXPECT_GT(text.size(), 1000u);
    EXPECT_EQ(text.rfind("<6>xxx", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
}  // namespace qiro
