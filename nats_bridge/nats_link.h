// SPDX-License-Identifier: Apache-2.0
// The bridge's connection to the NATS cluster. The client library keeps it: it reconnects after
// a loss, and fails over to the other servers given or announced by the cluster, while
// subscriptions and requests carry on over the new connection.
#pragma once

#include <nats/nats.h>

#include <string>

#include "nats_bridge/bridge_settings.h"

namespace qiro::nats {

class NatsLink {
  public:
    NatsLink() = default;
    ~NatsLink();
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    enum class Result { Connected, Unusable, Unreachable };
    // Connects to the first of the settings' servers that answers, with their TLS files and
    // credentials. Unusable when a server address or a file cannot be used, Unreachable when
    // no server could be reached; `error` then names the file or the servers and the reason.
    Result connect(const BridgeSettings& settings, std::string& error);

    natsConnection* connection() const { return connection_; }
    // The largest payload (headers included) the connected server takes.
    int64_t maxPayload() const;

  private:
    natsOptions* options_ = nullptr;
    natsConnection* connection_ = nullptr;
};

// "what: the library's text for `status`", with the library's last error detail when it has one.
std::string natsError(const char* what, natsStatus status);

}  // namespace qiro::nats
