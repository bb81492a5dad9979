// SPDX-License-Identifier: Apache-2.0
// The C run time's signals: SIGINT and SIGBREAK come from the console on a thread of its own.
#include "platform/signal_handler.h"

#include <cerrno>
#include <csignal>

namespace qiro::platform {

bool catchSignal(int signalNumber, SignalHandler handler) {
    return std::signal(signalNumber, handler != nullptr ? handler : SIG_DFL) != SIG_ERR ||
           (errno = EINVAL, false);
}

}  // namespace qiro::platform
