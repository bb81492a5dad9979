// SPDX-License-Identifier: Apache-2.0
// Socket set-up shared by both gateways: the gateway port, socket options, addresses as text,
// name resolution and a connection attempt with a time limit.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/socket_system.h"

namespace qiro {

constexpr uint16_t kDefaultGatewayPort = 3001;

constexpr const char* kGatewayPortVariable = "QIRO_GATEWAY_PORT";

// The TCP port both gateways use: 3001, or the value of the environment variable
// QIRO_GATEWAY_PORT (so that tests and a second pair of gateways can share a machine). Read once
// per process; a program calls checkGatewayPort first, as a value that is not a port falls back
// to 3001 here.
uint16_t gatewayPort();

// False, with `error` naming the variable and its value, when QIRO_GATEWAY_PORT is set (empty
// included) to anything but a port number from 1 to 65535: a program refuses to start then, as
// any other port could reach another gateway.
bool checkGatewayPort(std::string& error);

// A port number from 1 to 65535, in decimal digits only; false for anything else.
bool readPort(const char* text, uint16_t& port);

// Sets TCP_NODELAY, so small frames leave at once. The option level is the protocol number that
// getprotobyname("TCP") gives, or IPPROTO_TCP when the protocols database has no entry. The
// result is only informative: a socket on which it fails is used all the same.
bool setNoDelay(SOCKET socket);

// Bounds every later send and recv on the socket to `waitMs` milliseconds without progress; such
// a call then fails with EAGAIN, which the transfer loops report as ETIMEDOUT.
bool setTransferTimeouts(SOCKET socket, int waitMs);

// Splits "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" into host and port (empty when not
// given). A text with more than one colon and no brackets is an IPv6 address without port.
// False for an unclosed bracket or something other than ":PORT" after one.
bool splitHostPort(const std::string& text, std::string& host, std::string& port);

// An address as text: "192.0.2.1:3001", "[2001:db8::1]:3001"; an IPv4 address that reached an
// IPv6 socket is shown as IPv4. `withPort` false leaves the port out (and the brackets).
std::string addressText(const sockaddr* address, bool withPort = true);

}  // namespace qiro
