// SPDX-License-Identifier: Apache-2.0
// Catching a signal, for the programs' clean stop.
#pragma once

namespace qiro::platform {

using SignalHandler = void (*)(int signalNumber);

// Runs `handler` (null: the default action again) when the process gets `signalNumber`. An
// interrupted system call is restarted afterwards rather than failing. On Windows the handler may
// run on a thread of its own (the console's Ctrl+C and Ctrl+Break). False with errno set when the
// signal cannot be caught.
bool catchSignal(int signalNumber, SignalHandler handler);

}  // namespace qiro::platform
