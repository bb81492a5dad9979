// SPDX-License-Identifier: Apache-2.0
#include "gateway/gateway_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "gateway/gateway_options.h"

namespace qiro {
namespace {

// The port of QIRO_GATEWAY_PORT, 3001 when it is not set, nothing when it is set to anything but
// a port number.
std::optional<uint16_t> portFromEnvironment() {
    const char* text = std::getenv(kGatewayPortVariable);
    uint16_t port = kDefaultGatewayPort;
    if (text != nullptr && !readPort(text, port))
        return std::nullopt;
    return port;
}

int tcpOptionLevel() {
    const protoent* entry = getprotobyname("TCP");
    return entry != nullptr ? entry->p_proto : IPPROTO_TCP;
}

bool setBlocking(SOCKET socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to finish and gives its outcome.
int finishConnect(SOCKET socket, int waitMs) {
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        errno = ETIMEDOUT;
    if (ready <= 0)
        return SOCKET_ERROR;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return SOCKET_ERROR;
    if (error != 0) {
        errno = error;
        return SOCKET_ERROR;
    }
    return 0;
}

}  // namespace

bool readPort(const char* text, uint16_t& port) {
    uint64_t value = 0;
    if (!readCount(text, 65535, value) || value == 0)
        return false;
    port = uint16_t(value);
    return true;
}

bool checkGatewayPort(std::string& error) {
    if (portFromEnvironment().has_value())
        return true;
    error = std::string(kGatewayPortVariable) + "=\"" + std::getenv(kGatewayPortVariable) +
            "\": the gateway port must be a number from 1 to 65535";
    return false;
}

uint16_t gatewayPort() {
    static const uint16_t port = portFromEnvironment().value_or(kDefaultGatewayPort);
    return port;
}

bool setNoDelay(SOCKET socket) {
    static const int level = tcpOptionLevel();
    const int on = 1;
    return setsockopt(socket, level, TCP_NODELAY, &on, sizeof on) == 0;
}

bool setTransferTimeouts(SOCKET socket, int waitMs) {
    const timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

int connectWithin(SOCKET socket, const sockaddr* address, socklen_t length, int waitMs) {
    if (!setBlocking(socket, false))
        return SOCKET_ERROR;
    int result = connect(socket, address, length);
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR))
        result = finishConnect(socket, waitMs);
    const int savedError = errno;
    if (!setBlocking(socket, true))
        return SOCKET_ERROR;
    errno = savedError;
    return result == 0 ? 0 : SOCKET_ERROR;
}

bool setKeepAlive(SOCKET socket) {
    const int on = 1;
    const int idleSeconds = 60;
    const int intervalSeconds = 10;
    const int probes = 6;
    return setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds,
                      sizeof intervalSeconds) == 0 &&
           setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    port.clear();
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (rest.empty())
            return true;
        if (rest.front() != ':' || rest.size() == 1)
            return false;
        port = rest.substr(1);
        return true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        host = text;
        return true;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return !port.empty();
}

std::string addressText(const sockaddr* address, bool withPort) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    bool six = false;
    if (address->sa_family == AF_INET) {
        const auto* four = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
        port = ntohs(four->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
            six = true;
        }
    }
    if (!withPort)
        return host;
    return (six ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

}  // namespace qiro
