// SPDX-License-Identifier: Apache-2.0
// What one local peer can make a serving instance hold: answers, connections, time.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/thread_state.h"
#include "platform/server_limits.h"
#include "tests/platform/raw_peer.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

using platform::FrameKind;

// Limits lowered for a test and put back after it.
class ServerLimitsTest : public TransportTest {
  protected:
    void TearDown() override {
        platform::setServerLimits(platform::ServerLimits{});
        TransportTest::TearDown();
    }
};

std::string pokePayload(size_t dataBytes) {
    platform::PokePrefix prefix{0, 0};
    return std::string(reinterpret_cast<const char*>(&prefix), sizeof prefix) +
           std::string(dataBytes, 'p');
}

// A peer that sends pokes of 1 MiB and never reads an answer: the server stops reading it once an
// answer cannot leave, so what the peer gets to send stays near the sockets' buffers (without that,
// the server would read every poke and keep every answer).
TEST_F(ServerLimitsTest, PeerThatNeverReadsCannotPileUpAnswers) {
    constexpr size_t kPokeBytes = 1024 * 1024;
    constexpr size_t kTried = 128 * kPokeBytes;
    ServerThread server("QIRO 70");
    ASSERT_TRUE(server.ready());
    int fd = connectedPeer(runtimeDir_, "QIRO 70");
    ASSERT_GE(fd, 0);
    std::string payload = pokePayload(kPokeBytes);
    platform::FrameHeader header{static_cast<uint32_t>(FrameKind::Poke), 0, 0,
                                 static_cast<uint32_t>(payload.size())};
    std::string frame(reinterpret_cast<const char*>(&header), sizeof header);
    frame += payload;
    size_t sent = 0;
    size_t offset = 0;
    while (sent < kTried) {
        ssize_t count =
            send(fd, frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            pollfd request{fd, POLLOUT, 0};
            if (poll(&request, 1, 1000) == 0) {
                break;  // the server has stopped reading
            }
            continue;
        }
        sent += static_cast<size_t>(count);
        offset = (offset + static_cast<size_t>(count)) % frame.size();
    }
    EXPECT_LT(sent, 16 * kPokeBytes);
    close(fd);
    // The server goes on serving others.
    Client client;
    HCONV conversation = client.connect("QIRO 70");
    ASSERT_NE(conversation, nullptr);
    std::string data = "still serving";
    EXPECT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
}

// A connection that never sends its connect request is closed once its time is up; one that did
// is kept however long it then stays idle.
TEST_F(ServerLimitsTest, ConnectionWithoutConnectRequestIsClosedInTime) {
    platform::ServerLimits limits;
    limits.handshakeMs = 200;
    platform::setServerLimits(limits);
    ServerThread server("QIRO 71");
    ASSERT_TRUE(server.ready());
    int silent = connectTo(onlySocket(runtimeDir_));
    ASSERT_GE(silent, 0);
    int established = connectedPeer(runtimeDir_, "QIRO 71");
    ASSERT_GE(established, 0);
    EXPECT_TRUE(closedByServer(silent, 5000));
    EXPECT_FALSE(closedByServer(established, 600));
    sendFrame(established, FrameKind::Poke, 2, 0, pokePayload(4), sizeof(platform::PokePrefix) + 4);
    platform::FrameHeader reply{};
    EXPECT_EQ(recv(established, &reply, sizeof reply, MSG_WAITALL),
              static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.kind, static_cast<uint32_t>(FrameKind::PokeReply));
    close(silent);
    close(established);
}

// Beyond its share of connections a server turns new ones away at once; a place freed is
// taken again.
TEST_F(ServerLimitsTest, ConnectionsBeyondTheCapAreTurnedAway) {
    platform::ServerLimits limits;
    limits.maxConnections = 4;
    platform::setServerLimits(limits);
    ServerThread server("QIRO 72");
    ASSERT_TRUE(server.ready());
    std::vector<int> held;
    for (size_t i = 0; i < limits.maxConnections; ++i) {
        held.push_back(connectedPeer(runtimeDir_, "QIRO 72"));
        ASSERT_GE(held.back(), 0);
    }
    int beyond = connectTo(onlySocket(runtimeDir_));
    ASSERT_GE(beyond, 0);
    EXPECT_TRUE(closedByServer(beyond, 5000));
    close(beyond);
    close(held.back());
    held.pop_back();
    int again = -1;
    // The server learns of the freed place when it next runs; a retry or two covers that.
    for (int attempt = 0; attempt < 50 && again < 0; ++attempt) {
        again = connectedPeer(runtimeDir_, "QIRO 72");
        if (again < 0) {
            usleep(10000);
        }
    }
    EXPECT_GE(again, 0);
    close(again);
    for (int fd : held) {
        close(fd);
    }
}

// What a wait costs does not grow with the conversations that stay idle: per call, the calling
// thread and the serving thread look again only at the objects that just did something.
TEST_F(ServerLimitsTest, IdleConversationsAreNotLookedAtByEachWait) {
    constexpr int kIdle = 300;
    constexpr int kCalls = 50;
    std::atomic<uint64_t> serverReads{0};
    ServerThread server("QIRO 73", [&](BYTE*, DWORD) {
        serverReads.store(platform::ThreadState::existing()->interestReads);
        return DDE_FACK;
    });
    ASSERT_TRUE(server.ready());
    Client client;
    std::vector<HCONV> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(client.connect("QIRO 73"));
        ASSERT_NE(idle.back(), nullptr);
    }
    HCONV busy = client.connect("QIRO 73");
    ASSERT_NE(busy, nullptr);
    std::string data = "warm up";
    ASSERT_EQ(client.poke(busy, data), DMLERR_NO_ERROR);
    uint64_t clientBefore = platform::ThreadState::existing()->interestReads;
    uint64_t serverBefore = serverReads.load();
    for (int i = 0; i < kCalls; ++i) {
        data = "call";
        ASSERT_EQ(client.poke(busy, data), DMLERR_NO_ERROR);
    }
    // A handful per call on each side; looking at every conversation would be 300 per wait.
    EXPECT_LT(platform::ThreadState::existing()->interestReads - clientBefore,
              uint64_t{kCalls} * 8);
    EXPECT_LT(serverReads.load() - serverBefore, uint64_t{kCalls} * 8);
    for (HCONV conversation : idle) {
        DdeDisconnect(conversation);
    }
}

}  // namespace
}  // namespace qiro::testing
