// SPDX-License-Identifier: Apache-2.0
// dtcpqiro as a real process on loopback, calling a service that runs on the bus of the test
// process.
#include <csignal>
#include <cstring>
#include <thread>

#include "server_fixture.h"

namespace qiro::testing {
namespace {

// Returns `count` bytes where byte i is i*7 mod 256 (index 40 gives 280, stored as 24). Because 7
// and 256 share no factor, each run of 256 bytes holds every value once, so a dropped, repeated or
// shifted byte changes the comparison.
std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

// Starts a real server on the fixture's port before each test and keeps it in the inherited
// `server` field. Subclasses change only its command line, by overriding `arguments()`.
class DtcpqiroTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        // `arguments()` is virtual and is called here in SetUp, not in a constructor, so a
        // subclass's override is the one that runs.
        server = startServer(port, arguments());
        ASSERT_NE(server, nullptr);
    }
    virtual std::vector<std::string> arguments() { return {}; }
};

// The capacity of 64 is larger than the 40-byte body, so the reply has room to spare. The reply
// must still carry back exactly the 40 bytes sent.
TEST_F(DtcpqiroTest, ReplyCarriesSidCodeAndTheAnswer) {
    RawClient client(port);
    const std::vector<uint8_t> body = counting(40);
    ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kEcho, 40, 64), body));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::memcmp(&reply->header.magic, "QirR", 4), 0);
    EXPECT_EQ(reply->header.sid, kSid);
    EXPECT_EQ(reply->header.type, kType);
    EXPECT_EQ(reply->header.code, uint32_t(kEcho));
    EXPECT_EQ(reply->header.lengthOrStatus, 0u);
    EXPECT_EQ(reply->body, body);
}

// Each call to send carries a single byte, so the server has to build the frame across many
// partial reads.
TEST_F(DtcpqiroTest, FrameSentByteByByteIsServed) {
    RawClient client(port);
    const std::vector<uint8_t> frame =
        frameBytes(requestHeader(kSid, kType, kEcho, 30, 30), counting(30));
    for (uint8_t byte : frame)
        ASSERT_TRUE(client.send(&byte, 1));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, counting(30));
}

// Three failing calls and then an echo, all on one connection: no status closes it. The first call
// uses type 9, which is not the service's type. The second uses an sid one past kSid. The third
// asks for a 6-byte echo with room for only 3.
TEST_F(DtcpqiroTest, StatusesTravelBackAndTheConnectionStays) {
    RawClient client(port);
    ASSERT_TRUE(client.sendRequest(requestHeader(kSid, 9, kEcho, 2, 8), {1, 2}));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.lengthOrStatus, uint32_t(CallStatus::WrongType));
    EXPECT_EQ(reply->header.type, kType) << "the service's own type comes back";
    EXPECT_TRUE(reply->body.empty());

    ASSERT_TRUE(client.sendRequest(requestHeader(kSid + 1, kType, kEcho, 0, 8)));
    reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.lengthOrStatus, uint32_t(CallStatus::NoService));

    ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kEcho, 6, 3), counting(6)));
    reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.lengthOrStatus, uint32_t(CallStatus::ReplyTooLong));
    EXPECT_EQ(reply->header.capacityOrLength, 0u);

    expectEcho(client, {5, 6, 7});
}

// The second client's header carries the reply magic "QirR" where a request magic belongs. Only
// that connection is closed; the other client is served both before and after.
TEST_F(DtcpqiroTest, BadMagicClosesThatConnectionOnly) {
    RawClient other(port);
    expectEcho(other, {1});
    RawClient client(port);
    MessageHeader header = requestHeader(kSid, kType, kEcho, 0, 0);
    std::memcpy(&header.magic, "QirR", 4);
    ASSERT_TRUE(client.sendRequest(header));
    EXPECT_TRUE(client.closedByPeer());
    expectEcho(other, {2});
}

// The frame promises 100 body bytes but delivers 2. The inner scope ends that client before the
// next one connects, which then must still be served.
TEST_F(DtcpqiroTest, BodyCutShortGetsNoReply) {
    {
        RawClient client(port);
        ASSERT_TRUE(client.send(frameBytes(requestHeader(kSid, kType, kEcho, 100, 100), {1, 2})));
    }
    RawClient next(port);
    expectEcho(next, {3});
}

TEST_F(DtcpqiroTest, TwoClientsAreServedInParallel) {
    RawClient slow(port);
    const std::vector<uint8_t> frame =
        frameBytes(requestHeader(kSid, kType, kEcho, 8, 8), counting(8));
    // The first client stops in the middle of its frame; the second is served meanwhile.
    ASSERT_TRUE(slow.send(frame.data(), 12));
    RawClient quick(port);
    expectEcho(quick, counting(20));
    // The rest of the slow client's frame arrives only after the quick client has had its whole
    // answer.
    ASSERT_TRUE(slow.send(frame.data() + 12, frame.size() - 12));
    const auto reply = slow.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, counting(8));
}

// After a 1 MiB echo, kPattern is asked for 3<<20 = 3145728 bytes; its four little-endian bytes
// are 0, 0, 48, 0. The reply is checked at every 4099th index. 4099 is not a multiple of 256, so
// the samples fall at many different low-byte values.
TEST_F(DtcpqiroTest, LargeCallsCrossWhole) {
    RawClient client(port);
    expectEcho(client, counting(1 << 20));
    const uint32_t count = 3 << 20;
    ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kPattern, 4, count),
                                   {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), 0}));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->body.size(), count);
    for (uint32_t i = 0; i < count; i += 4099)
        ASSERT_EQ(reply->body[i], uint8_t(i));
}

// The second process is given the same gateway port, which is already taken. It must exit with
// status 1 after printing its banner and the listen error. The first server keeps serving
// afterward.
TEST_F(DtcpqiroTest, SecondCopyOnATakenPortPrintsTcpListenAndFails) {
    ChildProcess second(programPath("dtcpqiro"), {}, gatewayEnvironment(port));
    const auto status = second.waitForExit(20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.output(), "TCP/IP to QIRO translator v1.00\n");
    EXPECT_NE(second.errors().find("TcpListen: "), std::string::npos) << second.errors();
    EXPECT_NE(second.errors().find("Address already in use"), std::string::npos) << second.errors();
    RawClient client(port);
    expectEcho(client, {9});
}

// SIGTERM with one connection that never sent anything and one that has finished its call. The
// exit is 0, the log has the drain line, and both clients see the close.
TEST_F(DtcpqiroTest, TerminationClosesIdleConnectionsAndLogsTheStop) {
    RawClient idle(port);
    RawClient used(port);
    expectEcho(used, {1});
    const auto status = server->stop(SIGTERM, 20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(server->output(), "TCP/IP to QIRO translator v1.00\n");
    EXPECT_NE(server->errors().find("<5>stopped: every call in flight was answered\n"),
              std::string::npos)
        << server->errors();
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(used.closedByPeer());
}

// Passes "1000" as the only command-line argument. The echo sizes below lie both under and over
// that number.
class DtcpqiroWithLimit : public DtcpqiroTest {
  protected:
    std::vector<std::string> arguments() override { return {"1000"}; }
};

TEST_F(DtcpqiroWithLimit, CallsAroundTheLimitAreServed) {
    RawClient client(port);
    for (size_t size : {1500u, 2002u, 1500u, 10u, 0u, 5000u})
        expectEcho(client, counting(size));
}

}  // namespace
}  // namespace qiro::testing
