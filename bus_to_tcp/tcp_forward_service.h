// SPDX-License-Identifier: Apache-2.0
// The service that dqirotcp offers on its local bus: it forwards every request it gets to the
// dtcpqiro of a remote host, addressed there to the remote sid, and answers with the status and
// the reply that come back.
//
// It owns one TCP connection, opened by the first request, kept between requests, closed after
// any failure of an exchange and after a reply with NoService or BusError, and opened again by
// the next request. Before a request is sent, a connection that the far side has closed is
// noticed and replaced. A request that may have been delivered is never sent again. It serves
// one request at a time and blocks its thread for the whole exchange: offered on a bus by itself,
// that is the thread of the message loop; dqirotcp instead runs several of them, each on a lane
// of a ConcurrentForwardService. Every wait of an exchange is bounded (see ForwardLimits), so a
// silent peer cannot hold it for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bus/message_header.h"
#include "bus/service.h"
#include "gateway/gateway_log.h"
#include "gateway/socket_system.h"
#include "gateway/tls_context.h"
#include "gateway/tls_stream.h"

namespace qiro {

struct ForwardLimits {
    // A connection attempt gives up after this long (NoService).
    int connectMs = 5000;
    // The whole reply must be in within this long of the request's end, and sending the request
    // may stall no longer; above the remote bus call's own 30 s default, so a slow service is
    // still heard. A time-out gives Timeout and closes the connection, so a late reply is never
    // taken for the next request's.
    int replyMs = 35000;
};

class TcpForwardService : public Service {
  public:
    // Copies `host`; nothing is resolved or connected yet.
    TcpForwardService(uint32_t sid, uint32_t type, const char* host, uint32_t remoteSid,
                      ForwardLimits limits = {});
    // Closes the connection and frees the host copy; the Service part then leaves its instance.
    ~TcpForwardService() override;

    // Sends the request to the remote gateway and returns its status; on Ok the reply is in
    // `reply` and its length in `*replyLength`. The request goes out whole before any reply byte
    // is written, so `data` and `reply` may be the same memory. Every request carries this
    // service's own type in its type field. Code 0 is forwarded like any other.
    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override;
    uint32_t getType() override;

    // Makes every later connection a TLS session of `context` (which must outlive the service),
    // whose server certificate must carry `name`, or the host's name or address when `name` is
    // empty. A server that fails the check counts as one that cannot be reached.
    void useTls(const TlsContext& context, std::string name);

    // Drops any connection and makes a new one to the first address of the host that answers,
    // trying them in order within the connect time limit; true when connected. The host text is
    // a name, an IPv4 or IPv6 address (brackets allowed), with ":PORT" if it names a port.
    bool reconnect();
    bool connected() const { return socket != INVALID_SOCKET; }
    // Where requests go, as HOST:PORT with the gateway port filled in when the host text names
    // none ("hostB:3001", "[::1]:4001"); the host text itself when it cannot be split.
    std::string destination() const;

    // The service's copy of the host name; null when no memory could be had for it.
    char* host;
    // The connection to the remote gateway; INVALID_SOCKET while there is none (descriptor 0 is
    // a valid socket here, unlike on Windows).
    SOCKET socket = INVALID_SOCKET;
    uint32_t type;
    uint32_t remoteSid;
    // The record in which each request header is built and the reply header then read.
    MessageHeader header{};

  private:
    // Opens the connection to one address within `waitMs`; false with errno set.
    bool connectTo(const sockaddr* address, socklen_t length, int waitMs);
    // True unless the remote side has closed the connection (or sent something unasked).
    bool connectionStillOpen();
    // The TLS session on the socket just connected to `where`, within `waitMs`, its certificate
    // checked for --tls-name or else `hostName`; false (logged) when the handshake fails.
    bool startTls(const std::string& where, const std::string& hostName, int waitMs);
    // A request frame out and a reply frame in, inside the TLS session or plain, as sendFrame
    // and recvReply.
    size_t sendRequest(const uint8_t* data, uint32_t length);
    size_t receiveReply(uint8_t* reply, uint32_t room);
    void closeConnection();
    // Logs a failure to resolve or connect, unless it is the same as the one before.
    void logFailure(LogPriority priority, const char* format, ...) QIRO_LOG_FORMAT(3, 4);
    // Logs the failed exchange with `reason`, closes the connection and gives `status`.
    CallStatus fail(CallStatus status, const std::string& reason);
    // `what` failed, with the reason the TLS session or errno gives.
    std::string transferFailure(const char* what) const;
    // The status for a reply that did not arrive whole: Timeout when the wait ran out,
    // NoService when the connection broke.
    CallStatus failShortReply(size_t received);

    ForwardLimits limits_;
    std::string lastFailure_;
    // The address of the connection and the code of the request under way, for the log.
    std::string peer_;
    uint32_t requestCode_ = 0;
    const TlsContext* tlsContext_ = nullptr;
    // The name the server's certificate must carry: --tls-name, or the host without its port.
    std::string tlsName_;
    // The session on `socket` when TLS is used and connected.
    std::unique_ptr<TlsStream> tls_;
};

}  // namespace qiro
