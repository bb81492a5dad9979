// SPDX-License-Identifier: Apache-2.0
// Who may call through dtcpqiro, tried as real peers would: addresses outside the allow-list,
// sids not exported, and clients that fail the TLS handshake. None of them may reach the bus.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "support/certificates.h"
#include "support/gateway_processes.h"
#include "support/loopback.h"
#include "support/test_service.h"
#include "support/tls_client.h"

namespace qiro::testing {
namespace {

// kSid is 200, inside --export 100-200. kHiddenSid is 201, which is served on the bus but falls
// outside that range. Both services take kType.
constexpr uint32_t kSid = 200;
constexpr uint32_t kHiddenSid = 201;
constexpr uint32_t kType = 5;

class AccessTest : public ::testing::Test {
  protected:
    // Both services must be ready before any gateway starts, so a missing reply in expectRefused
    // comes from the gateway and not from an absent service.
    void SetUp() override { ASSERT_TRUE(service.ready() && hidden.ready()); }

    // Each call replaces the gateway held in server. The loop tests pick a fresh port before
    // calling it again.
    void start(const std::vector<std::string>& arguments) {
        server = startServer(port, arguments);
        ASSERT_NE(server, nullptr);
    }

    // One echo call; the reply must carry the request back.
    static void expectEcho(RawClient& client, uint32_t sid = kSid) {
        // The body 9 8 7 6 is sent with length 4 and reply room 4, so the echo fits whole.
        // lengthOrStatus 0 is the success expected.
        const std::vector<uint8_t> body = {9, 8, 7, 6};
        ASSERT_TRUE(client.sendRequest(requestHeader(sid, kType, kEcho, 4, 4), body));
        const auto reply = client.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header.lengthOrStatus, 0u);
        EXPECT_EQ(reply->body, body);
    }

    // Sends a valid request for the served sid; the server must end the connection without a
    // reply and without calling the service.
    static void expectRefused(RawClient& client) {
        // The call counter is read before sending, so a refused peer that still reached the
        // service would show as a difference. The send result is not checked, since the gateway
        // may already have closed the socket.
        const uint64_t callsBefore = testServiceCalls();
        client.sendRequest(requestHeader(kSid, kType, kEcho, 4, 4), {1, 2, 3, 4});
        EXPECT_FALSE(client.readReply().has_value());
        EXPECT_EQ(testServiceCalls(), callsBefore);
    }

    // Waits up to 5 s for the server's log to hold `text`, after its first `from` bytes.
    bool logged(const std::string& text, size_t from = 0) {
        // The check polls every 20 ms because the log grows while the gateway runs. `from` lets a
        // check skip text logged before its own attempt.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server->errors().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    ServiceThread service{kSid, kType};
    ServiceThread hidden{kHiddenSid, kType};
    uint16_t port = freePort();
    std::unique_ptr<ChildProcess> server;
};

TEST_F(AccessTest, PeerOutsideTheAllowListIsClosedAtAcceptAndLogged) {
    start({"--allow", "10.0.0.0/8", "--allow", "::1/128"});
    RawClient client(port, 5000);
    ASSERT_TRUE(client.connected());
    expectRefused(client);
    EXPECT_TRUE(logged("<4>refused 127.0.0.1:"))
        << "a warning, as every refusal: " << server->errors();
    EXPECT_TRUE(server->running());
}

TEST_F(AccessTest, PeerInTheAllowListIsServed) {
    start({"--allow", "192.0.2.0/24", "--allow", "127.0.0.0/8"});
    RawClient client(port, 5000);
    expectEcho(client);
    EXPECT_EQ(server->errors().find("refused"), std::string::npos) << server->errors();
}

TEST_F(AccessTest, TheIPv4MappedNetworkLetsEveryIPv4PeerIn) {
    start({"--allow", "::ffff:0.0.0.0/96"});
    RawClient four("127.0.0.1", port, 5000);
    ASSERT_TRUE(four.connected());
    expectEcho(four);
    RawClient six("::1", port, 5000);
    ASSERT_TRUE(six.connected());
    expectRefused(six);
}

// The default listener takes IPv6 and IPv4 on one socket, where IPv4 peers arrive as
// IPv4-mapped IPv6 addresses: they must be matched as the IPv4 addresses they are.
TEST_F(AccessTest, AllowListTellsIPv6FromIPv4PeersOnADualStackListener) {
    struct Case {
        const char* allowed;
        const char* servedFrom;
        const char* refusedFrom;
    };
    // Each case allows one loopback family and expects the other to be refused. The log writes an
    // IPv6 peer in brackets, as [::1]:port, and an IPv4 peer bare.
    for (const Case& c :
         {Case{"::1/128", "::1", "127.0.0.1"}, Case{"127.0.0.0/8", "127.0.0.1", "::1"}}) {
        SCOPED_TRACE(c.allowed);
        // A fresh port is taken per case, since start replaces the gateway of the previous case.
        port = freePort();
        start({"--allow", c.allowed});
        RawClient served(c.servedFrom, port, 5000);
        ASSERT_TRUE(served.connected());
        expectEcho(served);
        RawClient refused(c.refusedFrom, port, 5000);
        ASSERT_TRUE(refused.connected());
        expectRefused(refused);
        EXPECT_TRUE(
            logged(std::string("refused ") + (c.refusedFrom[0] == ':' ? "[::1]:" : "127.0.0.1:")))
            << server->errors();
    }
}

TEST_F(AccessTest, StartUpWarnsWhenListeningBeyondLoopbackWithNeitherAllowListNorTls) {
    const std::string warning = "listening beyond loopback with neither --allow nor TLS";
    const std::string loopback = "127.0.0.1:0";
    struct Case {
        std::vector<std::string> arguments;
        bool warned;
    };
    // Only the start with no options must warn. Listening on loopback, an allow-list, or TLS each
    // silence the warning.
    for (const Case& c : {Case{{}, true}, Case{{"--listen", loopback}, false},
                          Case{{"--allow", "127.0.0.0/8"}, false},
                          Case{tlsOptions(trustedCertificates().server()), false}}) {
        start(c.arguments);
        // The test waits for "peers: " so that start-up logging, including any warning, has been
        // written before the check.
        ASSERT_TRUE(logged("peers: "));
        EXPECT_EQ(server->errors().find(warning) != std::string::npos, c.warned)
            << server->errors();
        // The next case reuses the same port, so this gateway is dropped first.
        server.reset();
    }
}

// Each set holds one bad value in arguments[1]: an address with bits past its /16 prefix, a
// reversed range 9-3, and a word where a network belongs. The gateway must exit with status 2 and
// name that value.
TEST_F(AccessTest, MalformedAllowOrExportEndsTheProgramWithAMessage) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--allow", "10.1.2.3/16"},
          {"--export", "9-3"},
          {"--allow", "somewhere"}}) {
        ChildProcess program(programPath("dtcpqiro"), arguments, gatewayEnvironment(port));
        const auto status = program.waitForExit(20000);
        ASSERT_TRUE(status.has_value()) << arguments[1];
        EXPECT_EQ(*status, 2) << arguments[1];
        EXPECT_NE(program.errors().find(arguments[1]), std::string::npos) << program.errors();
    }
}

TEST_F(AccessTest, SidNotExportedIsAnsweredAsOneNobodyServesWithoutABusCall) {
    start({"--export", "100-200", "--export", "300"});
    RawClient client(port, 5000);
    expectEcho(client);
    // The hidden sid is served on the bus, the unserved one is not: the peer must not tell them
    // apart, and must not learn the hidden service's type.
    std::optional<Reply> answers[2];
    const uint64_t callsBefore = testServiceCalls();
    for (int i = 0; i < 2; ++i) {
        // Sid 201 is on the bus but not exported, while 4000 is served by nobody.
        const uint32_t sid = i == 0 ? kHiddenSid : 4000;
        ASSERT_TRUE(client.sendRequest(requestHeader(sid, 9, kEcho, 2, 8), {1, 2}));
        answers[i] = client.readReply();
        ASSERT_TRUE(answers[i].has_value()) << sid;
        // Both answers carry NoService, the caller's type 9 rather than the hidden service's type
        // 5, and no reply room.
        EXPECT_EQ(answers[i]->header.lengthOrStatus, uint32_t(CallStatus::NoService));
        EXPECT_EQ(answers[i]->header.type, 9u);
        EXPECT_EQ(answers[i]->header.capacityOrLength, 0u);
    }
    // Neither sid reaches a service.
    EXPECT_EQ(testServiceCalls(), callsBefore);
    // Once the sid is copied over, the two headers must match byte for byte across kHeaderSize, so
    // nothing else tells the two sids apart.
    answers[1]->header.sid = kHiddenSid;
    EXPECT_EQ(std::memcmp(&answers[0]->header, &answers[1]->header, kHeaderSize), 0);
    // The connection stays, as after any status.
    expectEcho(client);
}

// With no --export, every sid can be called, including 201.
TEST_F(AccessTest, WithoutExportsEverySidIsServed) {
    start({});
    RawClient client(port, 5000);
    expectEcho(client, kHiddenSid);
}

// A client that connects and never handshakes holds its connection for no longer than a frame
// may take.
TEST_F(AccessTest, AStalledTlsHandshakeIsCutAtTheFrameTimeout) {
    // The 500 ms frame timeout also bounds the handshake. The client waits up to 8 s, so finishing
    // under 6 s shows the gateway made the cut.
    std::vector<std::string> arguments = tlsOptions(trustedCertificates().server());
    arguments.insert(arguments.end(), {"--frame-timeout", "500ms"});
    start(arguments);
    const auto begin = std::chrono::steady_clock::now();
    RawClient silent(port, 8000);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    EXPECT_TRUE(logged("refused in the TLS handshake")) << server->errors();
}

// Every test in this class runs against a gateway that requires TLS with the trusted server
// certificates.
class TlsAccessTest : public AccessTest {
  protected:
    void SetUp() override {
        AccessTest::SetUp();
        start(tlsOptions(trustedCertificates().server()));
    }
};

// Two calls on one session show that the connection stays after a reply.
TEST_F(TlsAccessTest, ClientWithTheRightCertificateIsServed) {
    TlsClient client(port, trustedCertificates().client());
    ASSERT_TRUE(client.handshakeDone());
    expectEcho(client);
    expectEcho(client);
    EXPECT_TRUE(logged("TLS 1.3 with client certificates"));
}

TEST_F(TlsAccessTest, ClientsWithoutTheRightCertificateAreRefusedAndLogged) {
    const auto& trusted = trustedCertificates();
    const auto& stranger = strangerCertificates();
    struct Case {
        const char* what;
        std::function<std::unique_ptr<RawClient>()> connect;
        const char* reason;
    };
    // Plain frames fail as a TLS record with "wrong version number". A client with no certificate,
    // or with one from another authority, fails on the certificate. Each client still trusts the
    // server's authority, so only the client side differs.
    const std::vector<Case> cases = {
        {"plain frames", [&] { return std::make_unique<RawClient>(port, 5000); },
         "wrong version number"},
        {"no certificate",
         [&] {
             return std::make_unique<TlsClient>(port, TlsFiles{"", "", trusted.authority()},
                                                "localhost", 5000);
         },
         "certificate"},
        {"certificate of another authority",
         [&] {
             return std::make_unique<TlsClient>(
                 port,
                 TlsFiles{stranger.client().certificate, stranger.client().key,
                          trusted.authority()},
                 "localhost", 5000);
         },
         "certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log size is taken before each attempt, so the reasons are looked for only in text
        // that attempt caused.
        const size_t refusalsBefore = server->errors().size();
        auto client = c.connect();
        ASSERT_TRUE(client->connected());
        expectRefused(*client);
        EXPECT_TRUE(logged("refused in the TLS handshake: ", refusalsBefore));
        EXPECT_TRUE(logged(c.reason, refusalsBefore)) << server->errors();
    }
    // A trusted client after all the refusals shows that the gateway still serves.
    TlsClient after(port, trusted.client());
    expectEcho(after);
}

TEST_F(TlsAccessTest, BrokenRecordAfterTheHandshakeEndsTheConnectionWithoutAReply) {
    // Both begin with a five-byte record header whose last two bytes give the length. cut claims
    // 0x40 bytes but carries 3. garbage carries all its 0x30 bytes, each 0x5A.
    std::vector<uint8_t> cut = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
    std::vector<uint8_t> garbage = {0x17, 0x03, 0x03, 0x00, 0x30};
    garbage.resize(5 + 0x30, 0x5A);
    for (const auto& bytes : {cut, garbage}) {
        TlsClient client(port, trustedCertificates().client(), "localhost", 5000);
        expectEcho(client);
        const uint64_t callsBefore = testServiceCalls();
        // Raw bytes under the session: a record that stops half-way (and then the client's
        // side ends), or one that does not decrypt.
        ASSERT_EQ(::send(client.socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  ssize_t(bytes.size()));
        // Half-closing the write side tells the gateway no more bytes will come, so the cut record
        // cannot wait for the rest.
        shutdown(client.socket(), SHUT_WR);
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_EQ(testServiceCalls(), callsBefore);
    }
    // A new trusted session after both broken ones shows the gateway still serves.
    TlsClient after(port, trustedCertificates().client());
    expectEcho(after);
}

}  // namespace
}  // namespace qiro::testing
