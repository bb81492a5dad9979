// SPDX-License-Identifier: Apache-2.0
// Stop signals on POSIX systems.
#include "gateway/stop_signals.h"

#include <pthread.h>

namespace qiro {

void onStopSignals(void (*handler)(int), bool restartInterruptedCalls) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = restartInterruptedCalls ? SA_RESTART : 0;
    // The empty mask blocks no further signal while the handler runs; without SA_NODEFER, the
    // signal being handled stays blocked.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

StopSignalsBlocked::StopSignalsBlocked() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This changes only the calling thread's mask, and threads it creates later inherit it; the
    // old mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qiro
