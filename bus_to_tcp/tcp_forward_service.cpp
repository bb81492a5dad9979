// SPDX-License-Identifier: Apache-2.0
#include "bus_to_tcp/tcp_forward_service.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/gateway_log.h"
#include "gateway/gateway_socket.h"
#include "gateway/transfer.h"

namespace qiro {

TcpForwardService::TcpForwardService(uint32_t sid, uint32_t type, const char* host,
                                     uint32_t remoteSid, ForwardLimits limits)
    : Service(sid), host(strdup(host)), type(type), remoteSid(remoteSid), limits_(limits) {}

TcpForwardService::~TcpForwardService() {
    closeConnection();
    free(host);
}

uint32_t TcpForwardService::getType() {
    return type;
}

void TcpForwardService::useTls(const TlsContext& context, std::string name) {
    tlsContext_ = &context;
    tlsName_ = std::move(name);
}

void TcpForwardService::closeConnection() {
    if (socket == INVALID_SOCKET)
        return;
    if (tls_ != nullptr) {
        tls_->close();
        tls_.reset();
    }
    closesocket(socket);
    socket = INVALID_SOCKET;
}

CallStatus TcpForwardService::fail(CallStatus status, const std::string& reason) {
    logEvent(status == CallStatus::Timeout ? LogPriority::Warning : LogPriority::Error,
             "failed calls", peer_, "call to sid %u (code %u) at %s failed with status %u: %s",
             remoteSid, requestCode_, peer_.c_str(), unsigned(status), reason.c_str());
    closeConnection();
    return status;
}

std::string TcpForwardService::transferFailure(const char* what) const {
    std::string reason = what;
    if (tls_ != nullptr && !tls_->failure().empty())
        return reason + ": " + tls_->failure();
    if (errno == ETIMEDOUT)
        return reason + ": no answer within the reply timeout of " +
               std::to_string(limits_.replyMs) + " ms";
    return reason + ": " +
           (errno == 0 ? "the remote gateway closed the connection" : errorText(errno));
}

CallStatus TcpForwardService::failShortReply(size_t received) {
    const CallStatus status = errno == ETIMEDOUT ? CallStatus::Timeout : CallStatus::NoService;
    return fail(status, transferFailure(received == 0 ? "no reply" : "reply cut short"));
}

bool TcpForwardService::connectTo(const sockaddr* address, socklen_t length, int waitMs) {
    const SOCKET fresh = openStreamSocket(address->sa_family, false);
    if (fresh == INVALID_SOCKET)
        return false;
    socket = fresh;
    setNoDelay(socket);
    setKeepAlive(socket);
    setTransferTimeouts(socket, limits_.replyMs);
    if (connectWithin(socket, address, length, waitMs) == SOCKET_ERROR) {
        const int error = errno;
        closeConnection();
        errno = error;
        return false;
    }
    return true;
}

void TcpForwardService::logFailure(LogPriority priority, const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // Every request tries anew while the remote side is away: the same failure is logged once,
    // not once a request.
    if (lastFailure_ == line)
        return;
    lastFailure_ = line;
    logLine(priority, "%s", line);
}

std::string TcpForwardService::destination() const {
    std::string name;
    std::string port;
    if (host == nullptr || !splitHostPort(host, name, port))
        return host != nullptr ? host : "";
    if (port.empty())
        port = std::to_string(gatewayPort());
    return (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port;
}

bool TcpForwardService::reconnect() {
    closeConnection();
    std::string name;
    std::string port;
    if (host == nullptr || !splitHostPort(host, name, port)) {
        logFailure(LogPriority::Error, "%s: not a host, HOST:PORT or [IPV6]:PORT",
                   host != nullptr ? host : "(no memory for the host name)");
        return false;
    }
    if (port.empty())
        port = std::to_string(gatewayPort());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failure = getaddrinfo(name.c_str(), port.c_str(), &hints, &found); failure != 0) {
        logFailure(LogPriority::Error, "cannot resolve %s: %s", host,
                   resolverErrorText(failure).c_str());
        return false;
    }
    // Every address in the order the resolver gives, all within one connect deadline.
    const Deadline deadline = deadlineIn(limits_.connectMs);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::string where = addressText(entry->ai_addr);
        if (left.count() <= 0) {
            logFailure(LogPriority::Warning, "no time left to connect to %s", where.c_str());
            break;
        }
        if (connectTo(entry->ai_addr, entry->ai_addrlen, int(left.count()))) {
            if (tlsContext_ != nullptr &&
                !startTls(where, name, waitFor({.deadline = deadline}, 0))) {
                closeConnection();
                continue;
            }
            logLine(LogPriority::Info, "connected to %s", where.c_str());
            peer_ = where;
            lastFailure_.clear();
            break;
        }
        logFailure(LogPriority::Warning, "cannot connect to %s: %s", where.c_str(),
                   errorText(errno));
    }
    freeaddrinfo(found);
    return connected();
}

bool TcpForwardService::startTls(const std::string& where, const std::string& hostName,
                                 int waitMs) {
    const std::string& name = tlsName_.empty() ? hostName : tlsName_;
    std::string error;
    tls_ = TlsStream::create(*tlsContext_, socket, error);
    if (tls_ == nullptr) {
        logFailure(LogPriority::Error, "TLS with %s: %s", where.c_str(), error.c_str());
        return false;
    }
    if (!tls_->expectServerName(name)) {
        logFailure(LogPriority::Error, "TLS with %s: cannot check for the name %s", where.c_str(),
                   name.c_str());
        return false;
    }
    if (!tls_->handshake(waitMs)) {
        logFailure(LogPriority::Warning, "TLS with %s (certificate name %s) failed: %s",
                   where.c_str(), name.c_str(), tls_->failure().c_str());
        return false;
    }
    return true;
}

size_t TcpForwardService::sendRequest(const uint8_t* data, uint32_t length) {
    if (tls_ == nullptr)
        return sendFrame(socket, header, data, length);
    return tls_->writeFrame(header, data, length, {limits_.replyMs, limits_.replyMs});
}

size_t TcpForwardService::receiveReply(uint8_t* reply, uint32_t room) {
    // The reply timeout bounds the whole reply, so a remote that trickles its bytes cannot hold
    // the caller past it.
    const TransferLimits limits{kWaitForever, kWaitForever, deadlineIn(limits_.replyMs)};
    errno = 0;
    if (tls_ == nullptr) {
        // The socket's receive time-out is the reply timeout (0 there would mean none): the wait
        // for the reply to begin is the read itself.
        TransferLimits plain = limits;
        plain.socketBoundsFirstWait = limits_.replyMs > 0;
        return recvReply(socket, header, reply, room, plain);
    }
    // The reply is seldom there yet: waiting for it first spares a read that would find nothing.
    if (!tls_->pending() && !waitReady(socket, POLLIN, waitFor(limits, 0)))
        return 0;
    const uint32_t received = tls_->readAll(&header, kHeaderSize, limits);
    if (received < kHeaderSize)
        return received;
    return received + size_t(tls_->readAll(reply, replyBodyLength(header, room), limits));
}

bool TcpForwardService::connectionStillOpen() {
    uint8_t byte;
    const ssize_t peeked = receiveSome(socket, &byte, 1, true, true);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    // Closed, failed, or bytes nobody asked for: the stream cannot be trusted for a request.
    logLine(LogPriority::Info, "the remote gateway %s the connection; connecting again",
            peeked == 0  ? "closed"
            : peeked > 0 ? "sent unasked bytes on"
                         : "broke");
    return false;
}

CallStatus TcpForwardService::handleRequest(uint32_t code, uint8_t* data, uint32_t length,
                                            uint8_t* reply, uint32_t* replyLength) {
    // A connection the remote gateway has closed meanwhile (it restarted, or dropped us as idle)
    // is noticed before anything is sent on it, so the request goes on a fresh one, once.
    if (socket != INVALID_SOCKET && !connectionStillOpen())
        closeConnection();
    if (socket == INVALID_SOCKET && !reconnect())
        return CallStatus::NoService;
    const uint32_t capacity = *replyLength;
    requestCode_ = code;
    header = {kRequestMagic, remoteSid, type, code, length, capacity};
    const size_t sent = sendRequest(data, length);
    if (sent < kHeaderSize)
        return fail(CallStatus::NoService, transferFailure("request header not sent"));
    if (sent < kHeaderSize + size_t(length))
        return fail(CallStatus::ReplyTooLong, transferFailure("request body not sent"));

    // The reply body goes straight into the caller's reply area, which is ours to fill.
    const size_t received = receiveReply(reply, capacity);
    if (received < kHeaderSize)
        return failShortReply(received);
    if (header.magic != kReplyMagic)
        return fail(CallStatus::NoService, "the answer is not a reply frame");
    // The remote gateway answers in the very header it was sent: a reply for another sid or
    // code belongs to no request of ours, and the stream can no longer be trusted.
    if (header.sid != remoteSid || header.code != code) {
        const std::string reason = "the reply is for sid " + std::to_string(header.sid) + " code " +
                                   std::to_string(header.code);
        return fail(CallStatus::BusError, reason);
    }
    const auto status = CallStatus(header.lengthOrStatus);
    // NoService may mean a broken connection on the far side, BusError a far side that cannot
    // reach its bus: the next request gets a fresh connection, and with it a fresh attempt.
    if (status == CallStatus::NoService || status == CallStatus::BusError)
        return fail(status, "the remote gateway answered with that status");
    if (status != CallStatus::Ok)
        return status;
    if (header.capacityOrLength > capacity)
        return fail(CallStatus::ReplyTooLong,
                    "a reply of " + std::to_string(header.capacityOrLength) +
                        " bytes for a room of " + std::to_string(capacity));
    if (received < kHeaderSize + size_t(header.capacityOrLength))
        return failShortReply(received);
    *replyLength = header.capacityOrLength;
    return CallStatus::Ok;
}

}  // namespace qiro
