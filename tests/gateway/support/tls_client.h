// SPDX-License-Identifier: Apache-2.0
// A client that speaks frames inside a TLS session, made with OpenSSL directly rather than with
// the gateways' own TLS code, so that it can also play a client the gateways must refuse.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "support/loopback.h"
#include "gateway/tls_context.h"

namespace qiro::testing {

class TlsClient final : public RawClient {
  public:
    // Connects and runs the handshake. `files`: the authority the server's certificate must be
    // signed by, and the client's certificate and key (left empty: none is offered). `name`: what
    // the server's certificate must carry.
    TlsClient(uint16_t port, const TlsFiles& files, const std::string& name = "localhost",
              int receiveTimeoutMs = 20000);
    ~TlsClient() override;

    // True when the handshake completed as the client sees it. In TLS 1.3 a server that refuses
    // the client's certificate says so only at the client's next read.
    bool handshakeDone() const { return handshakeDone_; }
    void close() override;

  protected:
    ssize_t sendSome(const uint8_t* bytes, size_t count) override;
    ssize_t receiveSome(uint8_t* buffer, size_t count) override;

  private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool handshakeDone_ = false;
};

}  // namespace qiro::testing
