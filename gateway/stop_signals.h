// SPDX-License-Identifier: Apache-2.0
// The gateways stop cleanly on SIGINT and SIGTERM, and on Windows on Ctrl+C, Ctrl+Break and the
// close of their console (or the user's logoff or the system's shutdown) the same way.
#pragma once

#include <csignal>

namespace qiro {

// Runs `handler` (which must be async-signal-safe) on SIGINT and SIGTERM. With
// `restartInterruptedCalls` a system call that the signal interrupts goes on; without it, it
// fails with EINTR, so a thread blocked in it can see that a stop was requested.
// On Windows `handler` runs on the thread the system starts for a console event, with SIGINT for
// Ctrl+C and Ctrl+Break and SIGTERM for the others; nothing is interrupted, so the handler wakes
// whatever waits. After a console close, logoff or shutdown, Windows ends the process once the
// handler returns: the handler's thread then waits for the program's own exit, which the system
// allows some seconds.
void onStopSignals(void (*handler)(int), bool restartInterruptedCalls);

// Keeps SIGINT and SIGTERM away from the calling thread, and from the threads it starts, while
// it lives: they then reach the thread that waits for them.
class StopSignalsBlocked {
  public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
#ifndef _WIN32
    sigset_t previous_;
#endif
};

}  // namespace qiro
