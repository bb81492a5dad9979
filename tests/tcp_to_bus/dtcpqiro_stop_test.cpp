// SPDX-License-Identifier: Apache-2.0
// How dtcpqiro stops: on SIGTERM or SIGINT, calls in flight are answered before it exits, within
// the drain time; those that outlast it are counted and the exit status says so.
#include <chrono>
#include <csignal>
#include <thread>

#include "server_fixture.h"

namespace qiro::testing {
namespace {

class StopSignal : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, CallsInFlightAreAnsweredThenItExitsZero) {
    start({});
    // Used once before the slow calls, so that its echo does not queue behind them.
    RawClient idle(port, kShortWaitMs);
    expectEcho(idle);
    constexpr int kCallers = 8;
    const size_t acceptedBefore = countInLog("accepted ");
    std::vector<std::unique_ptr<RawClient>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<RawClient>(port, 10000));
        ASSERT_TRUE(sendSlowEcho(*callers.back(), 150));
    }
    // The service answers one call at a time: all eight are in flight for over a second, once
    // the gateway has taken them all in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countInLog("accepted ") < acceptedBefore + kCallers &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(server->pid(), GetParam()), 0);
    EXPECT_TRUE(idle.closedByPeer()) << "an idle connection is closed at once";
    for (auto& caller : callers) {
        const auto reply = caller->readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.lengthOrStatus, 0u);
        EXPECT_EQ(reply->body.size(), 4u);
        EXPECT_TRUE(caller->closedByPeer()) << "no further frame is read";
    }
    const auto status = server->waitForExit(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(server->output(), "TCP/IP to QIRO translator v1.00\n");
    EXPECT_NE(server->errors().find("every call in flight was answered"), std::string::npos)
        << server->errors();
    EXPECT_FALSE(RawClient(port).connected()) << "nothing listens any more";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST_F(ServerTest, CallsOutlastingTheDrainTimeAreCountedAndTheExitStatusIsOne) {
    start({"--drain-timeout", "300ms"});
    RawClient slow(port);
    ASSERT_TRUE(sendSlowEcho(slow, 4000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = std::chrono::steady_clock::now();
    const auto status = server->stop(SIGTERM, 10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    EXPECT_NE(server->errors().find("<3>stopped: 1 calls abandoned"), std::string::npos)
        << server->errors();
}

// A connection whose frame has not come in whole has made no call, even while it waits for what
// a slow call holds (the one bus instance, or the memory budget): only the slow call is
// abandoned, and the stop ends with the drain time rather than the longer wait.
struct HeldByASlowCall {
    const char* name;
    std::vector<std::string> options;
    uint32_t slowCallRoom;
    uint32_t waitingRoom;
};

void PrintTo(const HeldByASlowCall& held, std::ostream* out) {
    *out << held.name;
}

class StopWithAHeaderWaiting : public ServerTest,
                               public ::testing::WithParamInterface<HeldByASlowCall> {};

TEST_P(StopWithAHeaderWaiting, OnlyCallsThatReachedTheBusCountAsAbandoned) {
    std::vector<std::string> options = {"--drain-timeout", "300ms"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    start(options);
    RawClient idle(port, kShortWaitMs);
    RawClient slow(port, 10000);
    const uint32_t waitMs = 6000;
    ASSERT_TRUE(slow.sendRequest(
        requestHeader(kSid, kType, kSlowEcho, 4, GetParam().slowCallRoom),
        {uint8_t(waitMs), uint8_t(waitMs >> 8), uint8_t(waitMs >> 16), uint8_t(waitMs >> 24)}));
    ASSERT_TRUE(waitForLog("accepted", 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A header whose body never comes.
    RawClient headerOnly(port, 10000);
    const std::vector<uint8_t> frame = frameBytes(
        requestHeader(kSid, kType, kEcho, 8, GetParam().waitingRoom), std::vector<uint8_t>(8, 4));
    ASSERT_TRUE(headerOnly.send(frame.data(), kHeaderSize));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = std::chrono::steady_clock::now();
    const auto status = server->stop(SIGTERM, 10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_NE(server->errors().find("<3>stopped: 1 calls abandoned"), std::string::npos)
        << server->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopWithAHeaderWaiting,
    ::testing::Values(HeldByASlowCall{"ForTheOneBusInstance", {"--max-bus-instances", "1"}, 4, 8},
                      HeldByASlowCall{"ForMemory", {"--memory-budget", "64K"}, 48 << 10, 32 << 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that has not come in whole has made no call: the stop closes its connection at once
// rather than waiting the drain time for it, and nothing is abandoned.
TEST_F(ServerTest, AHalfReceivedFrameIsClosedAtOnceByTheStop) {
    start({"--drain-timeout", "20s"});
    const std::vector<uint8_t> frame =
        frameBytes(requestHeader(kSid, kType, kEcho, 8, 8), std::vector<uint8_t>(8, 4));
    RawClient halfHeader(port, 10000);
    ASSERT_TRUE(halfHeader.send(frame.data(), 10));
    RawClient halfBody(port, 10000);
    ASSERT_TRUE(halfBody.send(frame.data(), kHeaderSize + 3));
    ASSERT_TRUE(waitForLog("accepted", 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = std::chrono::steady_clock::now();
    const auto status = server->stop(SIGTERM, 15000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << server->errors();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(halfHeader.closedByPeer());
    EXPECT_TRUE(halfBody.closedByPeer());
    EXPECT_NE(server->errors().find("0 with a call under way"), std::string::npos)
        << server->errors();
    EXPECT_NE(server->errors().find("every call in flight was answered"), std::string::npos)
        << server->errors();
}

}  // namespace
}  // namespace qiro::testing
