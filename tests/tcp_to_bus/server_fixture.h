// SPDX-License-Identifier: Apache-2.0
// A dtcpqiro started with options of the test's choosing, in front of an echo service on the
// test's bus, and what the tests of its limits and its stop need around it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_processes.h"
#include "support/loopback.h"
#include "support/test_service.h"

namespace qiro::testing {

class ServerTest : public ::testing::Test {
  protected:
    static constexpr uint32_t kSid = 200;
    static constexpr uint32_t kType = 5;

    void SetUp() override { ASSERT_TRUE(service.ready()); }

    // Starts dtcpqiro with `arguments` and waits (a bounded while) until the connection that
    // found it listening has been let go, so that it no longer counts against any cap.
    void start(const std::vector<std::string>& arguments) {
        server = startServer(port, arguments);
        ASSERT_NE(server, nullptr);
        waitForLog("closed by the peer", 2000);
    }

    // Waits up to `waitMs` for `text` to appear in the server's log.
    bool waitForLog(const std::string& text, int waitMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (server->errors().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // How many times `text` is in the server's log so far.
    size_t countInLog(const std::string& text) {
        const std::string log = server->errors();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // One echo call on `client`; the reply must carry the request back.
    static void expectEcho(RawClient& client, const std::vector<uint8_t>& body = {1, 2, 3}) {
        ASSERT_TRUE(client.sendRequest(
            requestHeader(kSid, kType, kEcho, uint32_t(body.size()), uint32_t(body.size())), body));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.lengthOrStatus, 0u);
        EXPECT_EQ(reply->body, body);
    }

    // Sends a call that the service answers after `waitMs`, with `body` after the wait's 4 bytes.
    static bool sendSlowEcho(RawClient& client, uint32_t waitMs) {
        const std::vector<uint8_t> body = {uint8_t(waitMs), uint8_t(waitMs >> 8),
                                           uint8_t(waitMs >> 16), uint8_t(waitMs >> 24)};
        return client.sendRequest(requestHeader(kSid, kType, kSlowEcho, 4, 4), body);
    }

    ServiceThread service{kSid, kType};
    uint16_t port = freePort();
    std::unique_ptr<ChildProcess> server;
};

// How long the tests wait for something the server should do within a short limit.
constexpr int kShortWaitMs = 3000;

}  // namespace qiro::testing
