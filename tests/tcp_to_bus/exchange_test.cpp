// SPDX-License-Identifier: Apache-2.0
// The server's frame handling against a stand-in bus: what reaches the bus, what goes back, and
// which frames end the connection without a reply.
#include "tcp_to_bus/exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_channel.h"
#include "support/loopback.h"

namespace qiro {
namespace {

using testing::kStandInServiceType;
using testing::MemoryChannel;
using testing::StandInBus;

// Fields are given in header order: magic, sid, type, code, length, capacity. The length is taken
// as given, not from the body, so malformed frames can claim more bytes than they carry.
std::vector<uint8_t> frame(uint32_t magic, uint32_t sid, uint32_t type, uint32_t code,
                           uint32_t length, uint32_t capacity,
                           const std::vector<uint8_t>& body = {}) {
    return testing::frameBytes({magic, sid, type, code, length, capacity}, body);
}

// Builds a well-formed request with sid 200 and type 42. Its length is always the true body size.
std::vector<uint8_t> request(uint32_t code, uint32_t capacity,
                             const std::vector<uint8_t>& body = {}) {
    const auto length = uint32_t(body.size());
    return frame(kRequestMagic, 200, 42, code, length, capacity, body);
}

// Keeps only the first `count` bytes, which is how the tests make a frame that is cut short.
std::vector<uint8_t> firstBytes(std::vector<uint8_t> bytes, size_t count) {
    bytes.resize(count);
    return bytes;
}

// Joins two byte streams so that one input can carry several frames in a row. The offset is cast
// to long because iterator arithmetic takes a signed distance.
std::vector<uint8_t> operator+(const std::vector<uint8_t>& first,
                               const std::vector<uint8_t>& second) {
    std::vector<uint8_t> joined(first.size() + second.size());
    std::copy(first.begin(), first.end(), joined.begin());
    std::copy(second.begin(), second.end(), joined.begin() + long(first.size()));
    return joined;
}

// Kept in parallel: bodies[i] is the body that followed headers[i].
struct Replies {
    std::vector<MessageHeader> headers;
    std::vector<std::vector<uint8_t>> bodies;
};

class ExchangeTest : public ::testing::Test {
  protected:
    // Serves everything in `input` as one connection and splits what was sent into frames.
    Replies serve(const std::vector<uint8_t>& input, uint32_t limit = 0) {
        MemoryChannel channel(input.data(), input.size());
        // Only the limit is set; every other bound keeps its default, including the budget, which
        // is left unset.
        return serve(channel, {.limit = limit});
    }

    // Runs the whole connection to its end, then walks back through the sent bytes. Each step
    // reads one header and then as many body bytes as its capacityOrLength says. The loop ends
    // when less than a full header remains. Any partial bytes left over fail the check that
    // follows it.
    Replies serve(MemoryChannel& channel, const BufferBounds& bounds) {
        serveConnection(channel, bus, bounds);
        Replies replies;
        size_t position = 0;
        while (position + kHeaderSize <= channel.sent.size()) {
            MessageHeader header;
            // Copied out with memcpy because the header may start at any offset in the byte
            // buffer, and so may not be aligned.
            std::memcpy(&header, channel.sent.data() + position, kHeaderSize);
            position += kHeaderSize;
            replies.headers.push_back(header);
            const auto* body = channel.sent.data() + position;
            replies.bodies.emplace_back(body, body + header.capacityOrLength);
            position += header.capacityOrLength;
        }
        EXPECT_EQ(position, channel.sent.size()) << "trailing bytes after the last reply";
        return replies;
    }

    // Records the arguments of the most recent call and counts every call. It is shared by all
    // serve calls in one test, so a test that loops resets it.
    StandInBus bus;
};

// The sid and type of 200 and 42 come from request(). The bus must have been given the server's
// fixed timeout, and room equal to the capacity of 16.
TEST_F(ExchangeTest, ReplyKeepsSidCodeAndTypeAndCarriesTheAnswer) {
    const Replies replies = serve(request(0, 16, {1, 2, 3, 4, 5}));
    ASSERT_EQ(replies.headers.size(), 1u);
    const MessageHeader& reply = replies.headers[0];
    EXPECT_EQ(reply.magic, kReplyMagic);
    EXPECT_EQ(reply.sid, 200u);
    EXPECT_EQ(reply.type, 42u);
    EXPECT_EQ(reply.code, 0u);
    EXPECT_EQ(reply.lengthOrStatus, 0u);
    EXPECT_EQ(replies.bodies[0], (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(bus.lastSid, 200u);
    EXPECT_EQ(bus.lastType, 42u);
    EXPECT_EQ(bus.lastTimeout, kServerCallTimeout);
    EXPECT_EQ(bus.lastRoom, 16u);
}

TEST_F(ExchangeTest, WrongTypeCarriesTheServiceTypeAndNoBodyAndTheConnectionGoesOn) {
    const Replies replies = serve(request(7, 64, {9, 9}) + request(0, 8, {1}));
    ASSERT_EQ(replies.headers.size(), 2u);
    EXPECT_EQ(replies.headers[0].lengthOrStatus, 7u);
    EXPECT_EQ(replies.headers[0].type, kStandInServiceType);
    EXPECT_EQ(replies.headers[0].capacityOrLength, 0u);
    EXPECT_EQ(replies.headers[1].lengthOrStatus, 0u);
    EXPECT_EQ(replies.bodies[1], std::vector<uint8_t>{1});
}

TEST_F(ExchangeTest, AnyNonZeroStatusTravelsWithoutBody) {
    for (uint32_t status : {1u, 2u, 6u, 1234567u}) {
        const Replies replies = serve(request(status, 100, {1, 2, 3}));
        ASSERT_EQ(replies.headers.size(), 1u) << status;
        EXPECT_EQ(replies.headers[0].lengthOrStatus, status);
        EXPECT_EQ(replies.headers[0].capacityOrLength, 0u);
    }
}

// All three requests are sent before any reply is read; the replies must come back in the same
// order.
TEST_F(ExchangeTest, RequestsSentAheadAreAnsweredInOrder) {
    const Replies replies = serve(request(0, 4, {1}) + request(0, 4, {2, 2}) + request(5, 4));
    ASSERT_EQ(replies.headers.size(), 3u);
    EXPECT_EQ(replies.bodies[0], std::vector<uint8_t>{1});
    EXPECT_EQ(replies.bodies[1], (std::vector<uint8_t>{2, 2}));
    EXPECT_EQ(replies.headers[2].lengthOrStatus, 5u);
}

struct EndingCase {
    const char* name;
    std::vector<uint8_t> input;
    // Counts both the replies and the bus calls expected before the malformed frame ends the
    // connection.
    int callsBeforeTheEnd;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const EndingCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class ConnectionEnding : public ExchangeTest, public ::testing::WithParamInterface<EndingCase> {};

// Each input ends with a frame that must end the connection with no reply and no bus call; only
// the valid frames before it are answered.
TEST_P(ConnectionEnding, MalformedFrameGetsNoReply) {
    const Replies replies = serve(GetParam().input);
    EXPECT_EQ(int(replies.headers.size()), GetParam().callsBeforeTheEnd);
    EXPECT_EQ(bus.calls, GetParam().callsBeforeTheEnd);
}

// BodyCutShort claims 10 body bytes and sends 3. Both cases with 0xFFFFFFFF as the length must end
// with no bus call, so the length alone is enough to refuse the frame.
INSTANTIATE_TEST_SUITE_P(
    Frames, ConnectionEnding,
    ::testing::Values(
        EndingCase{"ReplyMagicFromClient", frame(kReplyMagic, 1, 0, 0, 0, 0), 0},
        EndingCase{"GarbageMagic", request(0, 4, {1}) + frame(0x41414141, 1, 0, 0, 0, 0), 1},
        EndingCase{"HeaderCutShort", firstBytes(request(0, 0), 23), 0},
        EndingCase{"HeaderCutShortAfterAValidCall",
                   request(0, 1, {1}) + firstBytes(request(0, 0), 5), 1},
        EndingCase{"BodyCutShort", frame(kRequestMagic, 1, 0, 0, 10, 0, {1, 2, 3}), 0},
        EndingCase{"BodyBeyondTheCeiling", frame(kRequestMagic, 1, 0, 0, 0xFFFFFFFFu, 0), 0},
        EndingCase{"FourGibibyteBodyAfterAValidCall",
                   request(0, 2, {7}) + frame(kRequestMagic, 1, 0, 0, 0xFFFFFFFFu, 16, {1, 2}), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, HeaderOnlyRequestGetsHeaderOnlyReplyWithNoRoom) {
    const Replies replies = serve(request(0, 0));
    ASSERT_EQ(replies.headers.size(), 1u);
    EXPECT_EQ(replies.headers[0].capacityOrLength, 0u);
    EXPECT_EQ(bus.lastRoom, 0u);
}

// With no body and a capacity of 0xFFFFFFFF, the call still happens, with a room of 0.
TEST_F(ExchangeTest, CapacityBeyondTheCeilingWithoutBodyIsServedWithNoRoom) {
    const Replies replies = serve(request(0, 0xFFFFFFFFu));
    ASSERT_EQ(replies.headers.size(), 1u);
    EXPECT_EQ(bus.lastRoom, 0u);
    EXPECT_EQ(replies.headers[0].lengthOrStatus, 0u);
}

// With the same capacity but a 3-byte body, the room becomes 3, which is the body's length.
TEST_F(ExchangeTest, CapacityBeyondTheCeilingWithBodyGetsTheBodyLengthAsRoom) {
    const Replies replies = serve(request(0, 0xFFFFFFFFu, {4, 5, 6}));
    ASSERT_EQ(replies.headers.size(), 1u);
    EXPECT_EQ(bus.lastRoom, 3u);
    EXPECT_EQ(replies.bodies[0], (std::vector<uint8_t>{4, 5, 6}));
}

// The room follows the capacity of 4 even though the request is 10 bytes long. So only 4 bytes
// come back, while the bus still sees all 10.
TEST_F(ExchangeTest, RoomIsTheCapacityEvenWhenTheRequestIsLonger) {
    const Replies replies = serve(request(0, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(replies.headers.size(), 1u);
    EXPECT_EQ(bus.lastRoom, 4u);
    EXPECT_EQ(bus.lastRequest.size(), 10u);
    EXPECT_EQ(replies.bodies[0], (std::vector<uint8_t>{1, 2, 3, 4}));
}

// The reply would not fit in the room of 8. It is answered ReplyTooLong with no body at all, not
// cut down to the room.
TEST_F(ExchangeTest, ReplyLongerThanTheRoomIsNeverSent) {
    const Replies replies = serve(request(100, 8, {1, 2}));
    ASSERT_EQ(replies.headers.size(), 1u);
    EXPECT_EQ(replies.headers[0].lengthOrStatus, uint32_t(CallStatus::ReplyTooLong));
    EXPECT_EQ(replies.headers[0].capacityOrLength, 0u);
}

// Both the body and the capacity, 3000 each, are three times the limit of 1000, yet the whole
// reply still arrives.
TEST_F(ExchangeTest, BufferLimitDoesNotChangeWhatIsServed) {
    std::vector<uint8_t> big(3000, 0xAB);
    const Replies replies = serve(request(0, 3000, big) + request(0, 10, {1}), 1000);
    ASSERT_EQ(replies.headers.size(), 2u);
    EXPECT_EQ(replies.bodies[0], big);
    EXPECT_EQ(replies.bodies[1], std::vector<uint8_t>{1});
}

// What the shared memory budget cannot give is not called for: a body without room is read past
// and answered BadRequest, reply room that cannot be had is answered ReplyTooLong, and the
// connection goes on to its next request.
TEST_F(ExchangeTest, ARequestTheMemoryBudgetCannotHoldIsAnsweredWithoutACall) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        uint32_t capacity;
        CallStatus status;
    };
    for (const Case& c :
         {Case{"body beyond the budget", std::vector<uint8_t>(3000, 1), 8, CallStatus::BadRequest},
          Case{"room beyond the budget", {}, 3000, CallStatus::ReplyTooLong},
          Case{"room beyond the budget behind a body within", std::vector<uint8_t>(100, 1), 3000,
               CallStatus::ReplyTooLong}}) {
        SCOPED_TRACE(c.what);
        // The bus is reset so that the call count covers only this case.
        bus = StandInBus{};
        // Each first request needs more than the 2048-byte budget: a 3000-byte body, 3000 bytes of
        // room, or 100 bytes plus 3000 of room. The second request, with 2 bytes and a room of 4,
        // fits. That is why exactly one call reaches the bus.
        MemoryBudget budget(2048);
        const std::vector<uint8_t> input = request(0, c.capacity, c.body) + request(0, 4, {5, 6});
        MemoryChannel channel(input.data(), input.size());
        const Replies replies = serve(channel, {.budget = &budget});
        ASSERT_EQ(replies.headers.size(), 2u);
        EXPECT_EQ(replies.headers[0].lengthOrStatus, uint32_t(c.status));
        EXPECT_EQ(replies.headers[0].capacityOrLength, 0u);
        EXPECT_EQ(bus.calls, 1) << "only the request that fits reaches the bus";
        EXPECT_EQ(replies.bodies[1], (std::vector<uint8_t>{5, 6}));
        EXPECT_EQ(budget.inUse(), 0u) << "everything taken is given back";
    }
}

// A large buffer stays while requests follow one another, and is given back to the budget when
// the connection goes quiet.
TEST_F(ExchangeTest, AConnectionThatGoesQuietGivesItsLargeBufferBack) {
    // The budget is twice `large`, so the first request's room can be granted.
    const uint32_t large = kKeptWhileIdle * 4;
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet between frames" : "frames back to back");
        MemoryBudget budget(large * 2);
        // The second request's room of large/2+1 fits inside the buffer the first request left
        // behind. Sent back to back, the amount held therefore stays exactly `large`.
        const std::vector<uint8_t> input = request(0, large, {1}) + request(0, large / 2 + 1, {2});
        MemoryChannel channel(input.data(), input.size());
        channel.quietBetweenFrames = quiet;
        std::vector<uint64_t> heldBeforeEachHeader;
        // Fires before each attempt to read a header: once before each of the two requests, and
        // once more on reaching the end of input. That makes three entries; the first, taken
        // before anything is held, is not checked.
        channel.beforeHeader = [&] { heldBeforeEachHeader.push_back(budget.inUse()); };
        const Replies replies = serve(channel, {.budget = &budget});
        ASSERT_EQ(replies.headers.size(), 2u);
        ASSERT_EQ(heldBeforeEachHeader.size(), 3u);
        EXPECT_EQ(heldBeforeEachHeader[1], quiet ? 0u : large);
        EXPECT_EQ(heldBeforeEachHeader[2], quiet ? 0u : large);
    }
}

}  // namespace
}  // namespace qiro
