#include "bus_to_tcp/tcp_forward_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tcp_to_bus/gateway_log.h"
#include "tcp_to_bus/gateway_socket.h"
#include "tcp_to_bus/transfer.h"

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

CallStatus TcpForwardService::fail(CallStatus status) {
    closeConnection();
    return status;
}

CallStatus TcpForwardService::failShortReply() {
    return fail(errno == ETIMEDOUT ? CallStatus::Timeout : CallStatus::NoService);
}

bool TcpForwardService::reconnect() {
    closeConnection();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(gatewayPort());
    if (host == nullptr || !resolveHost(host, &address.sin_addr))
        return false;
    const SOCKET fresh = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fresh == INVALID_SOCKET)
        return false;
    socket = fresh;
    setNoDelay(socket);
    setTransferTimeouts(socket, limits_.replyMs);
    if (connectWithin(socket, address, limits_.connectMs) == SOCKET_ERROR ||
        (tlsContext_ != nullptr && !startTls())) {
        closeConnection();
        return false;
    }
    return true;
}

bool TcpForwardService::startTls() {
    const std::string& name = tlsName_.empty() ? std::string(host) : tlsName_;
    std::string error;
    tls_ = TlsStream::create(*tlsContext_, socket, error);
    if (tls_ == nullptr) {
        logLine(LogPriority::Error, "TLS with %s: %s", host, error.c_str());
        return false;
    }
    if (!tls_->expectServerName(name)) {
        logLine(LogPriority::Error, "TLS with %s: cannot check for the name %s", host,
                name.c_str());
        return false;
    }
    if (!tls_->handshake(limits_.connectMs)) {
        logLine(LogPriority::Warning, "TLS with %s (certificate name %s) failed: %s", host,
                name.c_str(), tls_->failure().c_str());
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
    if (tls_ == nullptr)
        return recvReply(socket, header, reply, room);
    const TransferLimits limits{limits_.replyMs, limits_.replyMs};
    const uint32_t received = tls_->readAll(&header, kHeaderSize, limits);
    if (received < kHeaderSize)
        return received;
    const uint32_t length = replyBodyLength(header, room);
    return received + size_t(tls_->readAll(reply, length, limits));
}

CallStatus TcpForwardService::handleRequest(uint32_t code, uint8_t* data, uint32_t length,
                                            uint8_t* reply, uint32_t* replyLength) {
    if (socket == INVALID_SOCKET && !reconnect())
        return CallStatus::NoService;
    const uint32_t capacity = *replyLength;
    header = {kRequestMagic, remoteSid, type, code, length, capacity};
    const size_t sent = sendRequest(data, length);
    if (sent < kHeaderSize)
        return fail(CallStatus::NoService);
    if (sent < kHeaderSize + size_t(length))
        return fail(CallStatus::ReplyTooLong);

    // The reply body goes straight into the caller's reply area, which is ours to fill.
    const size_t received = receiveReply(reply, capacity);
    if (received < kHeaderSize)
        return failShortReply();
    if (header.magic != kReplyMagic)
        return fail(CallStatus::NoService);
    const auto status = CallStatus(header.lengthOrStatus);
    if (status == CallStatus::NoService)
        return fail(status);
    if (status != CallStatus::Ok)
        return status;
    if (header.capacityOrLength > capacity)
        return fail(CallStatus::ReplyTooLong);
    if (received < kHeaderSize + size_t(header.capacityOrLength))
        return failShortReply();
    *replyLength = header.capacityOrLength;
    return CallStatus::Ok;
}

}  // namespace qiro
