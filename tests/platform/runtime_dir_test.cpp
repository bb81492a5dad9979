// SPDX-License-Identifier: Apache-2.0
// Where the transport lives, who may use it, whom a client talks to, and the listing of live
// registrations.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/dde_names.h"
#include "platform/posix/frame_channel.h"
#include "tests/platform/child_process.h"

namespace qiro::testing {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(TransportTest, RuntimeDirectoryIsMadePrivate) {
    std::string nested = runtimeDir_ + "/fresh";
    setenv("QIRO_RUNTIME_DIR", nested.c_str(), 1);
    {
        Client client;
        EXPECT_NE(client.instance(), 0u);
    }
    for (const char* folder : {"", "/sock", "/names"}) {
        EXPECT_EQ(modeOf(nested + folder), 0700u) << folder;
    }
}

// Starts an instance with a callback that answers nothing; the status DdeInitializeA gives.
UINT initializeInstance(DWORD* instance) {
    return DdeInitializeA(
        instance,
        [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) -> HDDEDATA {
            return nullptr;
        },
        kBusFlags, 0);
}

// A directory of ours found open to others may hold what they planted meanwhile: it is refused
// and left as it is, not quietly closed again.
TEST_F(TransportTest, RuntimeDirectoryOpenToOthersIsRefused) {
    for (const char* folder : {"", "/sock", "/names"}) {
        {
            Client client;
            ASSERT_NE(client.instance(), 0u);
        }
        std::string path = runtimeDir_ + folder;
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        DWORD instance = 123;
        EXPECT_NE(initializeInstance(&instance), DMLERR_NO_ERROR) << folder;
        EXPECT_EQ(instance, 0u);
        EXPECT_EQ(modeOf(path), 0755u) << folder;
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    }
}

TEST_F(TransportTest, XdgRuntimeDirIsTheFallback) {
    unsetenv("QIRO_RUNTIME_DIR");
    std::string previous = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    {
        Client client;
        EXPECT_NE(client.instance(), 0u);
    }
    EXPECT_EQ(modeOf(runtimeDir_ + "/qiro"), 0700u);
    if (previous.empty()) {
        unsetenv("XDG_RUNTIME_DIR");
    } else {
        setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    }
}

TEST_F(TransportTest, RuntimeDirectoryOfAnotherUserIsRefused) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    std::string foreign = runtimeDir_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    setenv("QIRO_RUNTIME_DIR", foreign.c_str(), 1);
    DWORD instance = 123;
    EXPECT_NE(initializeInstance(&instance), DMLERR_NO_ERROR);
    EXPECT_EQ(instance, 0u);
    EXPECT_EQ(RegisterClipboardFormatA("QIRO"), 0u);
}

TEST_F(TransportTest, ListingShowsLiveRegistrationsAndRemovesStaleOnes) {
    ChildProcess live = startServerProcess("QIRO 80");
    ASSERT_FALSE(live.readLine().empty());
    ChildProcess dead = startServerProcess("QIRO 81");
    ASSERT_FALSE(dead.readLine().empty());
    dead.kill(SIGKILL);
    dead.wait();
    ServerThread local("QIRO 80");  // a younger registration of the same name
    ASSERT_TRUE(local.ready());

    std::vector<std::pair<std::string, long>> seen;
    ASSERT_TRUE(DdeEnumRegistrations(
        [](const char* name, long pid, void* context) {
            static_cast<std::vector<std::pair<std::string, long>>*>(context)->emplace_back(name,
                                                                                           pid);
        },
        &seen));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("QIRO 80"), static_cast<long>(live.pid())));
    EXPECT_EQ(seen[1], std::make_pair(std::string("QIRO 80"), static_cast<long>(getpid())));
    EXPECT_EQ(registrationFileCount(), 2);  // the dead process's registration was removed
}

// The file name of a registration: "<stamp>-<socket name>".
std::string socketNameOf(const std::string& entry) {
    std::string file = entry.substr(entry.rfind('/') + 1);
    return file.substr(file.find('-') + 1);
}

constexpr uid_t kOtherUser = 65534;

// A process of another user that listens where a registration points, answers every connect
// request with "accepted" and reports "poked" when a poke reaches it.
ChildProcess startForeignServer(const std::string& socketPath) {
    return ChildProcess([socketPath](int reportFd) {
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // Bound while still root (only root may enter the directory), listening as the other
        // user: the listener's credentials are what a connecting peer sees.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || listen(listener, 4) != 0) {
            return 1;
        }
        report(reportFd, "ready");
        for (;;) {
            pollfd wait{listener, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1) {
                return 0;
            }
            int fd = accept(listener, nullptr, nullptr);
            platform::FrameHeader header{};
            if (recv(fd, &header, sizeof header, MSG_WAITALL) == sizeof header) {
                std::vector<char> names(header.length);
                recv(fd, names.data(), names.size(), MSG_WAITALL);
                platform::FrameHeader reply{
                    static_cast<uint32_t>(platform::FrameKind::ConnectReply), header.serial, 1, 0};
                send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
                if (recv(fd, &header, sizeof header, MSG_WAITALL) == sizeof header) {
                    report(reportFd, "poked");
                }
            }
            close(fd);
        }
    });
}

TEST_F(TransportTest, ServerOfAnotherUserIsNeverTalkedTo) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    std::string socketPath;
    std::string entry = plantRegistration(
        "QIRO 90", std::to_string(getpid()) + "-999999-00000000000000cd", 1, &socketPath);
    ChildProcess foreign = startForeignServer(socketPath);
    ASSERT_EQ(foreign.readLine(), "ready");
    Client client;
    HCONV conversation = client.connect("QIRO 90");
    EXPECT_EQ(conversation, nullptr);
    if (conversation != nullptr) {
        std::string data = "secret";
        client.poke(conversation, data, 1000);
        DdeDisconnect(conversation);
    }
    EXPECT_EQ(DdeGetLastError(client.instance()), DMLERR_NO_CONV_ESTABLISHED);
    foreign.kill(SIGKILL);
    foreign.wait();
    EXPECT_NE(foreign.readLine(200), "poked");
}

TEST_F(TransportTest, RegistrationOwnedByAnotherUserIsIgnored) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    ChildProcess server = startServerProcess("QIRO 91");
    ASSERT_FALSE(server.readLine().empty());
    std::vector<std::string> entries = registrationsOf("QIRO 91");
    ASSERT_EQ(entries.size(), 1u);
    Client client;
    ASSERT_EQ(chown(entries[0].c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(client.connect("QIRO 91"), nullptr);
    // The same entry owned by the user is followed.
    ASSERT_EQ(chown(entries[0].c_str(), 0, 0), 0);
    EXPECT_NE(client.connect("QIRO 91"), nullptr);
}

// A process that got the id of a dead one, and the same instance number, must not answer for the
// dead one's registrations: they name the dead one's socket, not the pid alone.
TEST_F(TransportTest, RegistrationOfAnEarlierLifeOfAPidDoesNotReachItsNewOwner) {
    // This server takes every connect request, whatever name it asks for.
    ServerThread live("QIRO 92", {}, CBF_SKIP_CONNECT_CONFIRMS);
    ASSERT_TRUE(live.ready());
    std::vector<std::string> entries = registrationsOf("QIRO 92");
    ASSERT_EQ(entries.size(), 1u);
    std::string liveSocket = socketNameOf(entries[0]);
    std::string pidAndInstance =
        liveSocket.substr(0, liveSocket.find('-', liveSocket.find('-') + 1));
    const std::string earlierLives[] = {pidAndInstance, pidAndInstance + "-0123456789abcdef"};
    Client client;
    for (const std::string& earlier : earlierLives) {
        plantRegistration("QIRO 93", earlier);
        EXPECT_EQ(client.connect("QIRO 93"), nullptr) << earlier;
    }
    EXPECT_EQ(live.connects.load(), 0);
}

// A name's folder goes with its last registration, whether unregistered or found stale.
TEST_F(TransportTest, NameFolderGoesWithItsLastRegistration) {
    auto folderExists = [&](const char* name) {
        struct stat info {};
        return stat((runtimeDir_ + "/names/" + name).c_str(), &info) == 0;
    };
    {
        ServerThread first("QIRO 94");
        ServerThread second("QIRO 94");
        ASSERT_TRUE(first.ready());
        ASSERT_TRUE(second.ready());
        first.stop();
        EXPECT_TRUE(folderExists("QIRO 94")) << "removed while a registration was left";
    }
    EXPECT_FALSE(folderExists("QIRO 94"));

    ChildProcess dead = startServerProcess("QIRO 95");
    ASSERT_FALSE(dead.readLine().empty());
    dead.kill(SIGKILL);
    dead.wait();
    EXPECT_TRUE(folderExists("QIRO 95"));
    Client client;
    EXPECT_EQ(client.connect("QIRO 95"), nullptr);
    EXPECT_FALSE(folderExists("QIRO 95"));
}

}  // namespace
}  // namespace qiro::testing
