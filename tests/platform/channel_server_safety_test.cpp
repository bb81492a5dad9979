// SPDX-License-Identifier: Apache-2.0
// A server that takes the client's shared-memory channel and then breaks the protocol, or says
// it took it without passing a usable bell: the client must fail the poke cleanly, or carry the
// conversation over the socket.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/posix/dde_objects.h"
#include "tests/platform/raw_channel.h"
#include "tests/platform/raw_peer.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

using platform::ChannelLayout;
using platform::FrameHeader;
using platform::FrameKind;
using platform::kChannelAccepted;
using platform::kConnectAccepted;

// A server made by hand: it listens at `socketPath` and plays the one connection it accepts
// with `play`, on a thread of its own, every wait bounded.
class FakeServer {
  public:
    FakeServer(const std::string& socketPath, std::function<void(int fd)> play)
        : listener_(platform::listenUnix(socketPath.c_str())), thread_([this, play] {
              pollfd request{listener_, POLLIN, 0};
              if (listener_ < 0 || poll(&request, 1, 5000) != 1) {
                  return;
              }
              int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
              if (fd >= 0) {
                  play(fd);
                  close(fd);
              }
          }) {}
    ~FakeServer() {
        thread_.join();
        if (listener_ >= 0) {
            close(listener_);
        }
    }

  private:
    int listener_;
    std::thread thread_;
};

// The client's connect request, with the channel it offers mapped (nullptr when none came).
ChannelLayout* receiveOffer(int fd, FrameHeader* request, std::vector<int>* passed) {
    std::string names;
    if (!receiveFrame(fd, 5000, request, &names, passed) || passed->size() != 2) {
        ADD_FAILURE() << "no connect request offering a channel";
        return nullptr;
    }
    void* address =
        mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, (*passed)[0], 0);
    return address == MAP_FAILED ? nullptr : static_cast<ChannelLayout*>(address);
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string inverted(std::string data) {
    for (char& c : data) {
        c = static_cast<char>(~c);
    }
    return data;
}

class HostileChannelServerTest : public TransportTest {
  protected:
    std::string fakeSocket(const std::string& name) {
        std::string socketPath;
        plantRegistration(name, std::to_string(getpid()) + "-999999-00000000000000cd", 1,
                          &socketPath);
        return socketPath;
    }
};

// The server takes the channel, then answers the poke posted there over the socket, with data of
// its own: the client must not trust the conversation, and the item keeps its data.
TEST_F(HostileChannelServerTest, ChannelPokeAnsweredOverTheSocketFailsAndKeepsTheData) {
    FakeServer fake(fakeSocket("QIRO 75"), [](int fd) {
        FrameHeader request{};
        std::vector<int> passed;
        ChannelLayout* channel = receiveOffer(fd, &request, &passed);
        int bell[2];
        if (channel == nullptr || pipe2(bell, O_CLOEXEC) != 0) {
            closeAll(passed);
            return;
        }
        sendFrameWithDescriptors(fd, FrameKind::ConnectReply, request.serial,
                                 kConnectAccepted | kChannelAccepted, "", {bell[0]});
        int64_t deadline = platform::monotonicMs() + 5000;
        uint32_t serial = 0;
        while ((serial = channel->request.serial.load()) == 0 &&
               platform::monotonicMs() < deadline) {
            usleep(100);
        }
        EXPECT_NE(serial, 0u) << "no poke posted in the channel";
        uint32_t length = channel->request.dataLength.load();
        // The data in the channel rewritten too: the client must take neither.
        std::memset(channel->data, 'X', platform::kChannelDataBytes);
        sendFrame(fd, FrameKind::PokeReply, serial, DDE_FACK, std::string(length, 'Y'), length);
        EXPECT_TRUE(closedByServer(fd, 5000));  // the client gives the connection up
        munmap(channel, kChannelBytes);
        closeAll(passed);
        closeAll({bell[0], bell[1]});
    });
    Client client;
    HCONV conversation = client.connect("QIRO 75");
    ASSERT_NE(conversation, nullptr);
    std::string data = "keep me";
    EXPECT_EQ(client.poke(conversation, data, 5000), DMLERR_SYS_ERROR);
    EXPECT_EQ(data, "keep me");
    EXPECT_NE(client.poke(conversation, data, 1000), DMLERR_NO_ERROR);
    EXPECT_EQ(data, "keep me");
    DdeDisconnect(conversation);
}

enum class AnswerBell { None, Socket, Eventfd, WriteEnd };

class UnusableAnswerBellTest : public HostileChannelServerTest,
                               public ::testing::WithParamInterface<AnswerBell> {};

// The server says it took the channel but passes no bell the client can watch: the client does
// without the channel, and its pokes travel over the socket.
TEST_P(UnusableAnswerBellTest, ConversationGoesOnOverTheSocket) {
    FakeServer fake(fakeSocket("QIRO 76"), [](int fd) {
        FrameHeader request{};
        std::vector<int> passed;
        ChannelLayout* channel = receiveOffer(fd, &request, &passed);
        int pair[2] = {-1, -1};
        std::vector<int> bell;
        switch (GetParam()) {
            case AnswerBell::None:
                break;
            case AnswerBell::Socket:
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
                bell = {pair[0]};
                break;
            case AnswerBell::Eventfd:
                pair[0] = eventfd(0, EFD_CLOEXEC);
                bell = {pair[0]};
                break;
            case AnswerBell::WriteEnd:
                pipe2(pair, O_CLOEXEC);
                bell = {pair[1]};
                break;
        }
        sendFrameWithDescriptors(fd, FrameKind::ConnectReply, request.serial,
                                 kConnectAccepted | kChannelAccepted, "", bell);
        for (int i = 0; i < 2; ++i) {
            FrameHeader poke{};
            std::string payload;
            std::vector<int> none;
            if (!receiveFrame(fd, 5000, &poke, &payload, &none) ||
                poke.kind != static_cast<uint32_t>(FrameKind::Poke)) {
                ADD_FAILURE() << "no poke over the socket";
                break;
            }
            std::string data = payload.substr(sizeof(platform::PokePrefix));
            sendFrame(fd, FrameKind::PokeReply, poke.serial, DDE_FACK, inverted(data), data.size());
        }
        closedByServer(fd, 5000);
        if (channel != nullptr) {
            munmap(channel, kChannelBytes);
        }
        closeAll(passed);
        closeAll({pair[0], pair[1]});
    });
    Client client;
    HCONV conversation = client.connect("QIRO 76");
    ASSERT_NE(conversation, nullptr);
    for (const char* text : {"over the socket", "and again"}) {
        std::string data = text;
        EXPECT_EQ(client.poke(conversation, data, 5000), DMLERR_NO_ERROR);
        EXPECT_EQ(data, inverted(text));
    }
    DdeDisconnect(conversation);
}

const char* const kAnswerBellNames[] = {"None", "Socket", "Eventfd", "WriteEnd"};

INSTANTIATE_TEST_SUITE_P(Bells, UnusableAnswerBellTest,
                         ::testing::Values(AnswerBell::None, AnswerBell::Socket,
                                           AnswerBell::Eventfd, AnswerBell::WriteEnd),
                         [](const auto& info) {
                             return kAnswerBellNames[static_cast<int>(info.param)];
                         });

}  // namespace
}  // namespace qiro::testing
