// SPDX-License-Identifier: Apache-2.0
#include "platform/signal_handler.h"

#include <signal.h>

namespace qiro::platform {

// A null handler restores the default action. SA_RESTART resumes interrupted system calls, and the
// empty mask blocks no extra signals during the handler.
bool catchSignal(int signalNumber, SignalHandler handler) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler != nullptr ? handler : SIG_DFL;
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

}  // namespace qiro::platform
