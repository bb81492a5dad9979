/*
 * Socket helpers for the gateway, written with POSIX calls under the SOCKET and SOCKET_ERROR
 * names: the port, read once from the environment, TCP_NODELAY, send and receive timeouts, a
 * connect bounded in time, IPv4 host lookup and peer address text for the log. connectWithin makes
 * the socket non-blocking, polls for it to become writable, reads SO_ERROR for the outcome, then
 * makes it blocking again while keeping the connect's errno.
 */
#include "tcp_to_bus/gateway_socket.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qiro {
namespace {

uint16_t portFromEnvironment() {
    const char* text = std::getenv("QIRO_GATEWAY_PORT");
    if (text == nullptr || *text == '\0')
        return kDefaultGatewayPort;
    char* end = nullptr;
    // strtol with end checks: "80x" leaves end on 'x', and "0", "70000" or an overflowing value
    // fall outside 1 to 65535, so each gives the default port.
    const long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535)
        return kDefaultGatewayPort;
    return uint16_t(port);
}

int tcpOptionLevel() {
    const protoent* entry = getprotobyname("TCP");
    return entry != nullptr ? entry->p_proto : IPPROTO_TCP;
}

bool setBlocking(SOCKET socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK is changed; the socket's other status flags are kept.
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to finish and gives its outcome.
int finishConnect(SOCKET socket, int waitMs) {
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        // An interrupted poll starts again with the whole wait, so the total wait can exceed
        // waitMs.
        ready = poll(&entry, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        errno = ETIMEDOUT;
    if (ready <= 0)
        return SOCKET_ERROR;
    // Writability alone does not mean success: SO_ERROR holds the connect's outcome, and it is
    // copied into errno for the caller.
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

uint16_t gatewayPort() {
    // Function-local static: the environment is read on the first call only, and the
    // initialisation is thread-safe.
    static const uint16_t port = portFromEnvironment();
    return port;
}

bool setNoDelay(SOCKET socket) {
    static const int level = tcpOptionLevel();
    const int on = 1;
    return setsockopt(socket, level, TCP_NODELAY, &on, sizeof on) == 0;
}

bool setTransferTimeouts(SOCKET socket, int waitMs) {
    // Milliseconds split into seconds and microseconds, e.g. 1500 gives {1, 500000}; a zero
    // timeval means no timeout.
    const timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

int connectWithin(SOCKET socket, const sockaddr_in& address, int waitMs) {
    if (!setBlocking(socket, false))
        return SOCKET_ERROR;
    int result = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR))
        result = finishConnect(socket, waitMs);
    // Saved because restoring blocking mode runs fcntl, which may overwrite errno.
    const int savedError = errno;
    if (!setBlocking(socket, true))
        return SOCKET_ERROR;
    errno = savedError;
    return result == 0 ? 0 : SOCKET_ERROR;
}

bool resolveHost(const char* host, in_addr* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // AF_INET in the hints makes every result a sockaddr_in; only the first one is used.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

std::string peerAddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const uint16_t port = ntohs(v6->sin6_port);
        // An IPv4 client on a dual-stack socket is shown in dotted form from the last four address
        // bytes.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text);
            return std::string(text) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    return "(unknown address)";
}

std::string peerOf(SOCKET socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "(unknown peer)";
    return peerAddressText(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace qiro
