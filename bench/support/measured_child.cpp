// SPDX-License-Identifier: Apache-2.0
#include "bench/support/measured_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace qiro::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The process group of the measurement under way, killed when the parent is interrupted.
volatile sig_atomic_t runningGroup = 0;

void killGroupAndStop(int signal) {
    if (runningGroup != 0) {
        kill(-pid_t(runningGroup), SIGKILL);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void killGroupOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = killGroupAndStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Reads up to `size` bytes until they are all there, the writer closes or `deadline` passes;
// the count read.
size_t readUntil(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        pollfd ready{fd, POLLIN, 0};
        int waited = poll(&ready, 1, millisecondsUntil(deadline));
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        if (waited <= 0) {
            break;
        }
        ssize_t n = read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    return done;
}

// Waits for `pid` to end until `deadline`, without reaping it; false when it still runs.
bool waitForEnd(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;  // not a child of ours any more: nothing left to wait for
        }
        if (info.si_pid == pid) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        usleep(2000);
    }
}

}  // namespace

bool runMeasurementChild(const std::function<bool(int resultFd)>& measure, void* result,
                         size_t size, int seconds) {
    killGroupOnInterrupt();
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return false;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    if (child == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(channel[0]);
        bool measured = measure(channel[1]);
        std::fflush(nullptr);
        _exit(measured ? 0 : 1);
    }
    // Set on both sides, so that the group exists before either goes on.
    setpgid(child, child);
    runningGroup = child;
    close(channel[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    const size_t received = readUntil(channel[0], result, size, deadline);
    close(channel[0]);
    const bool ended = waitForEnd(child, deadline);
    if (!ended) {
        std::fprintf(stderr, "a measurement did not end within %d s; stopped\n", seconds);
    }
    // The child is not reaped yet, so its group id cannot have been given to another process.
    kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    runningGroup = 0;
    return ended && received == size && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qiro::bench
