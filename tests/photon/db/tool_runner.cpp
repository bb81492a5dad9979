// SPDX-License-Identifier: Apache-2.0
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db_fixtures.h"

namespace photon::db::testing {
namespace {

// A hung child is killed after this long, which makes a hang fail within seconds.
constexpr std::chrono::seconds kTimeLimit{30};

// Reads the whole file as bytes. If it cannot be opened, the result is empty.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    TemporaryDirectory capture;
    std::string outPath = (capture.path() / "out").string();
    std::string errPath = (capture.path() / "err").string();
    // execv takes a null-terminated array of non-const pointers. The strings stay owned by the
    // caller and outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ToolRun run;
    pid_t child = fork();
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int none = open("/dev/null", O_RDONLY);
        // Standard input comes from /dev/null, so a program that reads input sees end of file
        // instead of waiting.
        dup2(none, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        // Exit code 127 reports that execv failed. _exit skips the parent's atexit handlers and
        // stream flushes in the copied process.
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    pid_t done = 0;
    // The loop polls without blocking every 2 ms. If fork failed, `child` is negative, the loop is
    // skipped and the status stays -1.
    while (child > 0 && (done = waitpid(child, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Reaping the killed child keeps it from lingering. Setting `done` to -1 leaves the
            // status at -1.
            waitpid(child, &status, 0);
            done = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child that died from a signal also keeps the status at -1.
    if (done == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

ToolRun runPhabdb(const std::vector<std::string>& arguments) {
    return runProgram(PHABDB_PROGRAM, arguments);
}

}  // namespace photon::db::testing
