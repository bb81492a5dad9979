// SPDX-License-Identifier: Apache-2.0
// Starting the gateway programs for a test: on a port of the test's own and with the bus of the
// test process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qiro::testing {

// The environment that puts a program on `port` and on the test's bus, with its standard error
// taken for the journal (so its lines carry their priorities).
ChildProcess::Environment gatewayEnvironment(uint16_t port);

// Starts dtcpqiro and waits until it accepts connections on 127.0.0.1; null when it never does,
// after its standard error and exit status have been shown. Unless `arguments` name a --listen
// of their own, it listens on every address on a port the system picks. The port of its first
// listener, as its log reports it, is stored in `port`: no port is picked as free and bound
// later, when it may be taken meanwhile. `port` is the gateway port of its environment, to which
// `extraEnvironment` is added.
std::unique_ptr<ChildProcess> startServer(uint16_t& port,
                                          const std::vector<std::string>& arguments = {},
                                          const ChildProcess::Environment& extraEnvironment = {});

// The port of the first "listening on" line of a dtcpqiro log, or 0 when there is none yet.
uint16_t listeningPort(const std::string& log);

// The peak resident memory of a process, from /proc; -1 when it cannot be read.
long peakMemoryKiB(pid_t pid);

}  // namespace qiro::testing
