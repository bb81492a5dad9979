// SPDX-License-Identifier: Apache-2.0
// The listening sockets of dtcpqiro: every socket the server accepts on is made here.
#pragma once

#include <string>
#include <vector>

#include "gateway/socket_system.h"

namespace qiro {

struct Listener {
    SOCKET socket;
    // Where it listens, as text for the log.
    std::string address;
};

// Opens, binds and listens on every place in `places` (each HOST, HOST:PORT, [IPV6] or
// [IPV6]:PORT; a host name stands for all its addresses; an empty host or "*" for every local
// address), on `defaultPort` where a place names none. Without places: every local address, IPv6
// and IPv4 on one dual-stack socket (IPv4 alone where the system has no IPv6). False, with
// `error` saying where and why and nothing left open, when any place fails.
bool openListeners(const std::vector<std::string>& places, uint16_t defaultPort,
                   std::vector<Listener>& listeners, std::string& error);

void closeListeners(std::vector<Listener>& listeners);

}  // namespace qiro
