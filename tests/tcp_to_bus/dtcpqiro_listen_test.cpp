// SPDX-License-Identifier: Apache-2.0
// Where dtcpqiro listens (every address, IPv6 and IPv4, or where --listen says), and a
// connection whose bus instance cannot attach.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server_fixture.h"

namespace qiro::testing {
namespace {

TEST_F(ServerTest, ListensOnIPv6AndIPv4ByDefault) {
    start({});
    RawClient six("::1", port);
    expectEcho(six);
    RawClient four("127.0.0.1", port);
    expectEcho(four);
    EXPECT_TRUE(waitForLog("accepted [::1]:")) << server->errors();
}

// The port after `place` on its "listening on" line of `log`; 0 when there is none.
uint16_t portListenedAt(const std::string& log, const std::string& place) {
    const std::string line = "listening on " + place + ":";
    const size_t at = log.find(line);
    return at == std::string::npos
               ? 0
               : uint16_t(std::strtoul(log.c_str() + at + line.size(), nullptr, 10));
}

TEST_F(ServerTest, ListenOptionBindsOnlyWhereItIsAsked) {
    server = std::make_unique<ChildProcess>(
        programPath("dtcpqiro"),
        std::vector<std::string>{"--listen", "[::1]:0", "--listen", "127.0.0.1:0"},
        gatewayEnvironment(port));
    // Ports the system picked, as the log reports them.
    ASSERT_TRUE(waitForLog("listening on [::1]:") && waitForLog("listening on 127.0.0.1:"))
        << server->errors();
    const uint16_t sixPort = portListenedAt(server->errors(), "[::1]");
    const uint16_t fourPort = portListenedAt(server->errors(), "127.0.0.1");
    ASSERT_TRUE(waitUntilListening(sixPort, 20000, "::1"));
    ASSERT_TRUE(waitUntilListening(fourPort, 20000, "127.0.0.1"));
    RawClient six("::1", sixPort);
    expectEcho(six);
    RawClient four("127.0.0.1", fourPort);
    expectEcho(four);
    // The system may give both the same number, by chance; where they differ, each address
    // refuses the other's port.
    if (sixPort != fourPort) {
        EXPECT_FALSE(RawClient("127.0.0.1", sixPort).connected());
        EXPECT_FALSE(RawClient("::1", fourPort).connected());
    }
}

TEST(DtcpqiroListen, AMalformedListenPlaceIsRefusedWithStatusTwo) {
    for (const char* place : {"[::1", "[::1]x", "127.0.0.1:"}) {
        ChildProcess server(programPath("dtcpqiro"), {"--listen", place},
                            gatewayEnvironment(freePort()));
        const auto status = server.waitForExit(10000);
        ASSERT_TRUE(status.has_value()) << place;
        EXPECT_EQ(*status, 2) << place;
        EXPECT_NE(server.errors().find("--listen"), std::string::npos) << server.errors();
    }
}

TEST(DtcpqiroListen, APortTakenAlreadyIsAnErrorNamingThePlace) {
    uint16_t port = freePort();
    auto first = startServer(port, {"--listen", "127.0.0.1"});
    ASSERT_NE(first, nullptr);
    ChildProcess second(programPath("dtcpqiro"), {"--listen", "127.0.0.1"},
                        gatewayEnvironment(port));
    ASSERT_TRUE(second.waitForExit(10000).has_value());
    EXPECT_NE(second.errors().find("<3>TcpListen: 127.0.0.1:" + std::to_string(port) +
                                   ": Address already in use"),
              std::string::npos)
        << second.errors();
}

TEST(DtcpqiroBus, AConnectionWhoseBusCannotAttachIsClosedNotAnsweredWithBusError) {
    // A runtime directory that is a plain file: no bus instance of the server can attach.
    const std::filesystem::path notADirectory =
        std::filesystem::temp_directory_path() / ("qiro-not-a-dir-" + std::to_string(getpid()));
    std::ofstream(notADirectory) << "x";
    {
        // Only the environment's gateway port: the server listens on one the system picks.
        uint16_t port = freePort();
        auto server = startServer(port, {}, {{"QIRO_RUNTIME_DIR", notADirectory.string()}});
        ASSERT_NE(server, nullptr);
        RawClient client(port, kShortWaitMs);
        ASSERT_TRUE(client.sendRequest(requestHeader(200, 5, kEcho, 0, 0)));
        EXPECT_TRUE(client.closedByPeer()) << "no reply with BusError comes";
        ASSERT_TRUE(server->stop(SIGTERM).has_value());
        EXPECT_NE(server->errors().find("<3>closed 127.0.0.1:"), std::string::npos)
            << server->errors();
        EXPECT_NE(server->errors().find(": cannot attach to the bus: "), std::string::npos);
        // The bus's reason, with the path.
        EXPECT_NE(server->errors().find(notADirectory.string() + " is not a directory"),
                  std::string::npos)
            << server->errors();
    }
    std::filesystem::remove(notADirectory);
}

}  // namespace
}  // namespace qiro::testing
