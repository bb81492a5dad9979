// SPDX-License-Identifier: Apache-2.0
// Child processes of the bus tests on POSIX systems: fork and exec, output through a pipe.
#include "tests/bus/bus_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qiro::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, bool joinErrors) {
    int pipeEnds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The copy that dup2 puts on standard
    // output does not carry the flag, so it survives. If the pipe cannot be made, no process is
    // started.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return;
    }
    // argv is built before fork, so the child only calls dup2, execv and _exit. The pointers stay
    // valid because `arguments` outlives the exec.
    std::vector<char*> argv;
    for (const std::string& word : arguments) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        if (joinErrors) {
            dup2(pipeEnds[1], STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // This is reached only if execv fails. _exit skips the parent's atexit handlers and stream
        // flushing, and 127 is the status shells use for a command that cannot be run.
        _exit(127);
    }
    // The parent closes its write end so that read returns end of file once the child, and
    // anything it started, close theirs.
    close(pipeEnds[1]);
    output = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
    // A child that was never waited for is killed and reaped here, so it neither lingers nor stays
    // a zombie.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        wait();
    }
    if (output >= 0) {
        close(output);
    }
}

// Partial input is kept in pending between calls. A single deadline of kWaitMs covers the whole
// call. Time-out, end of file and read errors all return an empty string, so an empty output line
// looks like the end, and trailing text with no newline is never returned.
std::string ChildProcess::readLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0) {
            return {};
        }
        char chunk[256];
        ssize_t n = read(output, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        pending.append(chunk, size_t(n));
    }
}

void ChildProcess::signal(int number) {
    ::kill(pid, number);
}

void ChildProcess::kill() {
    signal(SIGKILL);
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137. Clearing pid
// makes a later wait return -1 and stops the destructor from killing anything.
int ChildProcess::wait() {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls every 5 ms without blocking. It also returns true when waitpid fails or pid is already
// cleared, and the exit status is discarded.
bool ChildProcess::endsSoon() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return true;
}

std::string ownProgramPath() {
    // On Linux this link resolves to the running executable.
    return "/proc/self/exe";
}

void setVariable(const char* name, const char* value) {
    // A null value removes the variable. Otherwise any existing value is overwritten.
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace qiro::testing
