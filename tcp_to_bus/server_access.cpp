// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/server_access.h"

#include <algorithm>

namespace qiro {
namespace {

// Created on the first call, which the language makes safe against concurrent first calls.
ServerAccess& access() {
    // Never destroyed: connection threads that outlive main's wait may still read it at exit.
    static auto* configured = new ServerAccess;
    return *configured;
}

bool boundToLoopback(SOCKET socket) {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // An address that cannot be read counts as beyond loopback, so the warning in main errs toward
    // being shown.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return false;
    if (bound.ss_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in*>(&bound)->sin_addr.s_addr) >> 24 == 127;
    if (bound.ss_family != AF_INET6)
        return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_addr;
    // An IPv4-mapped address counts as loopback when its embedded IPv4 address (bytes 12 to 15)
    // begins with 127.
    return IN6_IS_ADDR_LOOPBACK(&address) ||
           (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

}  // namespace

void setServerAccess(ServerAccess configured) {
    // Moves the whole configuration in, replacing the default one that has an empty allow-list, no
    // exports and no TLS.
    access() = std::move(configured);
}

const ServerAccess& serverAccess() {
    return access();
}

bool listensBeyondLoopback(const std::vector<Listener>& listeners) {
    return std::any_of(listeners.begin(), listeners.end(),
                       [](const Listener& listener) { return !boundToLoopback(listener.socket); });
}

}  // namespace qiro
