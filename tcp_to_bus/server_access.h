// SPDX-License-Identifier: Apache-2.0
// Who may call through dtcpqiro: the peers it serves (allow-list), the sids they may call
// (exports) and whether they must come over TLS with a certificate. Set once at start-up, before
// the first connection, and only read afterwards.
#pragma once

#include <memory>
#include <vector>

#include "tcp_to_bus/export_list.h"
#include "tcp_to_bus/listeners.h"
#include "tcp_to_bus/peer_allow_list.h"
#include "gateway/tls_context.h"

namespace qiro {

struct ServerAccess {
    PeerAllowList allow;
    ExportList exports;
    // Null for plain frames.
    std::unique_ptr<TlsContext> tls;
};

void setServerAccess(ServerAccess access);
const ServerAccess& serverAccess();

// True when one of the listeners is bound beyond the loopback interface (to a wildcard or another
// interface's address).
bool listensBeyondLoopback(const std::vector<Listener>& listeners);

}  // namespace qiro
