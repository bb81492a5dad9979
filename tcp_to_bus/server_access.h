// Who may call through dtcpqiro: the peers it serves (allow-list), the sids they may call
// (exports) and whether they must come over TLS with a certificate. Set once at start-up, before
// the first connection, and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tcp_to_bus/export_list.h"
#include "tcp_to_bus/peer_allow_list.h"
#include "tcp_to_bus/tls_context.h"

namespace qiro {

// How long a client has for the whole TLS handshake.
constexpr int kTlsHandshakeMs = 10000;

struct ServerAccess {
    PeerAllowList allow;
    ExportList exports;
    // Null for plain frames.
    std::unique_ptr<TlsContext> tls;
};

void setServerAccess(ServerAccess access);
const ServerAccess& serverAccess();

// True when one of the listen addresses (as --listen takes them; none means every address)
// reaches beyond the loopback interface.
bool listensBeyondLoopback(const std::vector<std::string>& listen);

}  // namespace qiro
