// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/listeners.h"

#include "gateway/gateway_options.h"
#include "gateway/gateway_socket.h"

namespace qiro {
namespace {

// Binds and listens on one address; the socket, or INVALID_SOCKET with errno set.
SOCKET listenOn(const sockaddr* address, socklen_t length, bool dualStack) {
    const SOCKET listener = openStreamSocket(address->sa_family, true);
    if (listener == INVALID_SOCKET)
        return INVALID_SOCKET;
    claimPort(listener);
    if (address->sa_family == AF_INET6) {
        // An IPv6 socket takes IPv4 too only where it listens on every address; one bound to
        // a given IPv6 address leaves IPv4 to its own listener.
        const int v6Only = dualStack ? 0 : 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
                   sizeof v6Only);
    }
    // The most pending connections the system offers: a burst of clients is not dropped (a
    // dropped handshake costs a client a second before its retry).
    if (bind(listener, address, length) == SOCKET_ERROR ||
        listen(listener, SOMAXCONN) == SOCKET_ERROR) {
        const int error = socketError();
        closesocket(listener);
        errno = error;
        return INVALID_SOCKET;
    }
    return listener;
}

// Where the listener is bound, with the port the system gave when it was asked for port 0.
std::string boundAddress(SOCKET listener) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    return addressText(reinterpret_cast<sockaddr*>(&bound));
}

// Every local address on `port`: one dual-stack IPv6 socket, or IPv4 where IPv6 is missing.
bool listenEverywhere(uint16_t port, std::vector<Listener>& listeners) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(port);
    six.sin6_addr = in6addr_any;
    SOCKET listener = listenOn(reinterpret_cast<sockaddr*>(&six), sizeof six, true);
    if (listener != INVALID_SOCKET) {
        listeners.push_back({listener, boundAddress(listener) + " (IPv6 and IPv4)"});
        return true;
    }
    if (errno != EAFNOSUPPORT)
        return false;
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(port);
    four.sin_addr.s_addr = htonl(INADDR_ANY);
    listener = listenOn(reinterpret_cast<sockaddr*>(&four), sizeof four, false);
    if (listener == INVALID_SOCKET)
        return false;
    listeners.push_back({listener, boundAddress(listener)});
    return true;
}

// One place of --listen; false with `error` set.
bool listenAt(const std::string& place, uint16_t defaultPort, std::vector<Listener>& listeners,
              std::string& error) {
    std::string host;
    std::string portText;
    if (!splitHostPort(place, host, portText)) {
        error = place + ": not HOST, HOST:PORT, [IPV6] or [IPV6]:PORT";
        return false;
    }
    if (portText.empty())
        portText = std::to_string(defaultPort);
    // Port 0 asks the system for one; the log shows which it gave.
    uint64_t port = 0;
    if (!readCount(portText.c_str(), 65535, port)) {
        error = place + ": the port must be a number from 0 to 65535";
        return false;
    }
    if (host.empty() || host == "*") {
        if (listenEverywhere(port, listeners))
            return true;
        error = place + ": " + errorText(errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failure = getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
        failure != 0) {
        error = place + ": " + resolverErrorText(failure);
        return false;
    }
    bool ok = true;
    for (const addrinfo* entry = found; entry != nullptr && ok; entry = entry->ai_next) {
        const SOCKET listener = listenOn(entry->ai_addr, entry->ai_addrlen, false);
        const std::string where = addressText(entry->ai_addr);
        if (listener == INVALID_SOCKET) {
            error = where + ": " + errorText(errno);
            ok = false;
        } else {
            listeners.push_back({listener, boundAddress(listener)});
        }
    }
    freeaddrinfo(found);
    return ok;
}

}  // namespace

bool openListeners(const std::vector<std::string>& places, uint16_t defaultPort,
                   std::vector<Listener>& listeners, std::string& error) {
    bool ok = true;
    if (places.empty()) {
        ok = listenEverywhere(defaultPort, listeners);
        if (!ok)
            error = "[::]:" + std::to_string(defaultPort) + ": " + errorText(errno);
    }
    for (const std::string& place : places) {
        ok = listenAt(place, defaultPort, listeners, error);
        if (!ok)
            break;
    }
    if (!ok)
        closeListeners(listeners);
    return ok;
}

void closeListeners(std::vector<Listener>& listeners) {
    for (const Listener& listener : listeners)
        closesocket(listener.socket);
    listeners.clear();
}

}  // namespace qiro
