// SPDX-License-Identifier: Apache-2.0
// A server process at its descriptor limit, held there by a local peer's idle connections.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/server_limits.h"
#include "tests/platform/child_process.h"
#include "tests/platform/raw_peer.h"

namespace qiro::testing {
namespace {

// Clock ticks of CPU time that process `pid` has used so far, or -1.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    // After the command name: state, then fields 4 to 13, then utime and stime.
    long utime = 0;
    long stime = 0;
    if (std::sscanf(text.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                    &utime, &stime) != 2) {
        return -1;
    }
    return utime + stime;
}

// 40 connections that never send a connect request, against a server allowed 32 descriptors:
// it neither spins on the connections it cannot accept nor stays blocked by the ones it has, and
// a real call gets through once their time is up.
TEST_F(TransportTest, IdleConnectionsAtTheDescriptorLimitNeitherSpinNorBlockTheServer) {
    constexpr int kIdle = 40;
    ChildProcess server = startServerProcess("QIRO 52", {}, [] {
        rlimit limit{32, 32};
        setrlimit(RLIMIT_NOFILE, &limit);
        platform::ServerLimits limits;
        limits.handshakeMs = 1000;
        platform::setServerLimits(limits);
    });
    ASSERT_FALSE(server.readLine().empty());
    std::vector<int> idle;
    std::string socketPath = onlySocket(runtimeDir_);
    for (int i = 0; i < kIdle; ++i) {
        int fd = connectTo(socketPath);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    usleep(300 * 1000);
    long before = cpuTicks(server.pid());
    usleep(1000 * 1000);
    long used = cpuTicks(server.pid()) - before;
    ASSERT_GE(before, 0);
    // A spinning accept loop takes the whole second (100 ticks); an idle server next to nothing.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU in one second";

    DdeSetConnectTimeout(15000);
    Client client;
    HCONV conversation = client.connect("QIRO 52");
    DdeSetConnectTimeout(5000);
    ASSERT_NE(conversation, nullptr);
    std::string data = "through";
    EXPECT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    for (int fd : idle) {
        close(fd);
    }
}

// The soft limit of open descriptors of process `pid`, or -1.
long softDescriptorLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        long soft = -1;
        if (std::sscanf(line.c_str(), "Max open files %ld", &soft) == 1) {
            return soft;
        }
    }
    return -1;
}

// Each caller holds descriptors in the serving process: a process that starts serving raises its
// soft limit to the hard one, so that it is not the first to run out of them.
TEST_F(TransportTest, OfferingANameRaisesTheSoftDescriptorLimitToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 64) {
        GTEST_SKIP() << "the hard limit leaves no room above 64";
    }
    ChildProcess server = startServerProcess("QIRO 53", {}, [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_FALSE(server.readLine().empty());
    EXPECT_EQ(softDescriptorLimit(server.pid()), static_cast<long>(own.rlim_max));
}

}  // namespace
}  // namespace qiro::testing
