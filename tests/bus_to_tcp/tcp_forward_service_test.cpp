// SPDX-License-Identifier: Apache-2.0
// The forwarding service against a scripted remote gateway: what it sends, which replies it
// passes on, when it drops its connection and how it comes back.
#include "bus_to_tcp/tcp_forward_service.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fake_gateway.h"
#include "support/loopback.h"

namespace qiro {
namespace {

using testing::Answer;
using testing::FakeGateway;
using testing::replyFrame;
using testing::Request;

// The gateway port is read once per process, so every test of this binary shares one. The test
// holds it for its whole run: the fakes listen on it in turn, and between them it refuses.
const uint16_t kPort = [] {
    // Static, so the reservation lasts for the whole process and the port stays taken between the
    // fakes.
    static const testing::ReservedPort reserved;
    // Set during static initialisation, before any test builds a service that reads the variable.
    setenv("QIRO_GATEWAY_PORT", std::to_string(reserved.port()).c_str(), 1);
    return reserved.port();
}();

constexpr uint32_t kLocalSid = 100;
constexpr uint32_t kRemoteSid = 200;
constexpr uint32_t kType = 5;

Answer echo(const Request& request) {
    return {replyFrame(request.header, 0, request.body)};
}

class ForwardTest : public ::testing::Test {
  protected:
    // The second value of the pair is the 400 ms reply timeout that the trickle test relies on.
    explicit ForwardTest(const char* host = "127.0.0.1")
        : service(kLocalSid, kType, host, kRemoteSid, {2000, 400}) {}

    // Forwards `request` with `room` bytes of reply room; the reply lands in `reply`.
    CallStatus forward(uint32_t code, std::vector<uint8_t> request, uint32_t room = 64) {
        // One buffer carries both the request in and the reply out, so it must fit the larger of
        // the two: forward(0, {1, 2, 3}, 10) makes 10 bytes whose first 3 are the request.
        reply.assign(std::max<size_t>(room, request.size()), 0);
        std::copy(request.begin(), request.end(), reply.begin());
        // The room goes in as the reply length and comes back as the reply's actual length.
        replyLength = room;
        return service.handleRequest(code, reply.data(), uint32_t(request.size()), reply.data(),
                                     &replyLength);
    }

    TcpForwardService service;
    std::vector<uint8_t> reply;
    uint32_t replyLength = 0;
};

TEST_F(ForwardTest, RequestGoesToTheRemoteSidWithOwnTypeAndTheReplyComesBack) {
    FakeGateway remote(kPort, echo);
    ASSERT_EQ(forward(0, {1, 2, 3}, 10), CallStatus::Ok);
    EXPECT_EQ(replyLength, 3u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 3),
              (std::vector<uint8_t>{1, 2, 3}));
    const auto requests = remote.requests();
    ASSERT_EQ(requests.size(), 1u);
    const MessageHeader& sent = requests[0].header;
    EXPECT_EQ(sent.magic, kRequestMagic);
    EXPECT_EQ(sent.sid, kRemoteSid);
    EXPECT_EQ(sent.type, kType);
    EXPECT_EQ(sent.code, 0u) << "code 0 is forwarded, not answered locally";
    EXPECT_EQ(sent.lengthOrStatus, 3u);
    // The reply room of 10 travels to the remote side in the header's capacity field.
    EXPECT_EQ(sent.capacityOrLength, 10u);
}

TEST_F(ForwardTest, ConnectionIsMadeOnceAndKept) {
    FakeGateway remote(kPort, echo);
    EXPECT_FALSE(service.connected()) << "nothing is connected before the first request";
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(forward(1, {uint8_t(i)}), CallStatus::Ok);
    // Three requests over a single accepted connection show that the service reuses its connection
    // instead of dialling once per request.
    EXPECT_EQ(remote.connectionsAccepted(), 1);
}

TEST_F(ForwardTest, EmptyRequestSendsTheHeaderAlone) {
    FakeGateway remote(kPort, echo);
    // Both request and room are 0 bytes, so the header alone goes out and an empty reply must fit.
    ASSERT_EQ(forward(1, {}, 0), CallStatus::Ok);
    EXPECT_EQ(replyLength, 0u);
    ASSERT_EQ(remote.requests().size(), 1u);
    EXPECT_TRUE(remote.requests()[0].body.empty());
}

// One scripted first reply, the status the service must give for it, and whether its connection
// should still be up afterwards.
struct ReplyCase {
    const char* name;
    std::function<Answer(const Request&)> script;
    CallStatus status;
    bool keepsConnection;
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const ReplyCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class RemoteReply : public ForwardTest, public ::testing::WithParamInterface<ReplyCase> {};

// Each reply is followed by a good request: it shows whether the connection was kept or made
// anew.
TEST_P(RemoteReply, GivesItsStatusAndKeepsOrDropsTheConnection) {
    // `first` is shared by every connection of this fake, so after a dropped connection the new
    // one gets echo rather than the case's script again.
    bool first = true;
    FakeGateway remote(kPort, [&](const Request& request) {
        // std::exchange returns the old value and clears it: the first request gets the case's
        // script, every later one echo.
        if (!std::exchange(first, false))
            return echo(request);
        return GetParam().script(request);
    });
    // The 2-byte request with 4 bytes of room: the 5-byte body case overflows exactly this room.
    EXPECT_EQ(forward(1, {7, 7}, 4), GetParam().status);
    EXPECT_EQ(service.connected(), GetParam().keepsConnection);
    ASSERT_EQ(forward(1, {8}), CallStatus::Ok) << "the next request is served";
    EXPECT_EQ(reply[0], 8);
    // A dropped connection forces a second accept on the next request, so 2 accepts mean dropped
    // and 1 means kept.
    EXPECT_EQ(remote.connectionsAccepted(), GetParam().keepsConnection ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RemoteReply,
    ::testing::Values(ReplyCase{"NoServiceClosesTheConnection",
                                [](const Request& r) { return Answer{replyFrame(r.header, 1)}; },
                                CallStatus::NoService, false},
                      ReplyCase{"BusErrorOfABrokenRemoteClosesTheConnection",
                                [](const Request& r) { return Answer{replyFrame(r.header, 5)}; },
                                CallStatus::BusError, false},
                      ReplyCase{
                          "WrongTypeIsPassedOnAndTheConnectionKept",
                          [](const Request& r) { return Answer{replyFrame(r.header, 7, {}, 99)}; },
                          CallStatus::WrongType, true},
                      ReplyCase{"UnknownStatusIsPassedOnUnchanged",
                                [](const Request& r) { return Answer{replyFrame(r.header, 4242)}; },
                                CallStatus(4242), true},
                      ReplyCase{"ReplyLongerThanTheRoomIsReplyTooLongAndCloses",
                                [](const Request& r) {
                                    // A 5-byte body against 4 bytes of room.
                                    return Answer{replyFrame(r.header, 0, {1, 2, 3, 4, 5})};
                                },
                                CallStatus::ReplyTooLong, false},
                      ReplyCase{"RequestMagicInReplyIsNoService",
                                [](const Request& r) {
                                    auto bytes = replyFrame(r.header, 0);
                                    // Overwrites the reply's first four bytes; the case name calls
                                    // them the request magic.
                                    std::memcpy(bytes.data(), "QirC", 4);
                                    return Answer{bytes};
                                },
                                CallStatus::NoService, false},
                      ReplyCase{"ReplyHeaderCutShortIsNoService",
                                [](const Request& r) {
                                    auto bytes = replyFrame(r.header, 0);
                                    bytes.resize(10);
                                    // `close` is set so the client meets end of stream at once
                                    // instead of waiting out its reply timeout.
                                    return Answer{bytes, true};
                                },
                                CallStatus::NoService, false},
                      ReplyCase{"ReplyBodyCutShortIsNoService",
                                [](const Request& r) {
                                    auto bytes = replyFrame(r.header, 0, {1, 2, 3});
                                    // One byte short of the 3 the header announces, then closed.
                                    bytes.pop_back();
                                    return Answer{bytes, true};
                                },
                                CallStatus::NoService, false},
                      ReplyCase{"ReplyForAnotherSidIsABrokenRemote",
                                [](const Request& r) {
                                    MessageHeader other = r.header;
                                    // A reply for another sid is a reply to some other request;
                                    // the service counts that as a broken remote and drops the
                                    // connection.
                                    other.sid += 1;
                                    return Answer{replyFrame(other, 0, {9})};
                                },
                                CallStatus::BusError, false},
                      ReplyCase{"ReplyForAnotherCodeIsABrokenRemote",
                                [](const Request& r) {
                                    MessageHeader other = r.header;
                                    other.code += 1;
                                    return Answer{replyFrame(other, 7)};
                                },
                                CallStatus::BusError, false},
                      ReplyCase{"SilentPeerTimesOutAndCloses",
                                [](const Request&) {
                                    // No bytes, no close, hang: the peer goes silent and only the
                                    // reply timeout ends the call.
                                    return Answer{{}, false, true};
                                },
                                CallStatus::Timeout, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardTest, RestartedRemoteIsNoticedBeforeSendingAndTheRequestGoesOnce) {
    {
        // Leaving this scope destroys the fake, closing its listener and the service's open
        // connection.
        FakeGateway first(kPort, echo);
        ASSERT_EQ(forward(1, {1}), CallStatus::Ok);
    }
    FakeGateway second(kPort, echo);
    // The service holds a connection to the destroyed fake; it must find that out before writing,
    // or the request would go to a dead socket.
    ASSERT_EQ(forward(1, {2}), CallStatus::Ok) << "the stale connection is replaced first";
    EXPECT_EQ(reply[0], 2);
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].body, std::vector<uint8_t>{2});
    // One accept and one request show that the request reached the new fake once, over a fresh
    // connection.
    EXPECT_EQ(second.connectionsAccepted(), 1);
}

TEST_F(ForwardTest, AReplyTrickledPastTheReplyTimeoutTimesOut) {
    // Each byte comes well within the reply timeout of 400 ms, the whole reply only after 4 s.
    FakeGateway remote(kPort, [](const Request& request) {
        // Fields in order: bytes, close false, hang false, 180 ms between bytes.
        return Answer{replyFrame(request.header, 0, std::vector<uint8_t>(20, 1)), false, false,
                      180};
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(forward(1, {1}), CallStatus::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_FALSE(service.connected()) << "a late reply is never taken for the next request's";
}

TEST_F(ForwardTest, ARequestLostAfterItWasSentIsNotSentAgain) {
    int seen = 0;
    // `seen` counts across connections, so only the very first request is dropped.
    FakeGateway remote(kPort, [&](const Request& request) {
        // The first request is taken and the connection dropped without an answer.
        return ++seen == 1 ? Answer{{}, true} : echo(request);
    });
    // The service must not resend the request on a new connection; the second request's arrival
    // below proves the link works again.
    EXPECT_EQ(forward(1, {1}), CallStatus::NoService);
    ASSERT_EQ(forward(1, {2}), CallStatus::Ok);
    const auto requests = remote.requests();
    ASSERT_EQ(requests.size(), 2u) << "each request reached the remote side once";
    EXPECT_EQ(requests[0].body, std::vector<uint8_t>{1});
    EXPECT_EQ(requests[1].body, std::vector<uint8_t>{2});
}

// No fake listens on the reserved port here, so each connect is refused and nothing stays
// connected.
TEST_F(ForwardTest, ClosedPortGivesNoServiceEveryTime) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(forward(1, {1}), CallStatus::NoService);
        EXPECT_FALSE(service.connected());
    }
}

// True when `host` resolves to an IPv6 address before an IPv4 one.
bool resolvesIPv6First(const char* host) {
    addrinfo hints{};
    // Limiting to stream sockets keeps each address from being listed once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup counts as false, so the test below skips rather than fails.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0)
        return false;
    bool sixSeen = false;
    bool fourAfter = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        sixSeen = sixSeen || entry->ai_family == AF_INET6;
        fourAfter = fourAfter || (sixSeen && entry->ai_family == AF_INET);
    }
    freeaddrinfo(found);
    return fourAfter;
}

class TwoAddressHost : public ForwardTest {
  protected:
    // localhost can resolve to more than one address, unlike the numeric default.
    TwoAddressHost() : ForwardTest("localhost") {}
};

TEST_F(TwoAddressHost, AnAddressThatRefusesIsPassedForTheNextOne) {
    if (!resolvesIPv6First("localhost"))
        GTEST_SKIP() << "localhost does not resolve to ::1 before 127.0.0.1 on this machine";
    // The remote side listens on 127.0.0.1 only: ::1, tried first, refuses.
    FakeGateway remote(kPort, echo);
    ASSERT_EQ(forward(1, {6}), CallStatus::Ok);
    EXPECT_EQ(reply[0], 6);
}

class UnresolvableHost : public ForwardTest {
  protected:
    // The .invalid top-level name is reserved and never resolves.
    UnresolvableHost() : ForwardTest("no-such-host.invalid") {}
};

TEST_F(UnresolvableHost, GivesNoServiceEveryTime) {
    // Run twice to show a failed lookup leaves nothing behind that changes the next call.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(forward(1, {1}), CallStatus::NoService);
}

}  // namespace
}  // namespace qiro
