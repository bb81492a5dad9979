// SPDX-License-Identifier: Apache-2.0
// The allow-list of peer networks: what it takes as a network, and which peers it lets in.
#include "tcp_to_bus/peer_allow_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace qiro {
namespace {

// A peer address as accept gives it: AF_INET for a dotted address, AF_INET6 otherwise.
sockaddr_storage peer(const char* text) {
    // Zero-initialised, so port, flow info and scope are all zero; only the family and the address
    // matter to allows.
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return address;
}

// allows takes the generic sockaddr pointer and tells the families apart by the family field.
bool allows(const PeerAllowList& list, const char* text) {
    const sockaddr_storage address = peer(text);
    return list.allows(reinterpret_cast<const sockaddr*>(&address));
}

TEST(PeerAllowListTest, EmptyListAllowsEveryone) {
    const PeerAllowList list;
    EXPECT_TRUE(allows(list, "203.0.113.9"));
    EXPECT_TRUE(allows(list, "2001:db8::1"));
}

TEST(PeerAllowListTest, PeersAreMatchedAgainstEveryNetwork) {
    PeerAllowList list;
    std::string error;
    for (const char* network : {"10.1.0.0/16", "::1/128", "192.168.7.9", "fd00:ab::/32",
                                "::ffff:172.16.0.0/108", "[2001:db8::]/126"})
        ASSERT_TRUE(list.add(network, error)) << network << ": " << error;
    struct Case {
        const char* peer;
        bool allowed;
    };
    // Each network is probed at its ends and just past them. Plain IPv4 peers match the mapped
    // network, and mapped peers match the IPv4 networks.
    const std::vector<Case> cases = {
        {"10.1.0.0", true},
        {"10.1.255.255", true},
        {"10.2.0.1", false},
        {"10.0.255.255", false},
        {"192.168.7.9", true},
        {"192.168.7.8", false},
        {"::1", true},
        {"::2", false},
        {"fd00:ab:ffff::1", true},
        {"fd00:ac::1", false},
        {"2001:db8::3", true},
        {"2001:db8::4", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        // A dual-stack listener's IPv4 peers come as IPv4-mapped IPv6 addresses.
        {"::ffff:10.1.2.3", true},
        {"::ffff:10.2.2.3", false},
        {"::ffff:192.168.7.9", true},
        {"::ffff:172.20.0.1", true},
        // 127.0.0.1 is no IPv6 loopback, nor is ::1 an IPv4 one.
        {"127.0.0.1", false},
        {"::ffff:127.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(allows(list, c.peer), c.allowed) << c.peer;
}

// /0 compares no bits, yet the family is still checked: IPv4 and mapped peers pass, a native IPv6
// peer does not.
TEST(PeerAllowListTest, PrefixZeroAllowsTheWholeFamily) {
    PeerAllowList list;
    std::string error;
    ASSERT_TRUE(list.add("0.0.0.0/0", error)) << error;
    EXPECT_TRUE(allows(list, "198.51.100.1"));
    EXPECT_TRUE(allows(list, "::ffff:198.51.100.1"));
    EXPECT_FALSE(allows(list, "2001:db8::1"));
}

TEST(PeerAllowListTest, MalformedNetworksAreRefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"", "not an IPv4 or IPv6 address"},
        {"10.1.0/16", "not an IPv4 or IPv6 address"},
        {"host.example/24", "not an IPv4 or IPv6 address"},
        {"10.0.0.0/33", "from 0 to 32"},
        {"::/129", "from 0 to 128"},
        {"10.0.0.0/", "prefix length"},
        {"10.0.0.0/-1", "prefix length"},
        {"10.0.0.0/8x", "prefix length"},
        {"10.1.2.3/16", "bits set beyond its /16 prefix"},
        {"fd00::1/64", "bits set beyond its /64 prefix"},
    };
    for (const Case& c : cases) {
        PeerAllowList list;
        std::string error;
        EXPECT_FALSE(list.add(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        // A refused network leaves the list empty.
        EXPECT_TRUE(list.empty());
    }
}

}  // namespace
}  // namespace qiro
