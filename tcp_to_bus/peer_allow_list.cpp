// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/peer_allow_list.h"

#include "gateway/gateway_options.h"

#include <cstring>

namespace qiro {
namespace {

// The 12 bytes that begin an IPv4-mapped IPv6 address (::ffff:0:0/96).
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares the first 12 of the 16 address bytes with ::ffff:0:0/96; the last 4 bytes are then the
// IPv4 address.
bool isMapped(const uint8_t* bytes) {
    return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// True when the first `prefix` bits of `a` and `b` agree.
bool samePrefix(const uint8_t* a, const uint8_t* b, unsigned prefix) {
    // Example: prefix 20 compares 2 whole bytes, then masks the third with 0xf0 (0xff << 4 cut to
    // 8 bits); prefix 0 compares nothing and matches every address.
    const unsigned whole = prefix / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const unsigned rest = prefix % 8;
    if (rest == 0)
        return true;
    const auto mask = uint8_t(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool hostBitsClear(const uint8_t* bytes, unsigned size, unsigned prefix) {
    for (unsigned bit = prefix; bit < size * 8; ++bit)
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    return true;
}

}  // namespace

bool PeerAllowList::add(const std::string& text, std::string& error) {
    const size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    // Brackets are removed only from the part before the slash, as in [::1]/128; the size check
    // leaves "[]" alone, so it fails as no address.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    Network network{};
    unsigned size;
    if (inet_pton(AF_INET, address.c_str(), network.bytes) == 1) {
        network.family = AF_INET;
        size = 4;
    } else if (inet_pton(AF_INET6, address.c_str(), network.bytes) == 1) {
        network.family = AF_INET6;
        size = 16;
    } else {
        error = "not an IPv4 or IPv6 address";
        return false;
    }
    // Without a slash the prefix covers the whole address: one host, /32 or /128.
    uint64_t prefix = size * 8;
    if (slash != std::string::npos && !readCount(text.c_str() + slash + 1, size * 8, prefix)) {
        error = "the prefix length must be a number from 0 to " + std::to_string(size * 8);
        return false;
    }
    network.prefix = unsigned(prefix);
    if (!hostBitsClear(network.bytes, size, network.prefix)) {
        error =
            "the address has bits set beyond its /" + std::to_string(network.prefix) + " prefix";
        return false;
    }
    if (network.family == AF_INET6 && network.prefix >= 96 && isMapped(network.bytes)) {
        network.family = AF_INET;
        std::memmove(network.bytes, network.bytes + 12, 4);
        network.prefix -= 96;
    }
    networks_.push_back(network);
    return true;
}

bool PeerAllowList::allows(const sockaddr* peer) const {
    if (networks_.empty())
        return true;
    int family = peer->sa_family;
    const uint8_t* bytes;
    if (family == AF_INET) {
        bytes =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
    } else if (family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr.s6_addr;
        // A mapped peer is matched against the IPv4 networks through its last 4 bytes, the same
        // form that add stores mapped networks in.
        if (isMapped(bytes)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        // Peers of other families are refused once the list has any network.
        return false;
    }
    for (const Network& network : networks_)
        if (network.family == family && samePrefix(network.bytes, bytes, network.prefix))
            return true;
    return false;
}

}  // namespace qiro
