// SPDX-License-Identifier: Apache-2.0
// A client that abuses the shared-memory channel of its conversation: a bad offer, garbage posted
// in the channel, or a bell it plays with. The server must refuse or drop that client without
// crashing or blocking, and go on serving the others.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/posix/dde_objects.h"
#include "tests/platform/raw_channel.h"
#include "tests/platform/raw_peer.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

using platform::ChannelPokeKind;
using platform::FrameHeader;
using platform::FrameKind;
using platform::kChannelAccepted;
using platform::kChannelDataBytes;
using platform::kConnectAccepted;

// Descriptors a test made, closed when it ends.
struct Owned {
    ~Owned() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int keep(int fd) {
        fds.push_back(fd);
        return fd;
    }
    std::vector<int> fds;
};

// Connects to `name` with a connect request that offers (when `offer`) the descriptors `passed`;
// the socket and whatever the server passes back are kept in `owned`. The socket, or -1.
int connectKeeping(Owned& owned, const std::string& runtimeDir, const std::string& name, bool offer,
                   const std::vector<int>& passed, FrameHeader* reply,
                   std::vector<int>* passedBack) {
    int fd = owned.keep(connectOffering(runtimeDir, name, offer, passed, reply, passedBack));
    for (int back : *passedBack) {
        owned.keep(back);
    }
    return fd;
}

void expectServedAfterwards(const std::string& name) {
    Client client;
    HCONV conversation = client.connect(name);
    ASSERT_NE(conversation, nullptr);
    std::string data = "still serving";
    EXPECT_EQ(client.poke(conversation, data, 3000), DMLERR_NO_ERROR);
}

// The item name "item", then the data bytes, as a plain poke lays them in the channel.
void writePlainPoke(RawChannel& channel, const std::string& data) {
    std::memcpy(channel.layout().data, "item", 4);
    std::memcpy(channel.layout().data + 4, data.data(), data.size());
}

std::string channelData(RawChannel& channel, size_t size) {
    return std::string(reinterpret_cast<const char*>(channel.layout().data) + 4, size);
}

// An offer the server answers properly: a FIFO read end comes back, and pokes posted in the
// channel are answered there, the data rewritten in place.
TEST_F(TransportTest, HonestChannelOfferIsTakenAndItsPokesAnsweredInPlace) {
    ServerThread server("QIRO 70");
    ASSERT_TRUE(server.ready());
    RawChannel channel;
    ASSERT_TRUE(channel.make());
    FrameHeader reply{};
    std::vector<int> passedBack;
    Owned owned;
    int fd = connectKeeping(owned, runtimeDir_, "QIRO 70", true, {channel.memory, channel.bellRead},
                            &reply, &passedBack);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reply.arg, kConnectAccepted | kChannelAccepted);
    ASSERT_EQ(passedBack.size(), 1u);
    EXPECT_EQ(fcntl(passedBack[0], F_GETFL) & O_ACCMODE, O_RDONLY);
    for (uint32_t serial : {2u, 3u}) {
        std::string data = "poke " + std::to_string(serial);
        writePlainPoke(channel, data);
        channel.post(serial, ChannelPokeKind::Plain, 4, static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(channel.answered(serial, 5000));
        EXPECT_EQ(channel.layout().reply.acknowledged.load(), DDE_FACK);
        for (char& c : data) {
            c = static_cast<char>(~c);
        }
        EXPECT_EQ(channelData(channel, data.size()), data);
    }
    EXPECT_EQ(server.pokes.load(), 2);
}

enum class Offer {
    MemoryOnePageShort,
    MemoryOnePageLong,
    MemoryWithoutSeals,
    MemoryThatMayShrink,
    MemoryThatMayGrow,
    MemoryOpenedReadOnly,
    BellIsASocket,
    BellIsAnEventfd,
    BellIsTheWriteEnd,
    BellIsAReadOnlyFile,
    DescriptorsSwapped,
    OnlyTheMemory,
    FlagWithoutDescriptors,
    DescriptorsWithoutFlag,
};

// The descriptors the client passes for `offer`, made from an honest channel where they can be.
std::vector<int> offeredDescriptors(Offer offer, RawChannel& honest, Owned& owned) {
    auto withBell = [&](int memory) {
        return std::vector<int>{owned.keep(memory), honest.bellRead};
    };
    auto withMemory = [&](int bell) { return std::vector<int>{honest.memory, owned.keep(bell)}; };
    int pair[2] = {-1, -1};
    switch (offer) {
        case Offer::MemoryOnePageShort:
            return withBell(channelMemory(kChannelBytes - 4096, kChannelSeals));
        case Offer::MemoryOnePageLong:
            return withBell(channelMemory(kChannelBytes + 4096, kChannelSeals));
        case Offer::MemoryWithoutSeals:
            return withBell(channelMemory(kChannelBytes, 0));
        case Offer::MemoryThatMayShrink:
            return withBell(channelMemory(kChannelBytes, F_SEAL_GROW | F_SEAL_SEAL));
        case Offer::MemoryThatMayGrow:
            return withBell(channelMemory(kChannelBytes, F_SEAL_SHRINK | F_SEAL_SEAL));
        case Offer::MemoryOpenedReadOnly:
            return withBell(
                open(("/proc/self/fd/" + std::to_string(honest.memory)).c_str(), O_RDONLY));
        case Offer::BellIsASocket:
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            owned.keep(pair[1]);
            return withMemory(pair[0]);
        case Offer::BellIsAnEventfd:
            return withMemory(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        case Offer::BellIsTheWriteEnd:
            return {honest.memory, honest.bellWrite};
        case Offer::BellIsAReadOnlyFile:
            return withMemory(
                open(("/proc/self/fd/" + std::to_string(honest.memory)).c_str(), O_RDONLY));
        case Offer::DescriptorsSwapped:
            return {honest.bellRead, honest.memory};
        case Offer::OnlyTheMemory:
            return {honest.memory};
        case Offer::FlagWithoutDescriptors:
            return {};
        case Offer::DescriptorsWithoutFlag:
            return {honest.memory, honest.bellRead};
    }
    return {};
}

class RefusedOfferTest : public TransportTest, public ::testing::WithParamInterface<Offer> {};

TEST_P(RefusedOfferTest, ConversationGoesOnOverTheSocket) {
    ServerThread server("QIRO 71");
    ASSERT_TRUE(server.ready());
    RawChannel honest;
    ASSERT_TRUE(honest.make());
    Owned owned;
    std::vector<int> offered = offeredDescriptors(GetParam(), honest, owned);
    for (int descriptor : offered) {
        ASSERT_GE(descriptor, 0);
    }
    FrameHeader reply{};
    std::vector<int> passedBack;
    int fd =
        connectKeeping(owned, runtimeDir_, "QIRO 71", GetParam() != Offer::DescriptorsWithoutFlag,
                       offered, &reply, &passedBack);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reply.kind, static_cast<uint32_t>(FrameKind::ConnectReply));
    EXPECT_EQ(reply.arg, kConnectAccepted);
    EXPECT_TRUE(passedBack.empty());
    EXPECT_EQ(socketPokeIsInverted(fd, 2, "over the socket"), "");
    EXPECT_EQ(socketPokeIsInverted(fd, 3, "and again"), "");
    EXPECT_EQ(server.pokes.load(), 2);
    expectServedAfterwards("QIRO 71");
}

const char* const kOfferNames[] = {
    "MemoryOnePageShort",     "MemoryOnePageLong",     "MemoryWithoutSeals", "MemoryThatMayShrink",
    "MemoryThatMayGrow",      "MemoryOpenedReadOnly",  "BellIsASocket",      "BellIsAnEventfd",
    "BellIsTheWriteEnd",      "BellIsAReadOnlyFile",   "DescriptorsSwapped", "OnlyTheMemory",
    "FlagWithoutDescriptors", "DescriptorsWithoutFlag"};

INSTANTIATE_TEST_SUITE_P(
    Offers, RefusedOfferTest,
    ::testing::Values(Offer::MemoryOnePageShort, Offer::MemoryOnePageLong,
                      Offer::MemoryWithoutSeals, Offer::MemoryThatMayShrink,
                      Offer::MemoryThatMayGrow, Offer::MemoryOpenedReadOnly, Offer::BellIsASocket,
                      Offer::BellIsAnEventfd, Offer::BellIsTheWriteEnd, Offer::BellIsAReadOnlyFile,
                      Offer::DescriptorsSwapped, Offer::OnlyTheMemory,
                      Offer::FlagWithoutDescriptors, Offer::DescriptorsWithoutFlag),
    [](const auto& info) { return kOfferNames[static_cast<int>(info.param)]; });

enum class Garbage {
    NameLongerThanAnyName,
    DataBeyondTheArea,
    NameAndDataBeyondTheArea,
    DataOfFourGibibytes,
    UnknownKind,
    KindZero,
    SharedBufferNeverPassed,
    SharedBeyondItsBuffer,
};

class ChannelGarbageTest : public TransportTest, public ::testing::WithParamInterface<Garbage> {};

TEST_P(ChannelGarbageTest, ServerDropsTheConnectionAndGoesOnServing) {
    ServerThread server("QIRO 72");
    ASSERT_TRUE(server.ready());
    RawChannel channel;
    ASSERT_TRUE(channel.make());
    FrameHeader reply{};
    std::vector<int> passedBack;
    Owned owned;
    int fd = connectKeeping(owned, runtimeDir_, "QIRO 72", true, {channel.memory, channel.bellRead},
                            &reply, &passedBack);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(reply.arg, kConnectAccepted | kChannelAccepted);
    writePlainPoke(channel, "data");
    int honestPokes = 0;
    switch (GetParam()) {
        case Garbage::NameLongerThanAnyName:
            channel.post(2, ChannelPokeKind::Plain, platform::kMaxNameLength + 1, 4);
            break;
        case Garbage::DataBeyondTheArea:
            channel.post(2, ChannelPokeKind::Plain, 0, kChannelDataBytes + 1);
            break;
        case Garbage::NameAndDataBeyondTheArea:
            channel.post(2, ChannelPokeKind::Plain, 200, kChannelDataBytes - 199);
            break;
        case Garbage::DataOfFourGibibytes:
            channel.post(2, ChannelPokeKind::Plain, 4, 0xFFFFFFFF);
            break;
        case Garbage::UnknownKind:
            channel.post(2, static_cast<ChannelPokeKind>(3), 4, 4);
            break;
        case Garbage::KindZero:
            channel.post(2, static_cast<ChannelPokeKind>(0), 4, 4);
            break;
        case Garbage::SharedBufferNeverPassed:
            channel.post(2, ChannelPokeKind::Shared, 4, 4, 77);
            break;
        case Garbage::SharedBeyondItsBuffer: {
            // Buffer 5 (one page) is passed honestly first, and poked over the socket.
            int buffer = owned.keep(channelMemory(4096, F_SEAL_SHRINK | F_SEAL_GROW));
            platform::SharedPokePrefix prefix{0, 5, 4, 1};
            sendFrame(fd, FrameKind::SharedPoke, 2, 1,
                      std::string(reinterpret_cast<const char*>(&prefix), sizeof prefix),
                      sizeof prefix, buffer);
            FrameHeader answer{};
            std::string payload;
            std::vector<int> none;
            ASSERT_TRUE(receiveFrame(fd, 5000, &answer, &payload, &none));
            ASSERT_EQ(answer.kind, static_cast<uint32_t>(FrameKind::SharedPokeReply));
            honestPokes = 1;
            channel.post(3, ChannelPokeKind::Shared, 4, 8192, 5);
            break;
        }
    }
    EXPECT_TRUE(closedByServer(fd, 5000));
    EXPECT_EQ(channel.layout().reply.serial.load(), 0u);
    EXPECT_EQ(server.pokes.load(), honestPokes);
    expectServedAfterwards("QIRO 72");
}

const char* const kGarbageNames[] = {
    "NameLongerThanAnyName",   "DataBeyondTheArea",    "NameAndDataBeyondTheArea",
    "DataOfFourGibibytes",     "UnknownKind",          "KindZero",
    "SharedBufferNeverPassed", "SharedBeyondItsBuffer"};

INSTANTIATE_TEST_SUITE_P(
    Garbage, ChannelGarbageTest,
    ::testing::Values(Garbage::NameLongerThanAnyName, Garbage::DataBeyondTheArea,
                      Garbage::NameAndDataBeyondTheArea, Garbage::DataOfFourGibibytes,
                      Garbage::UnknownKind, Garbage::KindZero, Garbage::SharedBufferNeverPassed,
                      Garbage::SharedBeyondItsBuffer),
    [](const auto& info) { return kGarbageNames[static_cast<int>(info.param)]; });

// A connection whose offer was taken: the socket, with the descriptor the server passed back.
struct TakenChannel {
    int fd = -1;
    int serverBell = -1;
};

TakenChannel offerHonestChannel(const std::string& runtimeDir, const std::string& name,
                                RawChannel& channel, Owned& owned) {
    FrameHeader reply{};
    std::vector<int> passedBack;
    TakenChannel taken;
    taken.fd = connectKeeping(owned, runtimeDir, name, true, {channel.memory, channel.bellRead},
                              &reply, &passedBack);
    if (reply.arg == (kConnectAccepted | kChannelAccepted) && passedBack.size() == 1) {
        taken.serverBell = passedBack[0];
    }
    return taken;
}

bool makeBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The client keeps the read end of the bell it rings, makes that open file blocking (the server
// was passed the same one) and takes the rings itself, while it rings one by one (each a wake of
// the server's thread, which reads the bell now and then), then floods the pipe, then falls
// silent. The server's thread must neither block on the bell nor get stuck reading it: another
// client's pokes are answered in time all along and afterwards.
TEST_F(TransportTest, ClientThatStealsAndFloodsItsBellCannotStallTheServer) {
    ServerThread server("QIRO 73");
    ASSERT_TRUE(server.ready());
    RawChannel channel;
    ASSERT_TRUE(channel.make());
    Owned owned;
    TakenChannel taken = offerHonestChannel(runtimeDir_, "QIRO 73", channel, owned);
    ASSERT_GE(taken.serverBell, 0);
    ASSERT_TRUE(makeBlocking(channel.bellRead));
    std::atomic<bool> stop{false};
    std::thread thief([&] {
        char rings[4096];
        while (read(channel.bellRead, rings, sizeof rings) > 0) {
        }
    });
    std::thread ringer([&] {
        char ring = 1;
        for (int i = 0; i < 4000 && !stop.load(); ++i) {
            ssize_t ignored = write(channel.bellWrite, &ring, 1);
            (void)ignored;
            usleep(50);
        }
        std::vector<char> rings(4096, 1);
        while (!stop.load()) {
            if (write(channel.bellWrite, rings.data(), rings.size()) < 0) {
                pollfd room{channel.bellWrite, POLLOUT, 0};
                poll(&room, 1, 10);
            }
        }
    });
    Client client;
    HCONV conversation = client.connect("QIRO 73");
    EXPECT_NE(conversation, nullptr);
    auto pokeFor = [&](int64_t milliseconds) {
        int64_t until = platform::monotonicMs() + milliseconds;
        for (int i = 0; conversation != nullptr && platform::monotonicMs() < until; ++i) {
            std::string data = "poke " + std::to_string(i);
            UINT error = client.poke(conversation, data, 5000);
            if (error != DMLERR_NO_ERROR) {
                ADD_FAILURE() << "poke " << i << " failed with " << error;
                return false;
            }
        }
        return true;
    };
    bool served = pokeFor(1000);
    stop.store(true);
    ringer.join();
    if (served) {
        pokeFor(200);
    }
    // Without writers, the thief's blocking read comes to the end of the pipe.
    close(channel.bellWrite);
    channel.bellWrite = -1;
    thief.join();
}

// The client never reads the bell the server rings, and makes it blocking and as small as a pipe
// can be: the rings fill it, and the server goes on answering in the channel all the same.
TEST_F(TransportTest, FullAnswerBellDoesNotBlockTheServer) {
    ServerThread server("QIRO 74");
    ASSERT_TRUE(server.ready());
    RawChannel channel;
    ASSERT_TRUE(channel.make());
    Owned owned;
    TakenChannel taken = offerHonestChannel(runtimeDir_, "QIRO 74", channel, owned);
    ASSERT_GE(taken.serverBell, 0);
    ASSERT_TRUE(makeBlocking(taken.serverBell));
    int capacity = fcntl(taken.serverBell, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    writePlainPoke(channel, "data");
    // The client never says that it spins, so the server rings after each answer.
    for (uint32_t serial = 2; serial < 2 + 2 * static_cast<uint32_t>(capacity); ++serial) {
        channel.post(serial, ChannelPokeKind::Plain, 4, 4);
        ASSERT_TRUE(channel.answered(serial, 5000)) << "poke " << serial;
    }
    int waiting = 0;
    ASSERT_EQ(ioctl(taken.serverBell, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, capacity);  // the bell is full
    expectServedAfterwards("QIRO 74");
}

}  // namespace
}  // namespace qiro::testing
