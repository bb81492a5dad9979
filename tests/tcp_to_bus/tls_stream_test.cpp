// SPDX-License-Identifier: Apache-2.0
// TLS connections between the two gateways' ends over a socket pair: who is let through the
// handshake, frames carried whole inside the session, and the bounds on every wait that a hostile
// peer could otherwise stretch.
#include "gateway/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/loopback.h"
#include "tcp_to_bus/socket_channel.h"

namespace qiro {
namespace {

using testing::strangerCertificates;
using testing::trustedCertificates;
using Clock = std::chrono::steady_clock;

// Every handshake in these tests gets this budget, both in serveOneEcho and in callOnce, so a
// refused or stalled handshake ends within five seconds instead of hanging the test.
constexpr int kHandshakeMs = 5000;

// Byte i is i * 31 + 7 cut to 8 bits, so each position differs from its neighbours and a dropped
// or misplaced byte shows in a comparison: 0 gives 7, 1 gives 38, and 9 gives 286 - 256 = 30.
std::vector<uint8_t> pattern(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(i * 31 + 7);
    return bytes;
}

// On failure the error text is recorded through EXPECT_NE, but null is still returned, so callers
// check the result with an ASSERT before using it.
std::unique_ptr<TlsContext> context(TlsContext::Side side, const TlsFiles& files) {
    std::string error;
    auto made = TlsContext::create(side, files, error);
    EXPECT_NE(made, nullptr) << error;
    return made;
}

// Each test gets one connected Unix stream pair: index 0 is the server's end and index 1 the
// client's, and TearDown closes both.
class TlsStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    }
    void TearDown() override {
        close(ends_[0]);
        close(ends_[1]);
    }
    SOCKET serverEnd() const { return ends_[0]; }
    SOCKET clientEnd() const { return ends_[1]; }

    int ends_[2] = {-1, -1};
};

// The server's side of one connection: the handshake, then one echoed frame through the channel
// the program uses. Gives the handshake's failure text, empty when the frame was echoed.
std::string serveOneEcho(const TlsContext& serverContext, SOCKET socket) {
    std::string error;
    auto stream = TlsStream::create(serverContext, socket, error);
    if (stream == nullptr)
        return error;
    // The stream's failure text is returned as it stands; the handshake cases search it for their
    // refusal words.
    if (!stream->handshake(kHandshakeMs))
        return stream->failure();
    // From here on the channel reads and writes through the TLS stream rather than the raw socket,
    // as the program does; the three 5000 values are its wait limits.
    SocketChannel channel(socket, {5000, 5000, 5000}, nullptr, stream.get());
    MessageHeader header{};
    if (!channel.receiveHeader(header))
        return "no request header: " + stream->failure();
    // The body's size is taken from the received header's lengthOrStatus, so the echo is exactly
    // as long as the request announced (3 MiB in LargeFramesCrossWhole).
    std::vector<uint8_t> body(header.lengthOrStatus);
    if (!channel.receiveBody(body.data(), uint32_t(body.size())))
        return "no request body: " + stream->failure();
    // Only the magic changes, so the reply carries the request's other header fields and its
    // length back unchanged.
    header.magic = kReplyMagic;
    if (!channel.sendReply(header, body.data(), uint32_t(body.size())))
        return "reply not sent: " + stream->failure();
    return "";
}

// The client's side: the handshake with `name` expected, one frame, its echo. True when the echo
// came back whole.
bool callOnce(TlsStream& stream, const std::string& name, const std::vector<uint8_t>& body) {
    // The expected name is set before the handshake, so the certificate check made during the
    // handshake compares against it; a name the certificate does not cover fails the handshake and
    // gives false.
    if (!stream.expectServerName(name) || !stream.handshake(kHandshakeMs))
        return false;
    // The fifth field is the body length, which the server uses to size its read and its echo.
    const MessageHeader request{kRequestMagic, 1, 2, 3, uint32_t(body.size()), 0};
    // writeFrame counts the bytes it wrote; success is header and body in full, e.g. kHeaderSize +
    // 40 for the 40-byte bodies of the handshake cases.
    if (stream.writeFrame(request, body.data(), uint32_t(body.size()), {5000, 5000}) !=
        kHeaderSize + body.size())
        return false;
    MessageHeader reply{};
    std::vector<uint8_t> echoed(body.size());
    // The header and body are read separately; the chain stops at the first short read or wrong
    // magic, and the echoed bytes must equal the sent ones exactly.
    return stream.readAll(&reply, kHeaderSize, {5000, 5000}) == kHeaderSize &&
           reply.magic == kReplyMagic &&
           stream.readAll(echoed.data(), uint32_t(echoed.size()), {5000, 5000}) == body.size() &&
           echoed == body;
}

// One row of the handshake table: the files each side loads, the name the client expects, whether
// the echo should come back, and a piece of text the refusing side's failure must hold.
struct HandshakeCase {
    const char* what;
    TlsFiles server;
    TlsFiles client;
    std::string name;
    bool accepted;
    // Part of the failure text of the side that refuses.
    const char* refusal;
};

TEST_F(TlsStreamTest, OnlyPeersWithCertificatesOfTheAuthorityAndTheRightNameGetThrough) {
    const auto& trusted = trustedCertificates();
    const auto& stranger = strangerCertificates();
    // The stranger's client certificate and key with the trusted authority: this client trusts the
    // real server but presents a certificate the server's authority did not sign.
    const TlsFiles strangerClient{stranger.client().certificate, stranger.client().key,
                                  trusted.authority()};
    // The mirror case: a server whose certificate is signed by the stranger authority, facing a
    // client that trusts only the real authority.
    const TlsFiles strangerServer{stranger.server().certificate, stranger.server().key,
                                  trusted.authority()};
    const std::vector<HandshakeCase> cases = {
        {"host name", trusted.server(), trusted.client(), "localhost", true, ""},
        {"IPv4 address", trusted.server(), trusted.client(), "127.0.0.1", true, ""},
        {"bracketed IPv6 address", trusted.server(), trusted.client(), "[::1]", true, ""},
        {"name not in the certificate", trusted.server(), trusted.client(), "gateway.example",
         false, "certificate refused"},
        {"address not in the certificate", trusted.server(), trusted.client(), "10.9.8.7", false,
         "certificate refused"},
        {"client certificate of another authority", trusted.server(), strangerClient, "localhost",
         false, "certificate"},
        {"server certificate of another authority", strangerServer, trusted.client(), "localhost",
         false, "certificate refused"},
    };
    // Each case gets fresh sockets and contexts, so a failed handshake cannot leave state behind
    // for the next one.
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        auto serverContext = context(TlsContext::Side::Server, c.server);
        auto clientContext = context(TlsContext::Side::Client, c.client);
        ASSERT_TRUE(serverContext && clientContext);
        // The server runs on its own thread because each side of the handshake blocks until the
        // other answers.
        auto served =
            std::async(std::launch::async, [&] { return serveOneEcho(*serverContext, ends[0]); });
        std::string error;
        auto client = TlsStream::create(*clientContext, ends[1], error);
        ASSERT_NE(client, nullptr) << error;
        const bool called = callOnce(*client, c.name, pattern(40));
        // A client that gave up says so to the server; one the server refused learns it here.
        client->close();
        // Shutting down the client's end gives the server end-of-stream, so a server still waiting
        // for a frame returns at once instead of waiting out its limits.
        shutdown(ends[1], SHUT_RDWR);
        // get() waits for the server thread, so the sockets are closed only once it is done with
        // them.
        const std::string serverFailure = served.get();
        EXPECT_EQ(called, c.accepted) << "client: " << client->failure();
        EXPECT_EQ(serverFailure.empty(), c.accepted) << serverFailure;
        if (!c.accepted) {
            // Both failure texts are joined, so the expected words may come from whichever side
            // refused.
            const std::string refusal = client->failure() + " | " + serverFailure;
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        }
        close(ends[0]);
        close(ends[1]);
    }
}

TEST_F(TlsStreamTest, ClientWithoutCertificateIsRefused) {
    auto serverContext = context(TlsContext::Side::Server, trustedCertificates().server());
    ASSERT_NE(serverContext, nullptr);
    auto served =
        std::async(std::launch::async, [&] { return serveOneEcho(*serverContext, serverEnd()); });
    // A client that trusts the server but has no certificate of its own.
    SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(
        SSL_CTX_load_verify_locations(bare, trustedCertificates().authority().c_str(), nullptr), 1);
    SSL* ssl = SSL_new(bare);
    SSL_set_fd(ssl, clientEnd());
    // The results of connect and write are not checked: wherever the server's refusal lands, the
    // read below must get no reply.
    SSL_connect(ssl);
    const auto frame = testing::frameBytes({kRequestMagic, 1, 2, 3, 0, 0});
    SSL_write(ssl, frame.data(), int(frame.size()));
    uint8_t reply[kHeaderSize];
    // SSL_read gives zero or less when the connection is closed or fails, which is what a refused
    // client should see.
    EXPECT_LE(SSL_read(ssl, reply, sizeof reply), 0);
    SSL_free(ssl);
    SSL_CTX_free(bare);
    const std::string failure = served.get();
    EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
}

TEST_F(TlsStreamTest, PlainFrameAgainstTlsIsRefusedInTheHandshake) {
    auto serverContext = context(TlsContext::Side::Server, trustedCertificates().server());
    ASSERT_NE(serverContext, nullptr);
    auto served =
        std::async(std::launch::async, [&] { return serveOneEcho(*serverContext, serverEnd()); });
    // A plain frame with a 4-byte body written straight to the socket; the server reads these
    // bytes as the start of a TLS handshake, so serveOneEcho must return a failure.
    const auto frame = testing::frameBytes({kRequestMagic, 1, 2, 3, 4, 4}, {1, 2, 3, 4});
    ASSERT_EQ(write(clientEnd(), frame.data(), frame.size()), ssize_t(frame.size()));
    EXPECT_FALSE(served.get().empty());
}

TEST_F(TlsStreamTest, LargeFramesCrossWhole) {
    auto serverContext = context(TlsContext::Side::Server, trustedCertificates().server());
    auto clientContext = context(TlsContext::Side::Client, trustedCertificates().client());
    ASSERT_TRUE(serverContext && clientContext);
    auto served =
        std::async(std::launch::async, [&] { return serveOneEcho(*serverContext, serverEnd()); });
    std::string error;
    auto client = TlsStream::create(*clientContext, clientEnd(), error);
    ASSERT_NE(client, nullptr);
    // 3 << 20 is 3,145,728 bytes, far beyond the 16 KiB of plaintext one TLS record holds, so the
    // frame crosses as many records that must join back in order.
    EXPECT_TRUE(callOnce(*client, "localhost", pattern(3 << 20))) << client->failure();
    EXPECT_EQ(served.get(), "");
}

TEST_F(TlsStreamTest, HandshakeIsBoundedAsAWholeEvenWhenThePeerTrickles) {
    auto serverContext = context(TlsContext::Side::Server, trustedCertificates().server());
    ASSERT_NE(serverContext, nullptr);
    std::string error;
    auto stream = TlsStream::create(*serverContext, serverEnd(), error);
    ASSERT_NE(stream, nullptr);
    // A record header announcing a 512-byte handshake record, then one byte every 50 ms: each
    // byte is progress, but the whole handshake must still end at its limit.
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        // TLS record header: type 0x16 (handshake), version 3.1, length 0x02 0x00.
        const uint8_t header[5] = {0x16, 0x03, 0x01, 0x02, 0x00};
        write(clientEnd(), header, sizeof header);
        while (!done) {
            const uint8_t byte = 1;
            write(clientEnd(), &byte, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = Clock::now();
    // With a 400 ms limit and one byte every 50 ms, about eight bytes arrive before the limit, far
    // short of the 512 announced; a limit restarted by each byte would never fire.
    EXPECT_FALSE(stream->handshake(400));
    const auto took = Clock::now() - start;
    done = true;
    trickler.join();
    // 2000 ms leaves room for scheduling while staying far below what a limit restarted by every
    // byte would take.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_NE(stream->failure().find("timed out"), std::string::npos) << stream->failure();
}

// After a good handshake, bytes that are no valid record: the server's channel must give up,
// cut short at once when the record is bad, and within its stall limit when a record stops
// half-way.
TEST_F(TlsStreamTest, BrokenRecordsAfterTheHandshakeEndTheConnection) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The header announces 0x40 = 64 bytes, but only 10 follow (15 in all minus the 5-byte
    // header), so the record stops half-way and the channel must give up at its 300 ms stall
    // limit.
    std::vector<uint8_t> cut = {0x17, 0x03, 0x03, 0x00, 0x40};
    cut.resize(15, 0xAB);
    // A complete record of 0x30 = 48 bytes of 0x5A, which arrives whole but is not a valid
    // protected record, so the channel should fail at once.
    std::vector<uint8_t> garbage = {0x17, 0x03, 0x03, 0x00, 0x30};
    garbage.resize(5 + 0x30, 0x5A);
    for (const Case& c : {Case{"record cut short", cut}, Case{"garbage record", garbage},
                          Case{"not a record at all", pattern(200)}}) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        auto serverContext = context(TlsContext::Side::Server, trustedCertificates().server());
        auto clientContext = context(TlsContext::Side::Client, trustedCertificates().client());
        std::string error;
        auto server = TlsStream::create(*serverContext, ends[0], error);
        auto client = TlsStream::create(*clientContext, ends[1], error);
        ASSERT_TRUE(server && client);
        // The client handshakes on another thread because the server's handshake below blocks
        // until it answers.
        auto clientDone = std::async(std::launch::async, [&] {
            return client->expectServerName("localhost") && client->handshake(kHandshakeMs);
        });
        ASSERT_TRUE(server->handshake(kHandshakeMs)) << server->failure();
        ASSERT_TRUE(clientDone.get()) << client->failure();
        ASSERT_EQ(write(ends[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        // Idle for ever between frames, but a frame once begun must be whole within 300 ms.
        SocketChannel channel(ends[0], {kWaitForever, 300, 300}, nullptr, server.get());
        MessageHeader header{};
        const auto start = Clock::now();
        EXPECT_FALSE(channel.receiveHeader(header));
        // The 2000 ms bound covers both the case that fails at once and the one that waits out the
        // 300 ms stall limit.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
        close(ends[0]);
        close(ends[1]);
    }
}

// Each case breaks one input and checks that the error names the file at fault, or the option
// --tls-ca when no authority path is given at all.
TEST(TlsContextTest, UnusableFilesAreNamedInTheError) {
    const auto& trusted = trustedCertificates();
    const auto& stranger = strangerCertificates();
    struct Case {
        const char* what;
        TlsFiles files;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"missing certificate",
         {"/nonexistent/cert.pem", trusted.server().key, trusted.authority()},
         "/nonexistent/cert.pem"},
        {"key of another certificate",
         {trusted.server().certificate, stranger.server().key, trusted.authority()},
         stranger.server().key},
        {"authority missing",
         {trusted.server().certificate, trusted.server().key, "/nonexistent/ca"},
         "/nonexistent/ca"},
        {"authority not given",
         {trusted.server().certificate, trusted.server().key, ""},
         "--tls-ca"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(TlsContext::create(TlsContext::Side::Server, c.files, error), nullptr);
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace qiro
