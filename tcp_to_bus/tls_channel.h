// The frames of one accepted connection inside its TLS session: the same frames as on a plain
// connection, with the same limits on waiting.
#pragma once

#include "tcp_to_bus/exchange.h"
#include "tcp_to_bus/socket_channel.h"
#include "tcp_to_bus/tls_stream.h"

namespace qiro {

class TlsChannel final : public FrameChannel {
  public:
    explicit TlsChannel(TlsStream& stream, int stallMs = kFrameStallMs)
        : stream_(stream), stallMs_(stallMs) {}

    bool receiveHeader(MessageHeader& header) override;
    bool receiveBody(uint8_t* body, uint32_t length) override;
    bool sendReply(const MessageHeader& header, const uint8_t* body, uint32_t length) override;

  private:
    TlsStream& stream_;
    int stallMs_;
};

}  // namespace qiro
