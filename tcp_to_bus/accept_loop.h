// SPDX-License-Identifier: Apache-2.0
// The listener loop of dtcpqiro.
#pragma once

#include <vector>

#include "tcp_to_bus/connection_registry.h"
#include "tcp_to_bus/listeners.h"

namespace qiro {

// Makes what requestStop needs; call before the stop signals are handled. False when it cannot.
bool prepareStop();

// Accepts on every listener until a stop is requested or every listener has failed; each
// accepted connection is admitted by `registry`, gets TCP_NODELAY and keepalive and a thread of
// its own. Failures that concern one connection attempt only (the peer gave up before it was
// accepted) or that pass (out of descriptors or memory for a moment) do not stop it. Returns
// false when it ended because the listeners failed.
bool acceptLoop(const std::vector<Listener>& listeners, ConnectionRegistry& registry);

// Ends acceptLoop; async-signal-safe, for a signal handler.
void requestStop();
bool stopRequested();

}  // namespace qiro
