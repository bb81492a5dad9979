// SPDX-License-Identifier: Apache-2.0
// The settings of dtcpqiro and the options that set them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/gateway_options.h"
#include "gateway/tls_context.h"
#include "tcp_to_bus/connection_buffer.h"
#include "tcp_to_bus/export_list.h"
#include "tcp_to_bus/peer_allow_list.h"

namespace qiro {

struct ServerSettings {
    // Where to listen, each ADDR, ADDR:PORT, [ADDR6] or [ADDR6]:PORT; empty means every local
    // address, IPv6 and IPv4, on the gateway port.
    std::vector<std::string> listen;
    // Connections served at once, in all and from one peer address.
    uint32_t maxConnections = 1024;
    uint32_t maxPerPeer = 256;
    // Bus instances at once, each with its conversations to the services it calls.
    uint32_t maxBusInstances = 64;
    // How long a connection may wait between frames; 0 for ever.
    int idleTimeoutMs = 300000;
    // How long one request frame may take from its first byte to its last, however steadily its
    // bytes come.
    int frameTimeoutMs = 60000;
    // How long one reply may take to go out whole.
    int sendTimeoutMs = 60000;
    // How long a stop waits for calls in flight to finish and be answered.
    int drainTimeoutMs = 10000;
    // The largest request body or reply room one frame may ask for.
    uint32_t maxRequest = kMaxBufferSize;
    // The request bodies and reply room all connections may hold at once; 0 for no bound.
    uint32_t memoryBudget = 256u << 20;
    bool quiet = false;
    // The peers served (none given: every peer) and the sids they may call (none: every sid).
    PeerAllowList allow;
    ExportList exports;
    // With all three files, the listener speaks TLS only and wants a client certificate.
    TlsFiles tls;
};

// The option table of dtcpqiro over `settings`.
std::vector<Option> serverOptions(ServerSettings& settings);

extern const ProgramText kServerText;

}  // namespace qiro
