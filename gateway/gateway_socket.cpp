// SPDX-License-Identifier: Apache-2.0
#include "gateway/gateway_socket.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "gateway/gateway_options.h"

namespace qiro {
namespace {

// The port of QIRO_GATEWAY_PORT, 3001 when it is not set, nothing when it is set to anything but
// a port number.
std::optional<uint16_t> portFromEnvironment() {
    // getenv gives null when the variable is unset, which keeps 3001; any set text, empty
    // included, must pass readPort, or the result is empty.
    const char* text = std::getenv(kGatewayPortVariable);
    uint16_t port = kDefaultGatewayPort;
    if (text != nullptr && !readPort(text, port))
        return std::nullopt;
    return port;
}

int tcpOptionLevel() {
    // Its only caller keeps the result in a static, so this lookup runs once per process.
    const protoent* entry = getprotobyname("TCP");
    return entry != nullptr ? entry->p_proto : IPPROTO_TCP;
}

}  // namespace

bool readPort(const char* text, uint16_t& port) {
    uint64_t value = 0;
    // readCount already bounds the value to 65535; 0 is refused on top, so "0" fails just as
    // "65536" does.
    if (!readCount(text, 65535, value) || value == 0)
        return false;
    port = uint16_t(value);
    return true;
}

bool checkGatewayPort(std::string& error) {
    if (portFromEnvironment().has_value())
        return true;
    // Reached only after portFromEnvironment failed, which needs the variable to be set, so getenv
    // does not give null here.
    error = std::string(kGatewayPortVariable) + "=\"" + std::getenv(kGatewayPortVariable) +
            "\": the gateway port must be a number from 1 to 65535";
    return false;
}

uint16_t gatewayPort() {
    // The environment is read on the first call only; a bad value yields 3001 here rather than a
    // failure.
    static const uint16_t port = portFromEnvironment().value_or(kDefaultGatewayPort);
    return port;
}

bool setNoDelay(SOCKET socket) {
    static const int level = tcpOptionLevel();
    const int on = 1;
    return setsockopt(socket, level, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) ==
           0;
}

bool setTransferTimeouts(SOCKET socket, int waitMs) {
    return setReceiveTimeout(socket, waitMs) && setSendTimeout(socket, waitMs);
}

bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    port.clear();
    // Bracketed form: "[::1]:80" gives close 4, host "::1", rest ":80" and port "80"; "[::1]"
    // alone ends with an empty port.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (rest.empty())
            return true;
        // After the bracket only a colon with at least one character after it is accepted, so
        // "[::1]x" and "[::1]:" fail.
        if (rest.front() != ':' || rest.size() == 1)
            return false;
        port = rest.substr(1);
        return true;
    }
    const size_t colon = text.find(':');
    // No colon, or two or more, means no port: "a:b:c" is taken whole as the host.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        host = text;
        return true;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return !port.empty();
}

std::string addressText(const sockaddr* address, bool withPort) {
    // A family other than IPv4 or IPv6 keeps "?" and port 0, giving "?:0".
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
            // Bytes 12 to 15 of a mapped address hold the IPv4 address, printed as such without
            // brackets.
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
