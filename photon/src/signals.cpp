// SPDX-License-Identifier: Apache-2.0
// PtAppAddSignalProc: a signal is caught by a handler that only writes its number to a pipe; a
// watcher thread reads the pipe and posts an event, so that the procedure runs on the main loop
// between two callbacks, where it may use every operation of the run time.
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "photon/Pt.h"

namespace photon {
namespace {

struct SignalProc {
    sigset_t signals;
    PtSignalProc_t function;
    void* data;
};

// Touched on the main loop's thread only.
std::vector<SignalProc>& signalProcs() {
    static std::vector<SignalProc> procs;
    return procs;
}

int signalPipe[2] = {-1, -1};
Uint32 signalEventType = static_cast<Uint32>(-1);

void onSignal(int signo) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signo);
    // A full pipe drops the signal: the ones already in it will end the program anyway.
    [[maybe_unused]] ssize_t written = write(signalPipe[1], &number, 1);
    errno = saved;
}

void postSignals() {
    for (;;) {
        unsigned char number = 0;
        ssize_t got = read(signalPipe[0], &number, 1);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            return;
        }
        SDL_Event event{};
        event.type = signalEventType;
        event.user.code = number;
        SDL_PushEvent(&event);
    }
}

// Makes the pipe, the event type and the watcher thread once. False when one cannot be had.
bool startWatcher() {
    if (signalPipe[0] != -1) {
        return true;
    }
    Uint32 type = SDL_RegisterEvents(1);
    if (type == static_cast<Uint32>(-1)) {
        return false;
    }
    if (pipe2(signalPipe, O_CLOEXEC) == -1) {
        return false;
    }
    signalEventType = type;
    std::thread(postSignals).detach();
    return true;
}

}  // namespace

bool deliverSignalEvent(const SDL_Event& event) {
    if (signalPipe[0] == -1 || event.type != signalEventType) {
        return false;
    }
    // Copied: a procedure may add another.
    std::vector<SignalProc> procs = signalProcs();
    for (const SignalProc& proc : procs) {
        if (sigismember(&proc.signals, event.user.code) == 1) {
            proc.function(event.user.code, proc.data);
        }
    }
    return true;
}

void forgetSignalProcs() {
    for (const SignalProc& proc : signalProcs()) {
        for (int signo = 1; signo < NSIG; ++signo) {
            if (sigismember(&proc.signals, signo) == 1) {
                std::signal(signo, SIG_DFL);
            }
        }
    }
    signalProcs().clear();
}

}  // namespace photon

int PtAppAddSignalProc(PtAppContext_t, const sigset_t* signals, PtSignalProc_t function,
                       void* data) {
    using namespace photon;
    if (signals == nullptr || function == nullptr || !startWatcher()) {
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(signals, signo) == 1 && sigaction(signo, &action, nullptr) == -1) {
            return -1;
        }
    }
    signalProcs().push_back({*signals, function, data});
    return 0;
}
