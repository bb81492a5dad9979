// SPDX-License-Identifier: Apache-2.0
#include "platform/server_limits.h"

#include <atomic>

namespace qiro::platform {

namespace {

// Each limit is its own atomic, seeded from the defaults of ServerLimits, so readers on any thread
// take no lock.
std::atomic<size_t> maxConnections{ServerLimits{}.maxConnections};
std::atomic<int> handshakeMs{ServerLimits{}.handshakeMs};
std::atomic<int> acceptPauseMs{ServerLimits{}.acceptPauseMs};

}  // namespace

ServerLimits serverLimits() {
    return {maxConnections.load(), handshakeMs.load(), acceptPauseMs.load()};
}

// The three fields are stored one by one, not as one unit.
void setServerLimits(const ServerLimits& limits) {
    maxConnections.store(limits.maxConnections);
    handshakeMs.store(limits.handshakeMs);
    acceptPauseMs.store(limits.acceptPauseMs);
}

}  // namespace qiro::platform
