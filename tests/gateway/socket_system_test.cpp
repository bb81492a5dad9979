// SPDX-License-Identifier: Apache-2.0
// What the gateways rely on of the socket layer, on a real TCP connection over loopback, so that
// the same cases run against POSIX sockets and, in the Windows build under wine, against Winsock:
// time limits that end in the errors the callers test for, sockets that stay blocking where the
// daemons expect it, gathered and scattered frames that arrive whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "gateway/socket_system.h"
#include "gateway/transfer.h"

namespace qiro {
namespace {

using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point since) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A listener on 127.0.0.1 at a port the system chose, and a client connected to it.
class LoopbackPair : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener_ = openStreamSocket(AF_INET, true);
        ASSERT_NE(listener_, INVALID_SOCKET);
        claimPort(listener_);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        ASSERT_EQ(bind(listener_, asAddress(), length), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        ASSERT_EQ(getsockname(listener_, asAddress(), &length), 0);
        client_ = openStreamSocket(AF_INET, false);
        ASSERT_NE(client_, INVALID_SOCKET);
        ASSERT_EQ(connectWithin(client_, asAddress(), sizeof address_, 10000), 0)
            << errorText(errno);
        pollfd ready{listener_, POLLIN, 0};
        ASSERT_EQ(pollSockets(&ready, 1, 10000), 1);
        server_ = acceptConnection(listener_, nullptr, nullptr);
        ASSERT_NE(server_, INVALID_SOCKET) << errorText(errno);
    }

    void TearDown() override {
        for (SOCKET socket : {client_, server_, listener_})
            if (socket != INVALID_SOCKET)
                closesocket(socket);
        WSACleanup();
    }

    sockaddr* asAddress() { return reinterpret_cast<sockaddr*>(&address_); }

    sockaddr_in address_{};
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    SOCKET server_ = INVALID_SOCKET;
};

TEST_F(LoopbackPair, ReceiveTimeoutEndsABlockingReceiveWithATimeoutError) {
    ASSERT_TRUE(setReceiveTimeout(server_, 200));
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(receiveSome(server_, &byte, 1, false), -1);
    EXPECT_TRUE(isReceiveTimeout(errno)) << errorText(errno);
    EXPECT_GE(elapsedMs(start), 150);
}

TEST_F(LoopbackPair, AcceptedSocketBlocksThoughTheListenerDoesNot) {
    // A blocking receive waits for its time limit; a socket left non-blocking would fail at once.
    ASSERT_TRUE(setReceiveTimeout(server_, 300));
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(receiveSome(server_, &byte, 1, false), -1);
    EXPECT_GE(elapsedMs(start), 250);
}

TEST_F(LoopbackPair, ReceiveWithoutWaitingFailsAtOnceAndLeavesTheSocketBlocking) {
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(receiveSome(server_, &byte, 1, true), -1);
    EXPECT_EQ(errno, EAGAIN) << errorText(errno);
    EXPECT_LT(elapsedMs(start), 5000);
    ASSERT_TRUE(setReceiveTimeout(server_, 300));
    const auto again = Clock::now();
    EXPECT_EQ(receiveSome(server_, &byte, 1, false), -1);
    EXPECT_GE(elapsedMs(again), 250);
}

TEST_F(LoopbackPair, PeekLeavesTheByteForTheNextReceive) {
    ASSERT_EQ(sendSome(client_, "x", 1, false), 1);
    pollfd ready{server_, POLLIN, 0};
    ASSERT_EQ(pollSockets(&ready, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(receiveSome(server_, &byte, 1, true, true), 1);
    byte = 0;
    EXPECT_EQ(receiveSome(server_, &byte, 1, false), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(LoopbackPair, FirstByteLimitEndsAnIdleReceiveWithTimedOut) {
    uint8_t buffer[8];
    const auto start = Clock::now();
    EXPECT_EQ(recvAll(server_, buffer, sizeof buffer, {.firstByteMs = 200}), 0u);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(elapsedMs(start), 150);
}

TEST_F(LoopbackPair, PeerCloseEndsAReceiveShortWithoutError) {
    ASSERT_EQ(sendSome(client_, "abc", 3, false), 3);
    closesocket(client_);
    client_ = INVALID_SOCKET;
    uint8_t buffer[8];
    errno = 0;
    EXPECT_EQ(recvAll(server_, buffer, sizeof buffer, {.firstByteMs = 10000}), 3u);
    EXPECT_EQ(errno, 0) << errorText(errno);
}

// A stopping gateway shuts down the sockets of its connections from another thread; the
// connection threads blocked in a receive on them must return then, not at their time limit.
class ShutDownWakes : public LoopbackPair, public ::testing::WithParamInterface<int> {};

TEST_P(ShutDownWakes, AReceiveBlockedOnTheSocket) {
    ASSERT_TRUE(setReceiveTimeout(server_, 20000));
    std::atomic<bool> receiving{false};
    ssize_t received = 1;
    int receivedAfterMs = 0;
    std::thread reader([&] {
        uint8_t byte = 0;
        const auto start = Clock::now();
        receiving = true;
        received = receiveSome(server_, &byte, 1, false);
        receivedAfterMs = elapsedMs(start);
    });
    while (!receiving)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time for the reader to block in the receive itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shutDownSocket(server_, GetParam());
    reader.join();
    EXPECT_LE(received, 0) << "no byte was sent";
    EXPECT_LT(receivedAfterMs, 10000) << "the receive waited for its time limit";
}

TEST_P(ShutDownWakes, AndALaterReceiveDoesNotWait) {
    ASSERT_TRUE(setReceiveTimeout(server_, 20000));
    shutDownSocket(server_, GetParam());
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_LE(receiveSome(server_, &byte, 1, false), 0);
    EXPECT_LT(elapsedMs(start), 10000) << "the receive waited for its time limit";
}

INSTANTIATE_TEST_SUITE_P(Directions, ShutDownWakes, ::testing::Values(SHUT_RD, SHUT_RDWR),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SHUT_RD ? "ReceivingOnly" : "Both";
                         });

// Frames of every size the cross-system chains carry, gathered on one side and scattered on the
// other, with time limits (so each step goes without waiting) and without.
class FrameSizes : public LoopbackPair,
                   public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

TEST_P(FrameSizes, ArriveWhole) {
    const auto [length, limited] = GetParam();
    std::vector<uint8_t> body(length);
    std::iota(body.begin(), body.end(), uint8_t(7));
    MessageHeader header{};
    header.magic = kReplyMagic;
    header.lengthOrStatus = 0;
    header.capacityOrLength = length;
    const TransferLimits limits =
        limited ? TransferLimits{.firstByteMs = 10000, .stallMs = 10000} : TransferLimits{};
    size_t sent = 0;
    std::thread sender([&] { sent = sendFrame(client_, header, body.data(), length, limits); });
    MessageHeader received{};
    std::vector<uint8_t> room(length);
    const size_t got = recvReply(server_, received, room.data(), length, limits);
    sender.join();
    EXPECT_EQ(sent, kHeaderSize + size_t(length));
    ASSERT_EQ(got, kHeaderSize + size_t(length)) << errorText(errno);
    EXPECT_EQ(received.capacityOrLength, length);
    EXPECT_EQ(room, body);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizes,
                         ::testing::Combine(::testing::Values(0u, 40u, 1u << 20),
                                            ::testing::Bool()));

TEST(SocketSystem, ConnectToAPortWithoutListenerFailsWithTheReason) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // A port that was just listened on and is closed again: nothing answers there.
    const SOCKET probe = openStreamSocket(AF_INET, false);
    ASSERT_NE(probe, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closesocket(probe);
    const SOCKET client = openStreamSocket(AF_INET, false);
    ASSERT_NE(client, INVALID_SOCKET);
    EXPECT_EQ(connectWithin(client, reinterpret_cast<sockaddr*>(&address), sizeof address, 10000),
              SOCKET_ERROR);
    EXPECT_EQ(errno, ECONNREFUSED) << errorText(errno);
    closesocket(client);
    WSACleanup();
}

TEST_F(LoopbackPair, SecondListenerCannotTakeTheBoundPort) {
    const SOCKET second = openStreamSocket(AF_INET, true);
    ASSERT_NE(second, INVALID_SOCKET);
    claimPort(second);
    EXPECT_NE(bind(second, asAddress(), sizeof address_), 0);
    EXPECT_EQ(socketError(), EADDRINUSE);
    closesocket(second);
}

}  // namespace
}  // namespace qiro
