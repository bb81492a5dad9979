// SPDX-License-Identifier: Apache-2.0
// One TLS connection over a connected stream socket, with every wait bounded: the handshake as a
// whole, and reads and writes as the transfer loops bound theirs (TransferLimits). The socket is
// switched to non-blocking mode and waited for with poll, so a peer that stops mid-record cannot
// hold the thread longer than the limits allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bus/message_header.h"
#include "gateway/socket_system.h"
#include "gateway/tls_context.h"
#include "gateway/transfer.h"

// OpenSSL's connection, known here by name only: the Windows build has no OpenSSL.
typedef struct ssl_st SSL;

namespace qiro {

class TlsStream {
  public:
    // Prepares the connection on `socket`, which stays the caller's to close after this is
    // destroyed. Null, with `error` set, when OpenSSL cannot have the memory.
    static std::unique_ptr<TlsStream> create(const TlsContext& context, SOCKET socket,
                                             std::string& error);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Client side, before the handshake: the name (host name, or IPv4 or IPv6 address, with or
    // without brackets) that the server's certificate must carry. False when it cannot be set.
    bool expectServerName(const std::string& name);

    // Runs the handshake within `waitMs` milliseconds in all. On the server it refuses a client
    // without a certificate signed by the authority; on the client it refuses a server whose
    // certificate is not signed by it or does not carry the expected name. False, with
    // failure() saying why, when the handshake does not complete.
    bool handshake(int waitMs);

    // As recvAtLeast and recvAll: the application bytes received; fewer than asked is a failure
    // (errno 0: the peer closed; ETIMEDOUT: a limit passed; otherwise the connection or a record
    // was bad).
    uint32_t readAtLeast(void* buffer, uint32_t least, uint32_t most, TransferLimits limits = {});
    uint32_t readAll(void* buffer, uint32_t count, TransferLimits limits = {});

    // True when bytes that arrived are waiting inside the session, so the socket may show
    // nothing to read although there is.
    bool pending() const;

    // As sendFrame: a small frame goes out as one record in one system call. Returns the bytes
    // sent, header included.
    size_t writeFrame(const MessageHeader& header, const uint8_t* body, uint32_t length,
                      TransferLimits limits = {});

    // Tells the peer the connection ends (close_notify), without waiting for it to answer.
    void close();

    // Why the last handshake, read or write failed.
    const std::string& failure() const { return failure_; }

  private:
    TlsStream(SSL* ssl, SOCKET socket) : ssl_(ssl), socket_(socket) {}

    // Repeats `step` (an OpenSSL call with its 1-for-done convention) while OpenSSL waits for the
    // socket, and waits for it with poll for up to `waitMs()` milliseconds each time. True when
    // the step is done; otherwise errno is ETIMEDOUT for a wait that ran out.
    template <typename WaitMs, typename Step>
    bool drive(WaitMs waitMs, Step step);
    bool peerClosed(int error) const;
    std::string describeFailure(int error) const;
    size_t write(const uint8_t* bytes, size_t count, size_t alreadySent, TransferLimits limits);

    SSL* ssl_;
    SOCKET socket_;
    std::string failure_;
};

}  // namespace qiro
