// SPDX-License-Identifier: Apache-2.0
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace qiro::testing {
namespace {

// Port 0 leaves the choice of port to bind; both the port and the address are put in network byte
// order.
sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The text is tried as IPv6 first and then as IPv4, so a host name such as "localhost" gives -1
// without any system call. Otherwise it returns a connected, blocking socket that the caller must
// close, or -1 when the connect fails.
int connectTo(const char* host, uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET6, host, &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        length = sizeof *six;
    } else if (inet_pton(AF_INET, host, &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        length = sizeof *four;
    } else {
        return -1;
    }
    // SOCK_CLOEXEC keeps the descriptor out of any program this process execs, such as the
    // gateways the tests start.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Receives `count` bytes through `receiveSome` (a recv-like call), until all are there or it
// gives 0 or less.
template <typename ReceiveSome>
bool receiveWhole(void* buffer, size_t count, ReceiveSome receiveSome) {
    // A short read is not a failure: the loop asks again for the rest. Only 0 (the peer closed) or
    // a negative result (an error or the socket's receive time-out) stops it, and then the bytes
    // already stored stay in the buffer while the result is false.
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t received = 0;
    while (received < count) {
        const ssize_t n = receiveSome(bytes + received, count - received);
        if (n <= 0)
            return false;
        received += size_t(n);
    }
    return true;
}

}  // namespace

bool receiveExactly(int fd, void* buffer, size_t count) {
    return receiveWhole(buffer, count,
                        [fd](uint8_t* part, size_t size) { return recv(fd, part, size, 0); });
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back before the socket is
// closed. The port is free only at that instant, so another socket may take it before the caller
// binds it.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

namespace {

// A TCP socket bound to 127.0.0.1:`port` that shares the port with the test's other sockets
// bound to it (SO_REUSEPORT, which only sockets of this user that set it too may share); -1 when
// the port cannot be had.
int boundSharing(uint16_t port) {
    // Sharing works only when every socket on the port sets SO_REUSEPORT, and it has to be set
    // before bind. That is why both ReservedPort and listenOn go through here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    sockaddr_in address = loopbackAddress(port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

// The port is asked for as 0 and read back from the bound socket. Construction throws rather than
// leaving an object that holds no port.
ReservedPort::ReservedPort() : socket_(boundSharing(0)) {
    if (socket_ < 0)
        throw std::runtime_error(std::string("no port can be reserved: ") + std::strerror(errno));
    port_ = portOf(socket_);
}

ReservedPort::~ReservedPort() {
    ::close(socket_);
}

// A failed bind has already returned -1 from boundSharing. Only a failed listen needs the socket
// closed here.
int listenOn(uint16_t port, int backlog) {
    const int fd = boundSharing(port);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connect followed at once by a close is the probe, retried every 20 ms. A refused connect, as
// on a ReservedPort with no listener yet, just waits for the next try. For example, a waitMs of
// 20000 allows about 1000 tries.
bool waitUntilListening(uint16_t port, int waitMs, const char* address) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectTo(address, port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

MessageHeader requestHeader(uint32_t sid, uint32_t type, uint32_t code, uint32_t length,
                            uint32_t capacity) {
    return {kRequestMagic, sid, type, code, length, capacity};
}

// The header is copied byte for byte as it lies in memory, so its fields go out in the host's byte
// order. The body follows it directly, with no padding between them.
std::vector<uint8_t> frameBytes(const MessageHeader& header, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes(sizeof header + body.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!body.empty())
        std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
    return bytes;
}

RawClient::RawClient(uint16_t port, int receiveTimeoutMs)
    : RawClient("127.0.0.1", port, receiveTimeoutMs) {}

RawClient::RawClient(const char* address, uint16_t port, int receiveTimeoutMs)
    : socket_(connectTo(address, port)) {
    // When the connect fails, socket_ stays -1 and connected() reports false. None of the options
    // are set.
    if (socket_ < 0)
        return;
    const int on = 1;
    // With Nagle's delay turned off, small writes such as a lone header go out at once instead of
    // waiting to be merged with later bytes.
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The milliseconds are split into seconds and microseconds. For example, 40000 gives {40, 0}
    // and 1500 gives {1, 500000}.
    timeval timeout{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::~RawClient() {
    close();
}

// Setting socket_ to -1 makes a second call do nothing. The destructor calls close(), and there it
// runs as RawClient's own version even for a subclass.
void RawClient::close() {
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

ssize_t RawClient::sendSome(const uint8_t* bytes, size_t count) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the test process.
    return ::send(socket_, bytes, count, MSG_NOSIGNAL);
}

ssize_t RawClient::receiveSome(uint8_t* buffer, size_t count) {
    return recv(socket_, buffer, count, 0);
}

bool RawClient::receiveExactly(void* buffer, size_t count) {
    return receiveWhole(buffer, count,
                        [this](uint8_t* part, size_t size) { return receiveSome(part, size); });
}

bool RawClient::send(const void* bytes, size_t count) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    size_t sent = 0;
    while (sent < count) {
        const ssize_t n = sendSome(data + sent, count - sent);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool RawClient::sendRequest(const MessageHeader& header, const std::vector<uint8_t>& body) {
    return send(frameBytes(header, body));
}

// The fixed-size header is read first, and then exactly capacityOrLength body bytes. When that is
// 0 the body stays empty and the second read succeeds at once, because the loop never runs.
std::optional<Reply> RawClient::readReply() {
    Reply reply{};
    if (!receiveExactly(&reply.header, sizeof reply.header))
        return std::nullopt;
    reply.body.resize(reply.header.capacityOrLength);
    if (!receiveExactly(reply.body.data(), reply.body.size()))
        return std::nullopt;
    return reply;
}

// The byte is consumed if one arrives. A result of 0 is an orderly close and ECONNRESET an
// abortive one. Data or a time-out (EAGAIN) gives false.
bool RawClient::closedByPeer() {
    uint8_t byte;
    const ssize_t n = receiveSome(&byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace qiro::testing
