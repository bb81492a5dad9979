// SPDX-License-Identifier: Apache-2.0
// The importing half of qiro-nats: a service on the local bus for each imported sid, which
// forwards every call it gets to the cluster as a NATS request on "<prefix>.<sid>" and answers
// with what comes back.
//
// No responder for the subject gives NoService at once, no reply within the time limit gives
// Timeout, and a reply that does not answer this very call (no usable status, another call's
// token, more data than the caller's room) gives BusError. A request that does not fit the
// server's largest payload gives BadRequest without being sent.
//
// The caller's type is checked on the local bus against the type the service last reported:
// at first the type given by --type, and after a WrongType from the cluster the service's type
// that came with it, so that a caller who retries with that type is served.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "bus/service.h"
#include "nats_bridge/bridge_settings.h"

namespace qiro::nats {

class ImportedService : public Service {
  public:
    ImportedService(uint32_t sid, natsConnection* connection, const BridgeSettings& settings,
                    int64_t maxPayload);

    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override;
    uint32_t getType() override { return type_; }

  private:
    natsConnection* const connection_;
    const std::string subject_;
    const int timeoutMs_;
    // The largest request that fits a NATS message beside its headers.
    const int64_t requestCeiling_;
    uint32_t type_;
};

// A token that no other call of this process, nor of another bridge, carries.
std::string newCallToken();

}  // namespace qiro::nats
