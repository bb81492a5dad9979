// SPDX-License-Identifier: Apache-2.0
// The transport with its shared-memory fast path turned off (QIRO_FAST_PATH=off, read once per
// process): client and server are processes of their own started with the setting, and their
// pokes, small and large, travel over the socket and are rewritten in place. The same run
// without the setting shows that the channel would have been there.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/platform/child_process.h"

namespace qiro::testing {
namespace {

// Starts the peer program in `mode` for `name`, with QIRO_FAST_PATH set to `fastPath` (unset
// when empty); its standard output is what the child reports.
ChildProcess startPeer(const std::string& fastPath, const char* mode, const char* name) {
    return ChildProcess([fastPath, mode, name](int reportFd) {
        dup2(reportFd, STDOUT_FILENO);
        if (fastPath.empty()) {
            unsetenv("QIRO_FAST_PATH");
        } else {
            setenv("QIRO_FAST_PATH", fastPath.c_str(), 1);
        }
        execl(SOCKET_PATH_PEER, SOCKET_PATH_PEER, mode, name, nullptr);
        return 127;
    });
}

struct Setting {
    const char* fastPath;
    const char* channel;  // whether the processes map a channel: "yes" or "no"
};

class FastPathSettingTest : public TransportTest, public ::testing::WithParamInterface<Setting> {};

TEST_P(FastPathSettingTest, PokesOfEverySizeAreRewrittenInPlaceBetweenProcesses) {
    const Setting& setting = GetParam();
    ChildProcess server = startPeer(setting.fastPath, "serve", "QIRO 77");
    ASSERT_EQ(server.readLine(10000), "ready");
    ChildProcess client = startPeer(setting.fastPath, "poke", "QIRO 77");
    std::string channelLine = "channel=" + std::string(setting.channel);
    EXPECT_EQ(client.readLine(10000), channelLine);
    std::string last = client.readLine(10000);
    EXPECT_EQ(last, "done");
    if (last != "done") {
        client.kill(SIGKILL);
    }
    EXPECT_EQ(client.wait(), 0);
    for (const char* size : {"40", "1048576", "40", "1048576"}) {
        EXPECT_EQ(server.readLine(5000), "poke " + std::string(size) + " " + channelLine);
    }
    server.kill(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, FastPathSettingTest,
                         ::testing::Values(Setting{"off", "no"}, Setting{"", "yes"}),
                         [](const auto& info) {
                             return std::string(info.param.channel) == "no" ? "Off" : "Default";
                         });

}  // namespace
}  // namespace qiro::testing
