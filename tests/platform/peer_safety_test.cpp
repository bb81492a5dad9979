// SPDX-License-Identifier: Apache-2.0
// Peers that break the protocol, on either end, must never crash or hang the transport.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/posix/frame_channel.h"
#include "tests/platform/raw_peer.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

using platform::FrameHeader;
using platform::FrameKind;

// Builds a SharedPoke payload by copying the raw bytes of a SharedPokePrefix whose first field is
// zero, followed by the buffer id, the claimed length and whether a descriptor comes with the
// frame; every caller declares a 16-byte length for it.
std::string sharedPokePayload(uint32_t bufferId, uint32_t length, uint32_t hasDescriptor) {
    platform::SharedPokePrefix prefix{0, bufferId, length, hasDescriptor};
    return std::string(reinterpret_cast<const char*>(&prefix), sizeof prefix);
}

// Each value is one way a client breaks the protocol; the switch below sends exactly one offending
// frame per value.
enum class Abuse {
    HugeLength,
    PokeBeforeConnect,
    NamesWithoutTerminator,
    UnknownKind,
    SharedPokeOfUnknownBuffer,
    SharedPokeWithUnsealedMemory,
    SharedPokeBeyondTheBuffer,
    SharedPokeOfMemoryBeyondTheItemCeiling,
    SharedPokeOfEightTebibytes,
    CutOffFrame,
};

// A sealed memfd that claims `size` bytes (sparse: it costs nothing until touched).
int sealedMemory(off_t size) {
    // Sealing against shrink and grow lets a receiver trust the size it sees. On any failure the
    // test is marked failed, but the descriptor, possibly -1, is still returned.
    int memory = memfd_create("claimed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0 || ftruncate(memory, size) != 0 ||
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        ADD_FAILURE() << "memfd of " << size << " bytes: " << std::strerror(errno);
    }
    return memory;
}

class HostileClientTest : public TransportTest, public ::testing::WithParamInterface<Abuse> {};

TEST_P(HostileClientTest, ServerDropsTheConnectionAndGoesOnServing) {
    ServerThread server("QIRO 60");
    ASSERT_TRUE(server.ready());
    int fd = connectTo(onlySocket(runtimeDir_));
    ASSERT_GE(fd, 0);
    // These three abuses must be the first frame on the socket. Every other abuse comes after a
    // proper connect, so its rejection can only come from the bad frame itself.
    bool connectFirst = GetParam() != Abuse::PokeBeforeConnect &&
                        GetParam() != Abuse::NamesWithoutTerminator &&
                        GetParam() != Abuse::HugeLength;
    if (connectFirst) {
        std::string names = connectPayload("QIRO 60");
        sendFrame(fd, FrameKind::ConnectRequest, 1, 0, names, names.size());
        FrameHeader reply{};
        // The fixture's server answers the connect with a bare header, whose arg must be 1 before
        // the abuse is sent.
        ASSERT_EQ(recv(fd, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
        ASSERT_EQ(reply.arg, 1u);
    }
    int memory = -1;
    switch (GetParam()) {
        case Abuse::HugeLength:
            // The header claims 0xFFFFFFFF payload bytes while none follow.
            sendFrame(fd, FrameKind::ConnectRequest, 1, 0, "", 0xFFFFFFFF);
            break;
        case Abuse::PokeBeforeConnect:
            sendFrame(fd, FrameKind::Poke, 1, 0, std::string(8, '\0'), 8);
            break;
        case Abuse::NamesWithoutTerminator:
            // Exactly the seven characters of the name, with no NUL after them.
            sendFrame(fd, FrameKind::ConnectRequest, 1, 0, "QIRO 60", 7);
            break;
        case Abuse::UnknownKind:
            sendFrame(fd, static_cast<FrameKind>(99), 2, 0, "", 0);
            break;
        case Abuse::SharedPokeOfUnknownBuffer:
            // Buffer 77 was never announced on this connection, and no descriptor comes with it.
            sendFrame(fd, FrameKind::SharedPoke, 2, 0, sharedPokePayload(77, 10, 0), 16);
            break;
        case Abuse::SharedPokeWithUnsealedMemory:
            memory = memfd_create("unsealed", MFD_CLOEXEC);
            ASSERT_EQ(ftruncate(memory, 4096), 0);
            sendFrame(fd, FrameKind::SharedPoke, 2, 0, sharedPokePayload(1, 10, 1), 16, memory);
            break;
        case Abuse::SharedPokeBeyondTheBuffer:
            memory = sealedMemory(4096);
            // Claims 8192 bytes from memory sealed at 4096.
            sendFrame(fd, FrameKind::SharedPoke, 2, 0, sharedPokePayload(1, 8192, 1), 16, memory);
            break;
        case Abuse::SharedPokeOfMemoryBeyondTheItemCeiling:
            // The poke claims only 10 bytes, but the memory offered is one page larger than an
            // item may be.
            memory = sealedMemory(off_t{DDE_MAX_DATA_SIZE} + 4096);
            sendFrame(fd, FrameKind::SharedPoke, 2, 0, sharedPokePayload(1, 10, 1), 16, memory);
            break;
        case Abuse::SharedPokeOfEightTebibytes:
            // 8 << 40 bytes is 8 TiB; the file is sparse, so only the claimed size is huge.
            memory = sealedMemory(off_t{8} << 40);
            sendFrame(fd, FrameKind::SharedPoke, 2, 0, sharedPokePayload(1, 10, 1), 16, memory);
            break;
        case Abuse::CutOffFrame:
            // The header promises 100 bytes, but only 3 follow before the write side is shut, so
            // the server meets end of stream inside a frame.
            sendFrame(fd, FrameKind::Poke, 2, 0, "abc", 100);
            shutdown(fd, SHUT_WR);
            break;
    }
    // The server closes its end rather than answering.
    char byte;
    // With MSG_WAITALL, a result of 0 means the server closed its end without sending a single
    // byte.
    EXPECT_EQ(recv(fd, &byte, 1, MSG_WAITALL), 0);
    close(fd);
    if (memory >= 0) {
        close(memory);
    }
    // None of the abuses may have reached the callback.
    EXPECT_EQ(server.pokes.load(), 0);
    // A fresh, well-behaved client on the same name proves the server thread outlived the bad
    // connection.
    Client client;
    HCONV conversation = client.connect("QIRO 60");
    ASSERT_NE(conversation, nullptr);
    std::string data = "still serving";
    EXPECT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Abuses, HostileClientTest,
                         ::testing::Values(Abuse::HugeLength, Abuse::PokeBeforeConnect,
                                           Abuse::NamesWithoutTerminator, Abuse::UnknownKind,
                                           Abuse::SharedPokeOfUnknownBuffer,
                                           Abuse::SharedPokeWithUnsealedMemory,
                                           Abuse::SharedPokeBeyondTheBuffer,
                                           Abuse::SharedPokeOfMemoryBeyondTheItemCeiling,
                                           Abuse::SharedPokeOfEightTebibytes, Abuse::CutOffFrame));

// An answer may carry fewer bytes than the item (the rest is room), never more.
enum class BadAnswer { LongerThanTheItem, HugeLength, WrongKind };

class HostileServerTest : public TransportTest, public ::testing::WithParamInterface<BadAnswer> {};

// A fake server made by hand: a registration and a socket that answer the connect properly and
// the poke wrongly.
TEST_P(HostileServerTest, ClientFailsTheTransactionAndKeepsItsData) {
    std::string socketPath;
    // The registration carries this process's pid, so a client takes it as a live server and
    // connects to socketPath.
    plantRegistration("QIRO 62", std::to_string(getpid()) + "-999999-00000000000000ab", 1,
                      &socketPath);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::thread fake([&] {
        int fd = accept(listener, nullptr, nullptr);
        FrameHeader header{};
        std::vector<char> payload;
        // Reads one header, then as many payload bytes as it declares; errors are ignored because
        // only the client's reaction is under test.
        auto readFrame = [&] {
            recv(fd, &header, sizeof header, MSG_WAITALL);
            payload.resize(header.length);
            recv(fd, payload.data(), payload.size(), MSG_WAITALL);
        };
        readFrame();
        // A proper connect reply; only the poke reply below is wrong.
        sendFrame(fd, FrameKind::ConnectReply, header.serial, 1, "", 0);
        readFrame();
        switch (GetParam()) {
            case BadAnswer::LongerThanTheItem:
                // Seventeen bytes answer a poke of the seven-byte item "keep me".
                sendFrame(fd, FrameKind::PokeReply, header.serial, DDE_FACK, "keep me, and more",
                          17);
                break;
            case BadAnswer::HugeLength:
                // A length near 4 GiB that no payload follows.
                sendFrame(fd, FrameKind::PokeReply, header.serial, DDE_FACK, "", 0xFFFFFFF0);
                break;
            case BadAnswer::WrongKind:
                // A shared-poke reply kind to a poke that went in the frame.
                sendFrame(fd, FrameKind::SharedPokeReply, header.serial, DDE_FACK, "", 0);
                break;
        }
        char byte;
        // Holds the socket open until the client hangs up, so the client's error comes from the
        // bad answer rather than from an early close.
        recv(fd, &byte, 1, 0);  // until the client closes
        close(fd);
    });
    Client client;
    HCONV conversation = client.connect("QIRO 62");
    ASSERT_NE(conversation, nullptr);
    std::string data = "keep me";
    UINT error = client.poke(conversation, data);
    // Either error is accepted; the item must stay untouched in both cases.
    EXPECT_TRUE(error == DMLERR_SYS_ERROR || error == DMLERR_SERVER_DIED) << error;
    EXPECT_EQ(data, "keep me");
    // The conversation is not trusted any more.
    EXPECT_NE(client.poke(conversation, data), DMLERR_NO_ERROR);
    // Disconnecting closes the client's socket, which ends the fake thread's recv so that join can
    // return.
    DdeDisconnect(conversation);
    fake.join();
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileServerTest,
                         ::testing::Values(BadAnswer::LongerThanTheItem, BadAnswer::HugeLength,
                                           BadAnswer::WrongKind));

}  // namespace
}  // namespace qiro::testing
