// SPDX-License-Identifier: Apache-2.0
#include "tests/platform/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/platform/poke_answer.h"

namespace qiro::testing {

namespace {

// File-scope so the signal handler and the DDE callback, which get no context from this code, can
// reach the main thread and the poke handler.
DWORD childMainThread = 0;
PokeHandler childHandler;

// Posting WM_QUIT makes GetMessageA return false, so serve leaves its loop, uninitialises and
// returns 0.
void postQuitOnSignal(int) {
    PostThreadMessageA(childMainThread, WM_QUIT, 0, 0);
}

HDDEDATA childCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
    return answerPoke(type, data, childHandler);
}

// The result becomes the child's exit status: 2 when initialisation fails, 3 when the name cannot
// be registered, 0 after a quit.
int serve(const std::string& name, int reportFd) {
    DWORD instance = 0;
    if (DdeInitializeA(&instance, childCallback, kBusFlags, 0) != DMLERR_NO_ERROR) {
        return 2;
    }
    // Recorded before the handler is installed, so an early SIGTERM posts to the right thread.
    childMainThread = GetCurrentThreadId();
    struct sigaction action {};
    action.sa_handler = postQuitOnSignal;
    sigaction(SIGTERM, &action, nullptr);
    HSZ handle = DdeCreateStringHandleA(instance, name.c_str(), CP_WINANSI);
    if (DdeNameService(instance, handle, nullptr, DNS_REGISTER) == nullptr) {
        return 3;
    }
    char line[64];
    // Sent only after registration, so a parent that reads this line can connect at once.
    std::snprintf(line, sizeof line, "ready %u", RegisterClipboardFormatA("QIRO"));
    report(reportFd, line);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0)) {
        DispatchMessageA(&message);
    }
    DdeFreeStringHandle(instance, handle);
    DdeUninitialize(instance);
    return 0;
}

}  // namespace

void report(int fd, const char* text) {
    size_t length = std::strlen(text);
    ssize_t ignored = write(fd, text, length);
    ignored = write(fd, "\n", 1);
    (void)ignored;
}

ChildProcess::ChildProcess(std::function<int(int reportFd)> body) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    // If fork fails, pid_ stays negative, and the destructor then skips kill and wait.
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // _exit skips the parent's atexit handlers and inherited stdio buffers.
        _exit(body(fds[1]));
    }
    // Without this close, readLine would never see end of file after the child exits.
    close(fds[1]);
    reportFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (reportFd_ >= 0) {
        close(reportFd_);
    }
}

std::string ChildProcess::readLine(int timeoutMs) {
    std::string line;
    char c;
    while (true) {
        pollfd request{reportFd_, POLLIN, 0};
        // The timeout applies to each byte, so a slow line can take longer in all.
        if (poll(&request, 1, timeoutMs) <= 0 || read(reportFd_, &c, 1) != 1 || c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

void ChildProcess::kill(int signal) {
    ::kill(pid_, signal);
}

int ChildProcess::wait() {
    int status = 0;
    if (!reaped_ && pid_ > 0) {
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    return status;
}

ChildProcess startServerProcess(const std::string& name, PokeHandler handler,
                                std::function<void()> beforeServing) {
    return ChildProcess([name, handler, beforeServing](int reportFd) {
        if (beforeServing) {
            beforeServing();
        }
        // Set in the child after fork, so the parent's copy is untouched.
        childHandler = handler ? handler : invertAll;
        return serve(name, reportFd);
    });
}

}  // namespace qiro::testing
