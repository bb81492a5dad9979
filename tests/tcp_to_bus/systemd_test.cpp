// SPDX-License-Identifier: Apache-2.0
// dtcpqiro under systemd, played by the test: a listening socket handed over as socket
// activation does (descriptor 3, LISTEN_FDS, LISTEN_PID), and a notification socket that
// receives the readiness and stopping reports of a Type=notify service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/gateway_processes.h"
#include "support/loopback.h"
#include "support/test_service.h"

namespace qiro::testing {
namespace {

constexpr uint32_t kSid = 210;
constexpr uint32_t kType = 3;
constexpr int kWaitMs = 10000;

// The service manager's end of NOTIFY_SOCKET: a datagram socket in the test's directory.
class NotifySocket {
  public:
    NotifySocket() {
        static int counter = 0;
        path_ = testRuntimeDir() + "/notify-" + std::to_string(++counter);
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        close(socket_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next report, or empty when none comes within `waitMs`.
    std::string next(int waitMs = kWaitMs) {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, waitMs) != 1)
            return {};
        char text[4096];
        const ssize_t length = recv(socket_, text, sizeof text, 0);
        return length > 0 ? std::string(text, size_t(length)) : std::string();
    }

  private:
    std::string path_;
    int socket_ = -1;
    bool bound_ = false;
};

// A TCP socket, listening on 127.0.0.1 on a port the system picks (stored in `port`) when
// `listening` is set. Not close-on-exec, so that the program started next inherits it.
int loopbackSocket(uint16_t& port, bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listening && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                      listen(fd, 16) != 0 ||
                      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)) {
        close(fd);
        return -1;
    }
    if (listening)
        port = ntohs(address.sin_port);
    return fd;
}

// Starts dtcpqiro with `passed` as descriptor 3 and LISTEN_FDS=1, as socket activation does;
// a shell in between puts the descriptor in place and gives LISTEN_PID the program's own pid.
// The gateway port is `port` too, so a gateway that bound its own socket would fail.
std::unique_ptr<ChildProcess> startActivated(int passed, uint16_t port,
                                             const NotifySocket& notify) {
    auto environment = gatewayEnvironment(port);
    environment.emplace_back("LISTEN_FDS", "1");
    environment.emplace_back("NOTIFY_SOCKET", notify.path());
    return std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "LISTEN_PID=$$ exec \"$0\" 3<&" + std::to_string(passed),
                                 programPath("dtcpqiro")},
        environment);
}

void expectEcho(uint16_t port) {
    RawClient client(port, kWaitMs);
    ASSERT_TRUE(client.connected());
    const std::vector<uint8_t> body{'s', 'y', 's', 't', 'e', 'm', 'd'};
    ASSERT_TRUE(client.sendRequest(requestHeader(kSid, kType, kEcho, 7, 7), body));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.lengthOrStatus, uint32_t(CallStatus::Ok));
    EXPECT_EQ(reply->body, body);
}

class SystemdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.ready());
        ASSERT_TRUE(notify.bound());
    }
    // dtcpqiro on a loopback socket that the test made and passed on, listening (on a port the
    // system picked, stored in `port`) when `listening` is set; null when the socket cannot be
    // made.
    std::unique_ptr<ChildProcess> startOnPassedSocket(uint16_t& port, bool listening) {
        const int passed = loopbackSocket(port, listening);
        if (passed < 0)
            return nullptr;
        auto server = startActivated(passed, port, notify);
        close(passed);
        return server;
    }

    ServiceThread service{kSid, kType};
    NotifySocket notify;
};

TEST_F(SystemdTest, ServesOnTheSocketSystemdPassedAndReportsReadyAndStopping) {
    uint16_t port = freePort();
    auto server = startOnPassedSocket(port, true);
    ASSERT_NE(server, nullptr);

    const std::string ready = notify.next();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << server->errors();
    EXPECT_NE(ready.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ready;
    expectEcho(port);

    ASSERT_EQ(kill(server->pid(), SIGTERM), 0);
    EXPECT_NE(notify.next().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(server->waitForExit(kWaitMs), 0) << server->errors();
}

TEST_F(SystemdTest, WithoutActivationReportsReadyOnlyOnceItListens) {
    auto environment = gatewayEnvironment(freePort());
    environment.emplace_back("NOTIFY_SOCKET", notify.path());
    ChildProcess server(programPath("dtcpqiro"), {"--listen", "127.0.0.1:0"}, environment);

    const std::string ready = notify.next();
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << server.errors();
    // No waiting for the listener: the report promises one that is up. Only the log, written
    // by a thread of its own, may come a little after it.
    uint16_t port = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((port = listeningPort(server.errors())) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(port, 0) << server.errors();
    expectEcho(port);
}

TEST_F(SystemdTest, PassedDescriptorThatDoesNotListenIsRefused) {
    uint16_t port = freePort();
    auto server = startOnPassedSocket(port, false);
    ASSERT_NE(server, nullptr);

    EXPECT_EQ(server->waitForExit(kWaitMs), 1);
    EXPECT_NE(server->errors().find("not a listening stream socket"), std::string::npos)
        << server->errors();
    EXPECT_EQ(notify.next(100), "");
}

}  // namespace
}  // namespace qiro::testing
