// SPDX-License-Identifier: Apache-2.0
// The settings of dqirotcp and the options that set them.
#pragma once

#include <vector>

#include "bus_to_tcp/tcp_forward_service.h"
#include "gateway/gateway_options.h"
#include "gateway/tls_context.h"

namespace qiro {

constexpr uint32_t kDefaultMaxCalls = 8;
constexpr uint32_t kMostMaxCalls = 256;

struct ClientSettings {
    ForwardLimits limits;
    // Forwarded calls under way at once, each on a connection of its own.
    uint32_t maxCalls = kDefaultMaxCalls;
    bool quiet = false;
    // With all three files, the connection to the remote gateway is TLS, its certificate
    // checked against `tlsName`, or the host name when that is empty.
    TlsFiles tls;
    std::string tlsName;
};

// The option table of dqirotcp over `settings`.
std::vector<Option> clientOptions(ClientSettings& settings);

extern const ProgramText kClientText;

}  // namespace qiro
