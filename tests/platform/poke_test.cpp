// SPDX-License-Identifier: Apache-2.0
// Connecting and poking between threads of this process, through the real sockets.
#include <algorithm>
#include <cstring>

#include "platform/posix/shared_pool.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

class PokeTest : public TransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PokeTest, CallbackRewritesThePokeDataInPlace) {
    ServerThread server("QIRO 7");
    ASSERT_TRUE(server.ready());
    Client client;
    HCONV conversation = client.connect("QIRO 7");
    ASSERT_NE(conversation, nullptr);
    for (int round = 0; round < 3; ++round) {
        std::string data(GetParam(), '\0');
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 7 + round);
        }
        std::string expected = data;
        for (char& c : expected) {
            c = static_cast<char>(c ^ 0xFF);
        }
        ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
        EXPECT_TRUE(data == expected) << "round " << round;
    }
    EXPECT_EQ(server.connects.load(), 1);
    EXPECT_EQ(server.pokes.load(), 3);
    EXPECT_TRUE(DdeDisconnect(conversation));
}

TEST_P(PokeTest, RefusalLeavesTheClientDataAsItWas) {
    // The callback scribbles over the data and then refuses: the client must not see it.
    ServerThread server("QIRO 8", [](BYTE* data, DWORD size) {
        std::memset(data, 'x', size);
        return 0u;
    });
    ASSERT_TRUE(server.ready());
    Client client;
    HCONV conversation = client.connect("QIRO 8");
    ASSERT_NE(conversation, nullptr);
    std::string data(GetParam(), 'a');
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NOTPROCESSED);
    EXPECT_EQ(data, std::string(GetParam(), 'a'));
    // The conversation stays usable after a refusal.
    data.assign(GetParam(), 'b');
    EXPECT_EQ(client.poke(conversation, data), DMLERR_NOTPROCESSED);
    EXPECT_EQ(data, std::string(GetParam(), 'b'));
}

// 40 bytes travel in the frame; 1 MiB and 256 KiB + 3 go through shared memory.
INSTANTIATE_TEST_SUITE_P(Sizes, PokeTest,
                         ::testing::Values(size_t{0}, size_t{40}, size_t{64 * 1024 - 1},
                                           size_t{256 * 1024 + 3}, size_t{1024 * 1024}));

// Room behind an item's content travels as a size: the server's callback gets the whole item,
// the client gets back only the bytes the callback said carry its answer, and the room never
// shows the server bytes the client process held elsewhere.
struct RoomCase {
    const char* path;
    DWORD room;
    bool sharedMemory;
    // A freed item of this process full of 'S' is in the pool first, for the room to reuse.
    bool usedBufferFirst;
};

class PokeRoomTest : public TransportTest, public ::testing::WithParamInterface<RoomCase> {
  protected:
    void TearDown() override {
        platform::setSharedMemoryEnabled(true);
        TransportTest::TearDown();
    }
};

TEST_P(PokeRoomTest, OnlyTheAnswerComesBackAndTheRoomShowsNothingOfTheClient) {
    const RoomCase& room = GetParam();
    platform::setSharedMemoryEnabled(room.sharedMemory);
    std::atomic<DWORD> sizeSeen{0};
    std::atomic<size_t> foreignBytesSeen{0};
    ServerThread server("QIRO 9", [&](BYTE* data, DWORD size) {
        sizeSeen = size;
        foreignBytesSeen = static_cast<size_t>(std::count(data, data + size, BYTE{'S'}));
        std::memcpy(data, "answer!", 7);
        answerWith(7);
        return DDE_FACK;
    });
    ASSERT_TRUE(server.ready());
    Client client;
    HCONV conversation = client.connect("QIRO 9");
    ASSERT_NE(conversation, nullptr);
    if (room.usedBufferFirst) {
        std::string secret(2 * 1024 * 1024, 'S');
        ASSERT_TRUE(DdeFreeDataHandle(client.makeItem(secret)));
    }
    HDDEDATA item = DdeAddRoom(client.makeItem("request"), 7 + room.room);
    ASSERT_NE(item, nullptr);
    ASSERT_NE(DdeClientTransaction(reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE, conversation,
                                   nullptr, 0, XTYP_POKE, 10000, nullptr),
              nullptr);
    EXPECT_EQ(sizeSeen.load(), 7 + room.room);
    EXPECT_EQ(foreignBytesSeen.load(), 0u);
    EXPECT_EQ(DdeGetData(item, nullptr, 0, 0), 7 + room.room);
    char answer[7];
    ASSERT_EQ(DdeGetData(item, reinterpret_cast<BYTE*>(answer), 7, 0), 7u);
    EXPECT_EQ(std::string(answer, 7), "answer!");
    DdeFreeDataHandle(item);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PokeRoomTest,
    ::testing::Values(RoomCase{"channel", 1000, true, false},
                      RoomCase{"sharedMemoryUsedBefore", 1024 * 1024, true, true},
                      RoomCase{"frames", 128 * 1024, false, false}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.path); });

}  // namespace
}  // namespace qiro::testing
