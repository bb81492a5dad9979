// SPDX-License-Identifier: Apache-2.0
// Stop requests on Windows: the console's control events.
#include <windows.h>

#include "gateway/stop_signals.h"

namespace qiro {
namespace {

void (*stopHandler)(int) = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (stopHandler == nullptr)
        return FALSE;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            stopHandler(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stopHandler(SIGTERM);
            // Returning would end the process at once: wait for the drain and the program's own
            // exit, which ends this thread too.
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void onStopSignals(void (*handler)(int), bool) {
    stopHandler = handler;
    // A process started in a console process group of its own, or by a parent that ignored
    // Ctrl+C, inherits the ignoring of Ctrl+C: the gateway wants it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Console events arrive on a thread of their own, never on the program's threads.
StopSignalsBlocked::StopSignalsBlocked() = default;
StopSignalsBlocked::~StopSignalsBlocked() = default;

}  // namespace qiro
