// What one peer can take of dtcpqiro: connections (in all and per address), idle time, time for
// a frame, time for a reply, and the size of a request. Each limit is set short by its option,
// and a peer that presses against it is cut off while the others are served.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "server_fixture.h"

namespace qiro::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(ServerTest, PerPeerCapRefusesTheExtraConnectionOfThatAddressOnly) {
    start({"--max-per-peer", "2"});
    RawClient first(port);
    expectEcho(first);
    RawClient second(port);
    expectEcho(second);
    RawClient third(port, kShortWaitMs);
    EXPECT_TRUE(third.closedByPeer()) << "a third connection from 127.0.0.1 is refused";
    RawClient otherAddress("::1", port);
    expectEcho(otherAddress);
    expectEcho(first);
    EXPECT_TRUE(waitForLog("its address has the most connections allowed")) << server->errors();
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionIsShedForAFreshClient) {
    start({"--max-connections", "2"});
    RawClient oldest(port, kShortWaitMs);
    expectEcho(oldest);
    RawClient younger(port);
    expectEcho(younger);
    RawClient fresh(port);
    expectEcho(fresh);
    EXPECT_TRUE(oldest.closedByPeer());
    expectEcho(younger);
    EXPECT_TRUE(waitForLog("idle longest")) << server->errors();
}

TEST_F(ServerTest, AtTheCapWithEveryConnectionBusyTheFreshOneIsRefused) {
    start({"--max-connections", "2"});
    const std::vector<uint8_t> frame =
        frameBytes(requestHeader(kSid, kType, kEcho, 8, 8), std::vector<uint8_t>(8, 4));
    // Both are in the middle of a frame: neither is idle, neither may be shed.
    RawClient first(port);
    RawClient second(port);
    ASSERT_TRUE(first.send(frame.data(), 10));
    ASSERT_TRUE(second.send(frame.data(), 10));
    ASSERT_TRUE(waitForLog("accepted", 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient refused(port, kShortWaitMs);
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_TRUE(waitForLog("every connection is busy")) << server->errors();
    ASSERT_TRUE(first.send(frame.data() + 10, frame.size() - 10));
    const auto reply = first.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, std::vector<uint8_t>(8, 4));
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterTheIdleTimeoutWhileAnActiveOneStays) {
    start({"--idle-timeout", "300ms"});
    RawClient idle(port, kShortWaitMs);
    RawClient active(port);
    const auto begin = Clock::now();
    while (Clock::now() - begin < std::chrono::milliseconds(900)) {
        expectEcho(active);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(waitForLog("idle timeout")) << server->errors();
}

TEST_F(ServerTest, AFrameTricklingInIsCutAtTheFrameTimeoutThoughBytesKeepComing) {
    start({"--frame-timeout", "500ms"});
    const std::vector<uint8_t> frame =
        frameBytes(requestHeader(kSid, kType, kEcho, 60, 60), std::vector<uint8_t>(60, 9));
    RawClient trickler(port, kShortWaitMs);
    const auto begin = Clock::now();
    // A byte every 50 ms would take more than 4 s for the whole frame.
    size_t sent = 0;
    while (sent < frame.size() && trickler.send(&frame[sent], 1)) {
        ++sent;
        if (waitForLog("frame timeout", 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(trickler.closedByPeer());
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(3500));
    EXPECT_LT(sent, frame.size());
}

TEST_F(ServerTest, AReplyThePeerDoesNotReadIsGivenUpAtTheSendTimeout) {
    start({"--send-timeout", "300ms"});
    RawClient reader(port, kShortWaitMs);
    const int small = 4096;
    setsockopt(reader.socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const uint32_t count = 16 << 20;
    ASSERT_TRUE(reader.sendRequest(
        requestHeader(kSid, kType, kPattern, 4, count),
        {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)}));
    EXPECT_TRUE(waitForLog("reply not taken within the send timeout", 5000)) << server->errors();
    EXPECT_FALSE(reader.readReply().has_value()) << "the reply was cut off, not sent whole";
}

TEST_F(ServerTest, TimeoutsOfZeroNeverEndAConnection) {
    start({"--idle-timeout", "0", "--frame-timeout", "0", "--send-timeout", "0"});
    RawClient client(port);
    // Idle, then a frame that stops half-way, then a reply left unread: each for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::vector<uint8_t> frame =
        frameBytes(requestHeader(kSid, kType, kEcho, 4, 4), {1, 2, 3, 4});
    ASSERT_TRUE(client.send(frame.data(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(client.send(frame.data() + 10, frame.size() - 10));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << server->errors();
    EXPECT_EQ(reply->body, (std::vector<uint8_t>{1, 2, 3, 4}));
    // More than the sockets' buffers hold: the reply waits on the unread connection.
    const uint32_t count = 24 << 20;
    ASSERT_TRUE(client.sendRequest(
        requestHeader(kSid, kType, kPattern, 4, count),
        {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto large = client.readReply();
    ASSERT_TRUE(large.has_value()) << server->errors();
    EXPECT_EQ(large->body.size(), count);
    expectEcho(client);
}

TEST_F(ServerTest, ARequestAboveMaxRequestEndsItsConnection) {
    start({"--max-request", "64K"});
    RawClient client(port, kShortWaitMs);
    expectEcho(client, std::vector<uint8_t>(60000, 3));
    ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kEcho, 70000, 70000),
                                   std::vector<uint8_t>(70000, 3)));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(waitForLog("request larger than the gateway takes")) << server->errors();
}

}  // namespace
}  // namespace qiro::testing
