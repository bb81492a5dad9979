// SPDX-License-Identifier: Apache-2.0
// Socket helpers of both gateways: host and port as text, addresses as text, keepalive.
#include "gateway/gateway_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <string>

namespace qiro {
namespace {

// The expected host and port are only checked when the text is expected to be accepted.
struct SplitCase {
    const char* text;
    bool accepted;
    const char* host;
    const char* port;
};

// A name or an IPv4 address may have ":port" after it. A bare IPv6 address with several colons is
// all host. To give an IPv6 address a port it must be in brackets, and the brackets are removed.
// "*" is kept as the host. Refused are an unclosed bracket, anything other than ':' after ']', and
// a colon with nothing after it.
TEST(GatewaySocket, HostAndPortAreSplitInEveryForm) {
    const SplitCase cases[] = {
        {"hostB", true, "hostB", ""},
        {"hostB:4001", true, "hostB", "4001"},
        {"192.0.2.7", true, "192.0.2.7", ""},
        {"192.0.2.7:3001", true, "192.0.2.7", "3001"},
        {"::1", true, "::1", ""},
        {"2001:db8::5", true, "2001:db8::5", ""},
        {"[::1]", true, "::1", ""},
        {"[::1]:3001", true, "::1", "3001"},
        {"*:3001", true, "*", "3001"},
        {"[::1", false, "", ""},
        {"[::1]3001", false, "", ""},
        {"[::1]:", false, "", ""},
        {"hostB:", false, "", ""},
    };
    for (const SplitCase& c : cases) {
        // These placeholders are only compared on acceptance, so a refused text may leave host and
        // port in any state.
        std::string host = "unchanged";
        std::string port = "unchanged";
        EXPECT_EQ(splitHostPort(c.text, host, port), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// Only plain decimal from 1 to 65535 is accepted. Zero, 65536, signs, whitespace on either side,
// hex and service names are refused.
TEST(GatewaySocket, PortsAreDecimalNumbersFromOneTo65535Only) {
    const std::pair<const char*, int> cases[] = {
        {"1", 1},    {"3001", 3001}, {"65535", 65535}, {"0", -1},  {"65536", -1}, {"", -1},
        {"+80", -1}, {" 80", -1},    {"80 ", -1},      {"-1", -1}, {"0x50", -1},  {"http", -1},
    };
    for (const auto& [text, wanted] : cases) {
        uint16_t port = 7;
        EXPECT_EQ(readPort(text, port), wanted >= 0) << text;
        // On refusal the port must still be 7, so readPort writes its output only on success.
        EXPECT_EQ(port, wanted >= 0 ? uint16_t(wanted) : 7) << text;
    }
}

// By default the port is appended, with IPv6 addresses in brackets. Passing false as the second
// argument gives the bare address.
TEST(GatewaySocket, AddressesReadAsTheyAreWritten) {
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(3001);
    inet_pton(AF_INET, "192.0.2.7", &four.sin_addr);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&four)), "192.0.2.7:3001");
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&four), false), "192.0.2.7");

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(4001);
    inet_pton(AF_INET6, "2001:db8::5", &six.sin6_addr);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&six)), "[2001:db8::5]:4001");
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&six), false), "2001:db8::5");

    // An IPv4 peer of a dual-stack listener counts as that IPv4 address, for the log and for
    // the per-peer cap alike.
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &six.sin6_addr);
    // An IPv4-mapped IPv6 address is written as plain IPv4, with no brackets, both with and
    // without the port.
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&six)), "192.0.2.7:4001");
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr*>(&six), false), "192.0.2.7");
}

// Besides turning keepalive on, setKeepAlive is expected to set TCP_KEEPIDLE (in seconds) to 60.
TEST(GatewaySocket, KeepaliveProbesAfterAMinuteOfSilence) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(setKeepAlive(fd));
    int value = 0;
    // size is reused by the second getsockopt because both options are read as an int.
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
    EXPECT_EQ(value, 60);
    close(fd);
}

}  // namespace
}  // namespace qiro
