// SPDX-License-Identifier: Apache-2.0
// dtcpqiro under systemd: the listening sockets that socket activation hands over
// (dtcpqiro.socket), and the readiness and stopping reports of a Type=notify service. Started
// any other way, the process finds no sockets handed over and nobody to report to.
#pragma once

#include <string>
#include <vector>

#include "tcp_to_bus/listeners.h"

namespace qiro {

// Adds the sockets that systemd passed to `listeners`, made non-blocking as openListeners makes
// its own, and forgets the passing so that no child inherits it. True when none were passed.
// False, with `error` set and every passed descriptor closed, when one of them is not a
// listening stream socket.
bool takeActivatedListeners(std::vector<Listener>& listeners, std::string& error);

// Tells the service manager that the listeners are up and connections are served.
void notifyReady(const std::vector<Listener>& listeners);

// Tells the service manager that the gateway is draining its calls before it ends.
void notifyStopping();

}  // namespace qiro
