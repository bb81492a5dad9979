// SPDX-License-Identifier: Apache-2.0
// The server's socket channel: frames read whole whatever the segmentation, frames sent ahead
// handed out one by one from what was read ahead, and the time limits: idle between frames, a
// whole frame, a whole reply.
#include "tcp_to_bus/socket_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace qiro {
namespace {

// Each test gets a connected AF_UNIX stream pair. ends_[0] is the server side given to the
// channel; ends_[1] is the peer that send writes to.
class SocketChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
    // Tests that close ends_[1] early replace it with a fresh socket or -1, so this close never
    // lands on a descriptor number that was reused.
    void TearDown() override {
        close(ends_[0]);
        close(ends_[1]);
    }
    // The whole buffer must go out in one write; a short write fails the test. Large frames are
    // sent from a thread because write blocks until the channel reads.
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(ends_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Reads one frame through the channel and checks it against what was sent.
    void expectFrame(SocketChannel& channel, const MessageHeader& sent,
                     const std::vector<uint8_t>& body) {
        MessageHeader header{};
        ASSERT_TRUE(channel.receiveHeader(header));
        EXPECT_EQ(std::memcmp(&header, &sent, sizeof header), 0);
        // For a request, lengthOrStatus is the body length. The third frame below has a 10000-byte
        // body but a capacity of 10.
        std::vector<uint8_t> received(header.lengthOrStatus);
        ASSERT_TRUE(channel.receiveBody(received.data(), uint32_t(received.size())));
        EXPECT_EQ(received, body);
    }

    int ends_[2] = {-1, -1};
};

// The pattern is seed + i*13, kept to a byte (seed 1 gives 1, 14, 27, ...). Different seeds give
// different bodies, so a byte taken from the wrong frame shows.
std::vector<uint8_t> bytes(size_t count, uint8_t seed) {
    std::vector<uint8_t> result(count);
    for (size_t i = 0; i < count; ++i)
        result[i] = uint8_t(seed + i * 13);
    return result;
}

TEST_F(SocketChannelTest, FramesSentAheadAreHandedOutOneByOne) {
    const MessageHeader first{kRequestMagic, 1, 2, 3, 40, 40};
    const MessageHeader second{kRequestMagic, 4, 5, 6, 0, 0};
    const MessageHeader third{kRequestMagic, 7, 8, 9, 10000, 10};
    // All three frames go out in one write, so the channel reads past the first frame's end and
    // must keep the rest for the later calls.
    std::vector<uint8_t> all = testing::frameBytes(first, bytes(40, 1));
    for (const auto& frame :
         {testing::frameBytes(second), testing::frameBytes(third, bytes(10000, 3))})
        all.insert(all.end(), frame.begin(), frame.end());
    // A thread does the writing because more than 10000 bytes may not fit the pair's buffers
    // before the channel starts reading.
    std::thread writer([&] { send(all); });
    SocketChannel channel(ends_[0], {.frameMs = 2000});
    expectFrame(channel, first, bytes(40, 1));
    expectFrame(channel, second, {});
    expectFrame(channel, third, bytes(10000, 3));
    writer.join();
}

TEST_F(SocketChannelTest, FrameArrivingByteByByteIsReadWhole) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 30, 0};
    const std::vector<uint8_t> frame = testing::frameBytes(header, bytes(30, 9));
    // Every byte is a separate write, so the channel sees many short reads and has to keep
    // gathering until the header and body are complete.
    std::thread writer([&] {
        for (uint8_t byte : frame)
            send({byte});
    });
    SocketChannel channel(ends_[0], {.frameMs = 2000});
    expectFrame(channel, header, bytes(30, 9));
    writer.join();
}

TEST_F(SocketChannelTest, StallInsideTheHeaderEndsTheConnection) {
    // These 10 bytes are too few for a header, and no more ever come; frameMs makes receiveHeader
    // return false instead of blocking.
    send(std::vector<uint8_t>(10, 'Q'));
    SocketChannel channel(ends_[0], {.frameMs = 200});
    MessageHeader header{};
    EXPECT_FALSE(channel.receiveHeader(header));
}

TEST_F(SocketChannelTest, StallInsideTheBodyEndsTheConnection) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 100, 0};
    // The header promises 100 body bytes, but only 60 follow.
    send(testing::frameBytes(header, bytes(60, 0)));
    SocketChannel channel(ends_[0], {.frameMs = 200});
    MessageHeader received{};
    ASSERT_TRUE(channel.receiveHeader(received));
    std::vector<uint8_t> body(100);
    EXPECT_FALSE(channel.receiveBody(body.data(), 100));
}

TEST_F(SocketChannelTest, PeerClosingInsideAFrameEndsTheConnection) {
    // 30 bytes hold a whole header, which the channel returns without judging its magic, plus part
    // of a body. The close then gives end of file inside the body.
    send(std::vector<uint8_t>(30, 'Q'));
    close(ends_[1]);
    // An unconnected socket takes the place of the closed end, so TearDown closes a descriptor
    // this test owns.
    ends_[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    SocketChannel channel(ends_[0], {.frameMs = 2000});
    MessageHeader header{};
    ASSERT_TRUE(channel.receiveHeader(header));
    uint8_t body[10];
    EXPECT_FALSE(channel.receiveBody(body, 10));
}

TEST_F(SocketChannelTest, AFrameTricklingInIsCutOffAtItsDeadlineThoughEveryByteMoves) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 40, 0};
    const std::vector<uint8_t> frame = testing::frameBytes(header, bytes(40, 2));
    std::atomic<bool> done{false};
    // One byte every 30 ms: each wait is short, the whole frame would take about 2 s.
    std::thread writer([&] {
        for (size_t i = 0; i < frame.size() && !done; ++i) {
            send({frame[i]});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    // Each byte arrives well inside 300 ms, so only a deadline on the whole frame, not a per-read
    // wait, can end this.
    SocketChannel channel(ends_[0], {.frameMs = 300});
    const auto start = std::chrono::steady_clock::now();
    MessageHeader received{};
    std::vector<uint8_t> body(40);
    const bool whole = channel.receiveHeader(received) && channel.receiveBody(body.data(), 40);
    const auto took = std::chrono::steady_clock::now() - start;
    // Setting done stops the writer early, so join does not wait out the rest of the frame.
    done = true;
    writer.join();
    EXPECT_FALSE(whole);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(std::string(channel.endReason()), "request frame not whole within the frame timeout");
}

// Records what the channel reports, and can say the server is stopping.
struct RecordedActivity final : ConnectionActivity {
    // Counts each wait for a new frame; returning false while stopping tells the channel not to
    // begin one.
    bool awaitingFrame() override {
        ++awaits;
        return !stopping;
    }
    void frameBegun() override { ++begun; }
    // Consulted once a frame is whole; false means the frame is not served.
    bool frameReceived() override {
        ++received;
        return !stopping;
    }
    bool stopping = false;
    int awaits = 0;
    int begun = 0;
    int received = 0;
};

TEST_F(SocketChannelTest, IdleTimeoutEndsAConnectionThatSendsNothing) {
    RecordedActivity activity;
    // Nothing is sent, so idleMs alone ends the single wait, and begun stays 0.
    SocketChannel channel(ends_[0], {.idleMs = 150}, &activity);
    MessageHeader header{};
    EXPECT_FALSE(channel.receiveHeader(header));
    EXPECT_EQ(std::string(channel.endReason()), "idle timeout");
    EXPECT_EQ(activity.awaits, 1);
    EXPECT_EQ(activity.begun, 0) << "no frame began";
}

TEST_F(SocketChannelTest, ActivityHearsOfEachFrameAndAStopEndsTheWaitForTheNext) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 0, 0};
    // Both frames are written before the first read, so the second may already sit in the
    // channel's read-ahead when the stop is set.
    send(testing::frameBytes(header));
    send(testing::frameBytes(header));
    RecordedActivity activity;
    SocketChannel channel(ends_[0], {.idleMs = 2000}, &activity);
    expectFrame(channel, header, {});
    EXPECT_EQ(activity.begun, 1);
    activity.stopping = true;
    MessageHeader next{};
    EXPECT_FALSE(channel.receiveHeader(next)) << "a frame read ahead is not served once stopping";
    EXPECT_EQ(std::string(channel.endReason()), "the gateway is stopping");
    EXPECT_EQ(activity.begun, 1);
}

TEST_F(SocketChannelTest, AFrameTheStopCutOffBeforeItWasWholeIsNotServed) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 4, 4};
    send(testing::frameBytes(header, {1, 2, 3, 4}));
    RecordedActivity activity;
    SocketChannel channel(ends_[0], {.idleMs = 2000}, &activity);
    MessageHeader received{};
    // The body is already buffered, yet frameReceived returns false after the stop, so receiveBody
    // fails. received == 1 shows the hook was asked once.
    ASSERT_TRUE(channel.receiveHeader(received));
    activity.stopping = true;
    uint8_t body[4];
    EXPECT_FALSE(channel.receiveBody(body, 4)) << "no call is made for it";
    EXPECT_EQ(std::string(channel.endReason()), "the gateway is stopping");
    EXPECT_EQ(activity.received, 1);
}

// The wait between frames of a busy connection: quiet, then a frame that comes after it, then
// the peer's close, each told apart, the idle limit of the connection applying after the wait.
TEST_F(SocketChannelTest, TheWaitBetweenFramesTellsQuietFromAFrameAndFromAnEnd) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 3, 3};
    RecordedActivity activity;
    SocketChannel channel(ends_[0], {.idleMs = 2000}, &activity);
    // False after 50 ms of quiet. The true that follows the send shows the wait notices a frame
    // without taking it, since expectFrame still reads it whole.
    EXPECT_FALSE(channel.frameBeginsWithin(50)) << "nothing came";
    send(testing::frameBytes(header, {1, 2, 3}));
    EXPECT_TRUE(channel.frameBeginsWithin(2000));
    expectFrame(channel, header, {1, 2, 3});
    EXPECT_FALSE(channel.frameBeginsWithin(50)) << "the frame was taken whole";
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(testing::frameBytes(header, {4, 5, 6}));
    });
    MessageHeader second{};
    // The frame comes about 100 ms later, past the 50 ms wait just used, so receiveHeader must
    // wait by idleMs rather than by that wait.
    EXPECT_TRUE(channel.receiveHeader(second)) << "after a quiet wait, the idle limit holds";
    late.join();
    uint8_t body[3];
    ASSERT_TRUE(channel.receiveBody(body, 3));
    EXPECT_EQ(body[2], 6);
    close(ends_[1]);
    // -1 keeps TearDown from closing this end a second time; close(-1) only fails.
    ends_[1] = -1;
    // End of file also counts as something arriving; receiveHeader then reports the close as the
    // end reason.
    EXPECT_TRUE(channel.frameBeginsWithin(2000)) << "an end is something to tell";
    MessageHeader next{};
    EXPECT_FALSE(channel.receiveHeader(next));
    EXPECT_EQ(std::string(channel.endReason()), "closed by the peer");
    EXPECT_EQ(activity.begun, 2);
}

// Without a frame timeout a frame may stall as long as it likes, even after a short wait
// between frames has set the socket's own receive time-out.
TEST_F(SocketChannelTest, WithoutAFrameTimeoutAStallInsideAFrameOutlastsTheWaitBetweenFrames) {
    const MessageHeader header{kRequestMagic, 1, 0, 0, 8, 8};
    const std::vector<uint8_t> frame = testing::frameBytes(header, bytes(8, 2));
    SocketChannel channel(ends_[0], {.idleMs = kWaitForever, .frameMs = kWaitForever});
    // These bytes stop short of the frame's end, so the frame is begun but not whole.
    send({frame.begin(), frame.begin() + 28});
    // This short wait is what sets the socket's receive time-out. The 300 ms stall that follows
    // must not trip it.
    EXPECT_TRUE(channel.frameBeginsWithin(20));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send({frame.begin() + 28, frame.end()});
    });
    expectFrame(channel, header, bytes(8, 2));
    writer.join();
}

TEST_F(SocketChannelTest, AReplyThePeerDoesNotTakeIsGivenUpAtTheSendDeadline) {
    // The peer reads nothing: a reply far larger than the socket buffers cannot go out.
    const int small = 4096;
    // Both buffers shrink so that a reply of 4 MiB is sure to block; the return values are not
    // checked.
    setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(ends_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SocketChannel channel(ends_[0], {.sendMs = 200});
    const std::vector<uint8_t> reply(4 << 20, 1);
    // Status 0 in lengthOrStatus, and the reply length in capacityOrLength.
    const MessageHeader header{kReplyMagic, 1, 0, 0, 0, uint32_t(reply.size())};
    const auto start = std::chrono::steady_clock::now();
    // sendReply returns false after about sendMs (200 ms), far under 2 s, instead of blocking
    // until the peer reads.
    EXPECT_FALSE(channel.sendReply(header, reply.data(), uint32_t(reply.size())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(std::string(channel.endReason()), "reply not taken within the send timeout");
}

}  // namespace
}  // namespace qiro
