// SPDX-License-Identifier: Apache-2.0
// The wake-up of a loop that waits on sockets when a stop is requested: a socket (a pipe on POSIX
// systems) that becomes readable once wakeStop has run.
#pragma once

#include "gateway/socket_system.h"

namespace qiro {

// Makes the wake-up; false when the system cannot. Call once, before wakeStop can run.
bool openStopWake();

// What to wait on, for POLLIN, with pollSockets; INVALID_SOCKET before openStopWake.
SOCKET stopWakeSocket();

// Makes stopWakeSocket readable. Safe in a signal handler and on any thread; errno is kept.
void wakeStop();

}  // namespace qiro
