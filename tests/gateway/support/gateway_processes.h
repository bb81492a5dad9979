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

// Starts dtcpqiro and waits until it accepts connections; null when it never does, after its
// standard error and exit status have been shown. Unless `arguments` name a --listen of their
// own, it listens on every address on a port the system picks, which it reports in its log and
// which is stored in `port`: no port is picked as free and bound later, when it may be taken
// meanwhile. With a --listen of the test's, it listens there (on `port` where the place names
// none). `port` is the gateway port of its environment either way.
std::unique_ptr<ChildProcess> startServer(uint16_t& port,
                                          const std::vector<std::string>& arguments = {});

// The port of the first "listening on" line of a dtcpqiro log, or 0 when there is none yet.
uint16_t listeningPort(const std::string& log);

}  // namespace qiro::testing
