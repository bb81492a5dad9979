// SPDX-License-Identifier: Apache-2.0
// The port a test holds for a stand-in server: nobody else can take it, it refuses while no
// stand-in listens, and stand-ins can come and go on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace qiro::testing {
namespace {

// Binds a socket to 127.0.0.1:`port` as a daemon's listener does (SO_REUSEADDR); true when the
// port could be had.
bool bindsAsADaemonWould(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

TEST(ReservedPort, IsNobodyElsesRefusesWithoutAStandInAndTakesStandInsInTurn) {
    const ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    EXPECT_FALSE(bindsAsADaemonWould(reserved.port()));
    EXPECT_FALSE(RawClient(reserved.port()).connected()) << "refused while nothing listens";
    for (int turn = 0; turn < 2; ++turn) {
        const int standIn = listenOn(reserved.port(), 1);
        ASSERT_GE(standIn, 0) << turn;
        EXPECT_TRUE(RawClient(reserved.port()).connected()) << turn;
        ::close(standIn);
        EXPECT_FALSE(RawClient(reserved.port()).connected()) << turn;
    }
}

}  // namespace
}  // namespace qiro::testing
