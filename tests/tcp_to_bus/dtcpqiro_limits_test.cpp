// SPDX-License-Identifier: Apache-2.0
// What one peer can take of dtcpqiro: connections (in all and per address), idle time, time for
// a frame, time for a reply, and the size of a request. Each limit is set short by its option,
// and a peer that presses against it is cut off while the others are served.
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "server_fixture.h"

namespace qiro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A cap of 0 would start a gateway that refuses everyone: it is refused at start instead.
TEST(DtcpqiroCaps, ACapOfZeroConnectionsIsRefusedWithStatusTwo) {
    for (const char* option : {"--max-connections", "--max-per-peer"}) {
        ChildProcess server(programPath("dtcpqiro"), {option, "0"}, gatewayEnvironment(freePort()));
        const auto status = server.waitForExit(10000);
        ASSERT_TRUE(status.has_value()) << option << " 0 must not start the gateway";
        EXPECT_EQ(*status, 2) << option;
        EXPECT_NE(server.errors().find(std::string(option) + " 0: a cap of at least 1"),
                  std::string::npos)
            << server.errors();
    }
}

// At the cap of all connections a fresh client gets the room of the one idle longest. So it does
// at the cap of its address, where callers behind one address (a NAT) share the cap: there the
// address's own longest idle connection goes, and another address's, idle longer, stays.
TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionIsShedForAFreshClient) {
    struct Case {
        const char* cap;
        const char* shedding;
        bool otherAddressStays;
    };
    for (const Case& c :
         {Case{"--max-connections", "shed for a new connection", false},
          Case{"--max-per-peer", "shed for a new connection from its address", true}}) {
        SCOPED_TRACE(c.cap);
        port = freePort();
        start({c.cap, "2"});
        std::unique_ptr<RawClient> otherAddress;
        if (c.otherAddressStays) {
            otherAddress = std::make_unique<RawClient>("::1", port);
            expectEcho(*otherAddress);
        }
        RawClient oldest(port, kShortWaitMs);
        expectEcho(oldest);
        RawClient younger(port);
        expectEcho(younger);
        RawClient fresh(port);
        expectEcho(fresh);
        EXPECT_TRUE(oldest.closedByPeer());
        expectEcho(younger);
        if (otherAddress != nullptr)
            expectEcho(*otherAddress);
        EXPECT_TRUE(waitForLog("idle longest")) << server->errors();
        EXPECT_TRUE(waitForLog(c.shedding)) << server->errors();
    }
}

// Connections in the middle of a frame are neither idle nor shed: at either cap, with every
// connection that counts busy, the fresh one is refused, and the busy ones go on.
TEST_F(ServerTest, AtTheCapWithEveryConnectionBusyTheFreshOneIsRefused) {
    struct Case {
        const char* cap;
        const char* refusal;
        // Whether a peer of another address is still let in.
        bool otherAddressServed;
    };
    for (const Case& c :
         {Case{"--max-connections", "every connection is busy", false},
          Case{"--max-per-peer", "every connection of its address is busy", true}}) {
        SCOPED_TRACE(c.cap);
        port = freePort();
        start({c.cap, "2"});
        const std::vector<uint8_t> frame =
            frameBytes(requestHeader(kSid, kType, kEcho, 8, 8), std::vector<uint8_t>(8, 4));
        RawClient first(port);
        RawClient second(port);
        ASSERT_TRUE(first.send(frame.data(), 10));
        ASSERT_TRUE(second.send(frame.data(), 10));
        ASSERT_TRUE(waitForLog("accepted", 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RawClient refused(port, kShortWaitMs);
        EXPECT_TRUE(refused.closedByPeer());
        EXPECT_TRUE(waitForLog(c.refusal)) << server->errors();
        if (c.otherAddressServed) {
            RawClient otherAddress("::1", port);
            expectEcho(otherAddress);
        }
        ASSERT_TRUE(first.send(frame.data() + 10, frame.size() - 10));
        const auto reply = first.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, std::vector<uint8_t>(8, 4));
    }
}

// What peers ask for together is bounded by the memory budget, not by what each header declares:
// a request that cannot be held is answered at once, without a call, and its connection goes on.
TEST_F(ServerTest, RequestsBeyondTheMemoryBudgetAreAnsweredAtOnceAndTheConnectionStays) {
    start({"--memory-budget", "1M"});
    RawClient client(port);
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t capacity;
        CallStatus status;
    };
    for (const Case& c : {Case{"reply room", 0, 8u << 20, CallStatus::ReplyTooLong},
                          Case{"request body", 2u << 20, 16, CallStatus::BadRequest}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kEcho, c.length, c.capacity),
                                       std::vector<uint8_t>(c.length, 7)));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.lengthOrStatus, uint32_t(c.status));
        EXPECT_TRUE(reply->body.empty());
        expectEcho(client);
    }
}

// A header alone that offers the largest reply room for an empty answer costs the gateway
// memory for the answer, not for the room: the room is neither filled nor copied on its way
// through the bus, so a few such headers keep the gateway's peak below one room's size.
TEST_F(ServerTest, ReplyRoomThatNoReplyFillsCostsTheGatewayNoMemory) {
    start({});
    const long before = peakMemoryKiB(server->pid());
    ASSERT_GT(before, 0);
    constexpr uint32_t kRoom = 64u << 20;  // the default largest request
    RawClient client(port);
    for (int call = 0; call < 4; ++call) {
        ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kEcho, 0, kRoom)));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply.has_value()) << "call " << call;
        EXPECT_EQ(reply->header.lengthOrStatus, uint32_t(CallStatus::Ok));
        EXPECT_TRUE(reply->body.empty());
    }
    const long grown = peakMemoryKiB(server->pid()) - before;
    EXPECT_LT(grown, long(kRoom / 1024 / 4)) << "peak grew by " << grown << " KiB";
}

// Descriptors the gateway holds now, as the process's descriptor table lists them.
size_t descriptorsOf(pid_t pid) {
    const std::filesystem::path table = "/proc/" + std::to_string(pid) + "/fd";
    return size_t(std::distance(std::filesystem::directory_iterator(table),
                                std::filesystem::directory_iterator()));
}

// Many connections that have each made a call hold their sockets and no more: what the gateway
// holds on the bus (and makes the services hold) is bounded by the bus instance cap and is given
// back by connections gone quiet.
TEST_F(ServerTest, DescriptorsOnTheBusFollowTheInstanceCapNotTheConnections) {
    start({"--max-bus-instances", "2"});
    RawClient first(port);
    expectEcho(first);
    const size_t withOneCall = descriptorsOf(server->pid());
    constexpr size_t kMore = 12;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < kMore; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        expectEcho(*clients.back());
    }
    // Each connection adds its socket and its thread's wait set and wake-up; quiet ones give
    // their instance, with its conversation, back within a second.
    const size_t bound = withOneCall + 3 * kMore;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (descriptorsOf(server->pid()) > bound && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(descriptorsOf(server->pid()), bound);
    for (auto& client : clients)
        expectEcho(*client);
}

// One connection that calls many sids keeps conversations with a few of them only: each costs
// descriptors in the gateway and in the service.
TEST_F(ServerTest, AConnectionCallingManySidsKeepsAFewConversationsOpen) {
    start({});
    constexpr uint32_t kSids = 16;
    std::vector<std::unique_ptr<ServiceThread>> services;
    for (uint32_t i = 0; i < kSids; ++i) {
        services.push_back(std::make_unique<ServiceThread>(kSid + 1 + i, kType));
        ASSERT_TRUE(services.back()->ready());
    }
    RawClient client(port);
    expectEcho(client);
    const size_t withOneConversation = descriptorsOf(server->pid());
    for (uint32_t i = 0; i < kSids; ++i) {
        const std::vector<uint8_t> body = {uint8_t(i)};
        ASSERT_TRUE(client.sendRequest(requestHeader(kSid + 1 + i, kType, kEcho, 1, 1), body));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, body);
    }
    // A conversation takes a socket and the three ends of its bells, and a few more are kept
    // than the first; sixteen would take 64 descriptors more.
    EXPECT_LE(descriptorsOf(server->pid()), withOneConversation + 4 * 8);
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
