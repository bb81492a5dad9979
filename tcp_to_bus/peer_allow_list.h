// SPDX-License-Identifier: Apache-2.0
// The peer addresses that dtcpqiro serves, as networks in CIDR notation, IPv4 and IPv6. An empty
// list allows every peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/socket_system.h"

namespace qiro {

class PeerAllowList {
  public:
    // Adds a network, "ADDRESS/PREFIX" (10.1.0.0/16, fd00::/8, [::1]/128) or a bare ADDRESS for
    // one host. An IPv4-mapped IPv6 network (::ffff:10.0.0.0/104) is taken as the IPv4 network it
    // names. False, with `error` saying why (without the text itself), when the text is no network
    // or has address bits set beyond its prefix (10.1.2.3/16: a slip that would allow more or other
    // than meant).
    bool add(const std::string& text, std::string& error);

    bool empty() const { return networks_.empty(); }

    // True when the list is empty or one of its networks holds `peer` (an AF_INET or AF_INET6
    // address). The IPv4 peers of a dual-stack listener arrive as IPv4-mapped IPv6 addresses and
    // are matched as the IPv4 addresses they are.
    bool allows(const sockaddr* peer) const;

  private:
    struct Network {
        int family;
        uint8_t bytes[16];
        unsigned prefix;
    };
    std::vector<Network> networks_;
};

}  // namespace qiro
