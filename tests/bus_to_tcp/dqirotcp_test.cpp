// SPDX-License-Identifier: Apache-2.0
// dqirotcp as a real process: a caller of the test process calls the sid it offers, the call
// crosses dqirotcp, TCP and dtcpqiro, and reaches a service of the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "bus/bus_instance.h"
#include "fake_gateway.h"
#include "support/certificates.h"
#include "support/gateway_processes.h"
#include "support/loopback.h"
#include "support/test_service.h"

namespace qiro::testing {
namespace {

// kRemoteSid is the sid served by this process's ServiceThread, reached through dtcpqiro.
// kLocalSid is the sid dqirotcp offers on the bus, given as its first argument.
constexpr uint32_t kRemoteSid = 200;
constexpr uint32_t kLocalSid = 100;
// The same type is given to the ServiceThread and passed to dqirotcp as "5", so a call typed kType
// passes both checks.
constexpr uint32_t kType = 5;

// The type is passed to the call by pointer and may be changed by it. The reply is trimmed to what
// came back.
struct CallResult {
    CallStatus status;
    uint32_t type;
    std::vector<uint8_t> reply;
};

// Takes the first list by value and appends the second, so options such as the TLS ones come
// before the positional arguments.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Each test gets its own service thread on sid 200, a fresh free port and a bus instance that
// makes the calls. The instance is deleted in TearDown.
class DqirotcpTest : public ::testing::Test {
  protected:
    // If the service thread is not ready or no instance was made, the test stops here before any
    // process starts.
    void SetUp() override {
        ASSERT_TRUE(service.ready());
        ASSERT_NE(caller, nullptr);
    }
    void TearDown() override { delete caller; }

    // The port is read when the client starts, so a test that changes the port must do so before
    // this call. The test owns the process, and lastClient_ only remembers it for logging.
    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& arguments) {
        auto client = std::make_unique<ChildProcess>(programPath("dqirotcp"), arguments,
                                                     gatewayEnvironment(port));
        lastClient_ = client.get();
        return client;
    }

    // The reply buffer holds capacity bytes. On Ok it is cut to the length the call leaves in the
    // reply piece, so an echo of {1,2,3} with capacity 256 gives a three-byte reply. Any other
    // status gives an empty reply.
    CallResult call(uint32_t sid, uint32_t type, uint32_t code, std::vector<uint8_t> request,
                    uint32_t capacity = 256) {
        CallResult result{CallStatus::Ok, type, std::vector<uint8_t>(capacity)};
        BufferPiece requestPiece{request.data(), uint32_t(request.size())};
        BufferPiece replyPiece{result.reply.data(), capacity};
        result.status = caller->call(sid, &result.type, code, &requestPiece, 1, &replyPiece, 1, 0);
        result.reply.resize(result.status == CallStatus::Ok ? replyPiece.length : 0);
        return result;
    }

    // A registered dqirotcp answers a wrong type itself, without forwarding, so this tells
    // whether it is there even when its remote side is not.
    bool waitForRegistration(uint32_t sid, uint32_t type = kType) {
        // Polls every 20 ms for up to 20 s, calling with type+1. The call is repeated until
        // dqirotcp answers WrongType.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Any other status, such as NoService before the sid is registered, means another try.
        while (call(sid, type + 1, kEcho, {}).status != CallStatus::WrongType) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (lastClient_ != nullptr)
                    std::fprintf(stderr, "sid %u is not offered; the dqirotcp started last:\n%s\n",
                                 sid, lastClient_->errors().c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Members are set up in declaration order, so the port exists before any startClient reads it.
    ServiceThread service{kRemoteSid, kType};
    uint16_t port = freePort();
    BusInstance* caller = createInstance();
    // The dqirotcp started last, whose log a failed wait for its registration shows.
    ChildProcess* lastClient_ = nullptr;
};

// With two arguments the program prints its banner and usage line and exits with status 0, not a
// failure.
TEST_F(DqirotcpTest, FewerThanThreeArgumentsPrintTheUsage) {
    ChildProcess client(programPath("dqirotcp"), {"100", "0"}, gatewayEnvironment(port));
    const auto status = client.waitForExit(20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(
        client.output(),
        "QIRO to TCP/IP translator v1.00\nUse: dqirotcp <sid> <type> <host> [<remote sid>]\n");
}

// A runtime directory whose path leaves no room for a socket name: the sid cannot be
// registered, so dqirotcp must not claim to offer it; it ends with the reason and a failure.
TEST_F(DqirotcpTest, SidThatCannotBeRegisteredEndsTheProgramWithTheReason) {
    // The temp path gets the pid and 100 'd' characters added. With "/sock/" and a name after it,
    // the path passes the limit of 107 that the error names.
    const std::string tooLong =
        std::filesystem::temp_directory_path() /
        ("qiro-long-" + std::to_string(getpid()) + "-" + std::string(100, 'd'));
    ASSERT_TRUE(std::filesystem::create_directory(tooLong));
    std::filesystem::permissions(tooLong, std::filesystem::perms::owner_all);
    ChildProcess::Environment environment = gatewayEnvironment(port);
    // Adds QIRO_RUNTIME_DIR to the port setting from gatewayEnvironment.
    environment.emplace_back("QIRO_RUNTIME_DIR", tooLong);
    ChildProcess client(programPath("dqirotcp"), {"100", "5", "127.0.0.1"}, environment);
    const auto status = client.waitForExit(20000);
    // A client still running after 20 s is killed so it does not outlive the test, and the next
    // check then fails.
    if (!status.has_value()) {
        client.stop(SIGKILL);
    }
    EXPECT_TRUE(status.has_value() && *status != 0) << client.errors();
    // The log must not contain "offering", because the program never offered the sid.
    EXPECT_EQ(client.errors().find("offering"), std::string::npos) << client.errors();
    EXPECT_NE(client.errors().find("cannot offer sid 100 on the bus: sid 100 cannot be offered: "
                                   "the socket name " +
                                   tooLong + "/sock/"),
              std::string::npos)
        << client.errors();
    EXPECT_NE(client.errors().find("more than the limit of 107"), std::string::npos);
    std::filesystem::remove_all(tooLong);
}

// A full round trip. Echo returns the request bytes, code 0 returns the remote service's
// description, and a kStatus request of 42,0,0,0 comes back as call status 42. The trailing
// "ignored" argument does not stop the client, and its output is only the banner.
TEST_F(DqirotcpTest, CallCrossesBothGatewaysAndComesBack) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    auto client = startClient({"100", "5", "127.0.0.1", "200", "ignored"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    const CallResult first = call(kLocalSid, kType, kEcho, {1, 2, 3});
    ASSERT_EQ(first.status, CallStatus::Ok);
    EXPECT_EQ(first.reply, (std::vector<uint8_t>{1, 2, 3}));
    const CallResult description = call(kLocalSid, kType, 0, {});
    ASSERT_EQ(description.status, CallStatus::Ok) << "code 0 reaches the remote service";
    EXPECT_STREQ(reinterpret_cast<const char*>(description.reply.data()), "gateway test service");
    EXPECT_EQ(call(kLocalSid, kType, kStatus, {42, 0, 0, 0}).status, CallStatus(42));
    EXPECT_EQ(client->output(), "QIRO to TCP/IP translator v1.00\n");
}

// dqirotcp offers sid 101 with type 9 while the remote service has type 5. The call passes
// dqirotcp's own check, and the refusal from the far side comes back as WrongType.
TEST_F(DqirotcpTest, RemoteTypeMismatchComesBackAsWrongType) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    auto client = startClient({"101", "9", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(101, 9));
    EXPECT_EQ(call(101, 9, kEcho, {1}).status, CallStatus::WrongType);
}

TEST_F(DqirotcpTest, RestartedRemoteGatewayServesTheVeryNextCall) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    auto client = startClient({"100", "5", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    ASSERT_EQ(call(kLocalSid, kType, kEcho, {1}).status, CallStatus::Ok);
    // A value means the server exited within stop's wait after SIGTERM.
    ASSERT_TRUE(server->stop(SIGTERM).has_value());
    // Back on the port it had, which dqirotcp goes on calling.
    server = startServer(port, {"--listen", "*:" + std::to_string(port)});
    ASSERT_NE(server, nullptr);
    // There is no retry loop here, so the very first call after the restart must succeed.
    const CallResult next = call(kLocalSid, kType, kEcho, {2});
    ASSERT_EQ(next.status, CallStatus::Ok);
    EXPECT_EQ(next.reply, std::vector<uint8_t>{2});
}

// The server closes connections idle for 200 ms. Sleeping 600 ms ensures dqirotcp's connection was
// closed before the second call.
TEST_F(DqirotcpTest, AConnectionTheRemoteClosedAsIdleIsReplacedBeforeTheNextCall) {
    auto server = startServer(port, {"--idle-timeout", "200ms"});
    ASSERT_NE(server, nullptr);
    auto client = startClient({"100", "5", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    ASSERT_EQ(call(kLocalSid, kType, kEcho, {1}).status, CallStatus::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const CallResult next = call(kLocalSid, kType, kEcho, {2});
    ASSERT_EQ(next.status, CallStatus::Ok) << client->errors();
    EXPECT_EQ(next.reply, std::vector<uint8_t>{2});
    // The server's log must show that it closed the connection as idle.
    EXPECT_NE(server->errors().find("idle timeout"), std::string::npos) << server->errors();
}

// Every call gets NoService, and both processes keep running. The refused connection must appear
// in the log only once across the three calls.
TEST_F(DqirotcpTest, ClosedPortAndUnknownHostGiveNoServiceEveryTime) {
    // Held bound and never listened on while the test runs: closed, and nobody else's.
    const ReservedPort closedPort;
    // Set before the clients start, so both get this port in their environment.
    port = closedPort.port();
    auto closed = startClient({"100", "5", "127.0.0.1", "200"});
    auto unknown = startClient({"101", "5", "no-such-host.invalid", "200"});
    for (uint32_t sid : {kLocalSid, 101u}) {
        ASSERT_TRUE(waitForRegistration(sid)) << sid;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(call(sid, kType, kEcho, {1}).status, CallStatus::NoService) << sid;
    }
    EXPECT_TRUE(closed->running());
    EXPECT_TRUE(unknown->running());
    EXPECT_NE(closed->errors().find("cannot connect to 127.0.0.1:" + std::to_string(port) +
                                    ": Connection refused"),
              std::string::npos)
        << closed->errors();
    EXPECT_NE(unknown->errors().find("cannot resolve no-such-host.invalid"), std::string::npos)
        << unknown->errors();
    const std::string log = closed->errors();
    // find equal to rfind means the text occurs at most once, and the check above it requires one.
    EXPECT_EQ(log.find("cannot connect"), log.rfind("cannot connect"))
        << "a failure repeated by every request is logged once: " << log;
}

// The host forms are a name, a bare IPv6 address, a bracketed one and one with a port. Each host
// gets the next sid, 110 to 114, so a registration found belongs to the client just started.
TEST_F(DqirotcpTest, HostsGivenAsNamesAndAsIPv4OrIPv6AddressesAreReached) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    const std::string hosts[] = {"127.0.0.1", "localhost", "::1", "[::1]",
                                 "[::1]:" + std::to_string(port)};
    uint32_t sid = 110;
    for (const std::string& host : hosts) {
        auto client = startClient({std::to_string(sid), "5", host, "200"});
        ASSERT_TRUE(waitForRegistration(sid)) << host;
        const CallResult result = call(sid, kType, kEcho, {4, 5});
        EXPECT_EQ(result.status, CallStatus::Ok) << host << ": " << client->errors();
        EXPECT_EQ(result.reply, (std::vector<uint8_t>{4, 5})) << host;
        ++sid;
    }
    // At least one connection must have reached the server over IPv6.
    EXPECT_NE(server->errors().find("accepted [::1]:"), std::string::npos) << server->errors();
}

// The capacity equals the size, so the reply fills the caller's room exactly. 700001 is an odd
// size.
TEST_F(DqirotcpTest, ForwardedReplyThatFillsTheCallersRoomExactlyArrivesWhole) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    auto client = startClient({"100", "5", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    for (uint32_t size : {300000u, 700001u}) {
        std::vector<uint8_t> body(size);
        for (uint32_t i = 0; i < size; ++i)
            body[i] = uint8_t(i * 31 + i / 977);
        const CallResult result = call(kLocalSid, kType, kEcho, body, size);
        ASSERT_EQ(result.status, CallStatus::Ok) << size;
        EXPECT_TRUE(result.reply == body) << size;
    }
}

TEST_F(DqirotcpTest, ReplyTimeoutOptionBoundsTheWaitForASlowService) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    // Sets a 300 ms reply timeout, and -q keeps the log to errors only.
    auto client = startClient({"-q", "--reply-timeout", "300ms", "100", "5", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    const auto begin = std::chrono::steady_clock::now();
    // The service takes 3 s.
    EXPECT_EQ(call(kLocalSid, kType, kSlowEcho, {0xB8, 0x0B, 0, 0}).status, CallStatus::Timeout);
    // The call must end in Timeout well before the service's own delay ends.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
    EXPECT_EQ(client->output(), "QIRO to TCP/IP translator v1.00\n");
    EXPECT_EQ(client->errors(), "") << "-q keeps all but errors out of the log";
}

// A fake remote on a port it picks holds the slow code for 5 s. A second caller's quick call must
// finish within 3 s while the slow one is still waiting.
TEST_F(DqirotcpTest, ASlowRemoteCallHoldsUpNoOtherCaller) {
    // The remote side answers the slow code after 5 s and every other code at once.
    FakeGateway remote(
        0,
        [](const Request& request) {
            if (request.header.code == kSlowEcho)
                std::this_thread::sleep_for(std::chrono::seconds(5));
            return Answer{replyFrame(request.header, 0, request.body)};
        },
        true);
    auto client = startClient({"100", "5", "127.0.0.1:" + std::to_string(remote.port()), "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    // The slow call runs on its own thread through a second bus instance. One eight-byte buffer
    // serves as both its request and its reply.
    auto slow = std::async(std::launch::async, [] {
        BusInstance* other = createInstance();
        uint8_t data[8] = {1};
        BufferPiece request{data, 1};
        BufferPiece reply{data, sizeof data};
        uint32_t type = kType;
        const CallStatus status =
            other->call(kLocalSid, &type, kSlowEcho, &request, 1, &reply, 1, 0);
        delete other;
        return status;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 s until the fake remote has received the slow request, so the quick call
    // starts only while the slow one is in flight.
    while (remote.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(remote.requests().empty()) << client->errors();
    const auto begin = std::chrono::steady_clock::now();
    const CallResult quick = call(kLocalSid, kType, kEcho, {7});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3))
        << "the quick call waited for the slow one";
    EXPECT_EQ(quick.status, CallStatus::Ok) << client->errors();
    EXPECT_EQ(quick.reply, std::vector<uint8_t>{7});
    // Waits for the slow call to end and requires Ok from it too.
    EXPECT_EQ(slow.get(), CallStatus::Ok) << client->errors();
}

// One command-line case: the program, its arguments, the exit status expected and the text
// expected after the banner.
struct CommandLineCase {
    const char* program;
    std::vector<std::string> arguments;
    int status;
    const char* output;
};

// Each program's output must start with its banner followed by the expected text. With status 2,
// standard error must name the program. For dqirotcp, -h must print the usage line and then
// "Options". With -q and two arguments, the usage line is printed with status 0.
TEST(GatewayCommandLine, HelpVersionAndBadOptionsEndTheProgramAfterTheBanner) {
    const char* server = "TCP/IP to QIRO translator v1.00\n";
    const char* client = "QIRO to TCP/IP translator v1.00\n";
    const CommandLineCase cases[] = {
        {"dtcpqiro", {"--version"}, 0, "dtcpqiro 1.00\n"},
        {"dtcpqiro", {"--help"}, 0, "Use: dtcpqiro [options] [<buffer limit>]\n"},
        {"dtcpqiro", {"-h"}, 0, "Use: dtcpqiro [options] [<buffer limit>]\n"},
        {"dtcpqiro", {"--idle-timeout", "soon"}, 2, ""},
        {"dtcpqiro", {"--no-such-option"}, 2, ""},
        {"dqirotcp", {"--version"}, 0, "dqirotcp 1.00\n"},
        {"dqirotcp", {"--help"}, 0, "Use: dqirotcp <sid> <type> <host> [<remote sid>]\n"},
        {"dqirotcp", {"-h"}, 0, "Use: dqirotcp <sid> <type> <host> [<remote sid>]\nOptions"},
        {"dqirotcp", {"--reply-timeout", "1h", "100", "5", "localhost"}, 2, ""},
        {"dqirotcp", {"--max-calls", "0", "100", "5", "localhost"}, 2, ""},
        {"dqirotcp", {"-q", "100", "5"}, 0, "Use: dqirotcp <sid> <type> <host> [<remote sid>]\n"},
    };
    for (const CommandLineCase& c : cases) {
        ChildProcess program(programPath(c.program), c.arguments, gatewayEnvironment(freePort()));
        const auto status = program.waitForExit(10000);
        ASSERT_TRUE(status.has_value()) << c.program << " " << c.arguments[0];
        EXPECT_EQ(*status, c.status) << c.program << " " << c.arguments[0];
        const std::string expected =
            std::string(std::string(c.program) == "dtcpqiro" ? server : client) + c.output;
        // rfind from position 0 that returns 0 tests for a prefix, so output after the expected
        // text is allowed.
        EXPECT_EQ(program.output().rfind(expected, 0), 0u)
            << c.program << " " << c.arguments[0] << ": " << program.output();
        if (c.status == 2) {
            EXPECT_NE(program.errors().find(c.program), std::string::npos) << program.errors();
        }
    }
}

// An invalid port or buffer limit gives exit status 2, with the variable or argument named on
// standard error. The bad values include trailing text, 0, 65536, an empty string and a number too
// large to hold.
TEST(GatewayCommandLine, APortOrBufferLimitThatIsNoNumberStopsTheStartByName) {
    struct Case {
        const char* program;
        const char* portText;
        std::vector<std::string> arguments;
        const char* named;
    };
    const Case cases[] = {
        {"dtcpqiro", "39118x", {}, "QIRO_GATEWAY_PORT"},
        {"dtcpqiro", "0", {}, "QIRO_GATEWAY_PORT"},
        {"dtcpqiro", "65536", {}, "QIRO_GATEWAY_PORT"},
        {"dtcpqiro", "", {}, "QIRO_GATEWAY_PORT"},
        {"dqirotcp", "39118x", {"100", "5", "127.0.0.1"}, "QIRO_GATEWAY_PORT"},
        {"dqirotcp", "", {"100", "5", "127.0.0.1"}, "QIRO_GATEWAY_PORT"},
        {"dtcpqiro", nullptr, {"abc"}, "buffer limit \"abc\""},
        {"dtcpqiro", nullptr, {"99999999999999999999"}, "buffer limit"},
        {"dtcpqiro", nullptr, {"12x"}, "buffer limit"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.program) + " port " +
                                 (c.portText != nullptr ? c.portText : "(free)") + " " +
                                 (c.arguments.empty() ? "" : c.arguments[0]);
        ChildProcess::Environment environment = gatewayEnvironment(freePort());
        // This overwrites the value of the first entry of gatewayEnvironment, which the table's
        // expected text names as QIRO_GATEWAY_PORT. A null portText keeps the free port.
        if (c.portText != nullptr)
            environment[0].second = c.portText;
        ChildProcess program(programPath(c.program), c.arguments, environment);
        const auto status = program.waitForExit(10000);
        ASSERT_TRUE(status.has_value()) << what << " started: " << program.errors();
        EXPECT_EQ(*status, 2) << what;
        EXPECT_NE(program.errors().find(c.named), std::string::npos)
            << what << ": " << program.errors();
    }
}

// No server is started, yet the sid is still registered. The host has no port, so the port logged
// comes from the environment.
TEST_F(DqirotcpTest, TheHostAndPortItForwardsToAreLogged) {
    auto client = startClient({"100", "5", "localhost", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    EXPECT_NE(client->errors().find("forwarding to sid 200 at localhost:" + std::to_string(port)),
              std::string::npos)
        << client->errors();
}

TEST_F(DqirotcpTest, TerminationUnregistersTheServiceAndEndsCleanly) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    auto client = startClient({"100", "5", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    ASSERT_EQ(call(kLocalSid, kType, kEcho, {1}).status, CallStatus::Ok);
    // After SIGTERM the client must exit with status 0, and its sid must then answer NoService.
    const auto status = client->stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(call(kLocalSid, kType, kEcho, {1}).status, CallStatus::NoService);
}

TEST_F(DqirotcpTest, CallCrossesBothGatewaysOverTls) {
    // Server and client certificates come from the same trusted set.
    auto server = startServer(port, tlsOptions(trustedCertificates().server()));
    ASSERT_NE(server, nullptr);
    auto client = startClient(
        joined(tlsOptions(trustedCertificates().client()), {"100", "5", "localhost", "200"}));
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    for (uint8_t i = 0; i < 3; ++i) {
        const CallResult result = call(kLocalSid, kType, kEcho, {i, 2, 3});
        ASSERT_EQ(result.status, CallStatus::Ok) << client->errors();
        EXPECT_EQ(result.reply, (std::vector<uint8_t>{i, 2, 3}));
    }
    // Three echoes in a row over one TLS setup all succeed. A kStatus request of 3 comes back as
    // BadRequest.
    EXPECT_EQ(call(kLocalSid, kType, kStatus, {3, 0, 0, 0}).status, CallStatus::BadRequest);
}

// The host is given as localhost with a port. The connection still succeeds because the
// certificate is checked against "localhost" alone.
TEST_F(DqirotcpTest, OverTlsAHostWithItsPortIsCheckedByTheHostAlone) {
    auto server = startServer(port, tlsOptions(trustedCertificates().server()));
    ASSERT_NE(server, nullptr);
    auto client = startClient(joined(tlsOptions(trustedCertificates().client()),
                                     {"100", "5", "localhost:" + std::to_string(port), "200"}));
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    const CallResult result = call(kLocalSid, kType, kEcho, {6});
    EXPECT_EQ(result.status, CallStatus::Ok) << client->errors();
}

TEST_F(DqirotcpTest, TheConnectTimeoutLeavesTheReplyTimeoutAlone) {
    auto server = startServer(port);
    ASSERT_NE(server, nullptr);
    // The service takes 1.5 s to answer, yet the call succeeds, so the 300 ms connect timeout does
    // not cap the wait for the reply.
    auto client = startClient({"--connect-timeout", "300ms", "100", "5", "127.0.0.1", "200"});
    ASSERT_TRUE(waitForRegistration(kLocalSid));
    // The service takes 1.5 s, far beyond the connect timeout and well within the reply timeout.
    const CallResult result = call(kLocalSid, kType, kSlowEcho, {0xDC, 0x05, 0, 0});
    EXPECT_EQ(result.status, CallStatus::Ok) << client->errors();
}

TEST_F(DqirotcpTest, TlsMismatchesGiveNoServiceAndAreLogged) {
    const auto& trusted = trustedCertificates();
    const auto& stranger = strangerCertificates();
    // Stranger certificates paired with the trusted authority file, so only the issuer of the
    // certificate offered differs from a trusted setup.
    const TlsFiles strangerServer{stranger.server().certificate, stranger.server().key,
                                  trusted.authority()};
    const TlsFiles strangerClient{stranger.client().certificate, stranger.client().key,
                                  trusted.authority()};
    struct Case {
        const char* what;
        std::vector<std::string> serverOptions;
        std::vector<std::string> clientOptions;
        // Where the refusal is logged, and what it says.
        bool byServer;
        const char* reason;
    };
    // The refusal text is looked up in the log of the side that refused.
    const std::vector<Case> cases = {
        {"wrong server name", tlsOptions(trusted.server()),
         joined(tlsOptions(trusted.client()), {"--tls-name", "gateway.example"}), false,
         "hostname mismatch"},
        {"server certificate of another authority", tlsOptions(strangerServer),
         tlsOptions(trusted.client()), false, "certificate refused"},
        {"plain server", {}, tlsOptions(trusted.client()), false, "TLS with 127.0.0.1"},
        {"plain client", tlsOptions(trusted.server()), {}, true, "refused in the TLS handshake"},
        // The client's handshake ends before the server has judged its certificate: the refusal
        // shows when the reply is read, and the failed call says why.
        {"client certificate of another authority", tlsOptions(trusted.server()),
         tlsOptions(strangerClient), false,
         "failed with status 1: no reply: tlsv1 alert unknown ca"},
    };
    uint32_t sid = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh port and the next sid, 111 onward, so nothing from the previous
        // case's processes is reached.
        port = freePort();
        auto server = startServer(port, c.serverOptions);
        ASSERT_NE(server, nullptr);
        const uint64_t callsBefore = testServiceCalls();
        auto client =
            startClient(joined(c.clientOptions, {std::to_string(++sid), "5", "127.0.0.1", "200"}));
        ASSERT_TRUE(waitForRegistration(sid));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(call(sid, kType, kEcho, {1}).status, CallStatus::NoService);
        // The call count must not change, because no case may let a call reach the test service.
        EXPECT_EQ(testServiceCalls(), callsBefore);
        const std::string log = c.byServer ? server->errors() : client->errors();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace qiro::testing
