#include "tcp_to_bus/server_access.h"

#include <arpa/inet.h>

#include <algorithm>

namespace qiro {
namespace {

ServerAccess& access() {
    // Never destroyed: connection threads that outlive main's wait may still read it at exit.
    static auto* configured = new ServerAccess;
    return *configured;
}

// The host part of ADDR, ADDR:PORT, [ADDR6] or [ADDR6]:PORT.
std::string hostOf(const std::string& listen) {
    if (!listen.empty() && listen.front() == '[')
        return listen.substr(1, listen.find(']') - 1);
    if (std::count(listen.begin(), listen.end(), ':') == 1)
        return listen.substr(0, listen.find(':'));
    return listen;
}

bool isLoopback(const std::string& host) {
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return host == "localhost";
}

}  // namespace

void setServerAccess(ServerAccess configured) {
    access() = std::move(configured);
}

const ServerAccess& serverAccess() {
    return access();
}

bool listensBeyondLoopback(const std::vector<std::string>& listen) {
    return listen.empty() ||
           std::any_of(listen.begin(), listen.end(),
                       [](const std::string& where) { return !isLoopback(hostOf(where)); });
}

}  // namespace qiro
