// SPDX-License-Identifier: Apache-2.0
#include "gateway/transfer.h"

#include <algorithm>
#include <cerrno>

namespace qiro {
namespace {

// One step of a transfer: with a time limit the call must not block, and a socket that is not
// ready yet is waited for with poll. Returns the system call's result, or -1 after a wait failed.
template <typename Transfer>
ssize_t transferStep(SOCKET socket, short events, int waitMs, Transfer transfer) {
    for (;;) {
        // With a time limit the call is told not to block. With kWaitForever it blocks, and only
        // the socket's own time-out can end it.
        const ssize_t moved = transfer(waitMs != kWaitForever);
        if (moved >= 0)
            return moved;
        // An interrupted call is retried at once, without counting as a wait.
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // A blocking call gives EAGAIN only when the socket's own time-out has passed.
        if (waitMs == kWaitForever) {
            // Reached only after a blocking call, so EAGAIN here is the socket's SO_RCVTIMEO or
            // SO_SNDTIMEO running out.
            errno = ETIMEDOUT;
            return -1;
        }
        // With waitMs 0, once the deadline has passed, poll returns at once, so a socket that is
        // not already ready fails with ETIMEDOUT.
        if (!waitReady(socket, events, waitMs))
            return -1;
    }
}

// Moves a message's vector past `count` bytes that have been transferred.
void advance(msghdr& message, size_t count) {
    // For iovec lengths {16, 100} and a count of 20, the first entry is dropped (leaving 4), and
    // the second starts 4 bytes later with length 96. When the count consumes every entry, the
    // loop stops at count 0 and nothing past the end is touched.
    while (count > 0 && count >= message.msg_iov->iov_len) {
        count -= message.msg_iov->iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
    }
    if (count > 0) {
        message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + count;
        message.msg_iov->iov_len -= count;
    }
}

}  // namespace

int waitFor(const TransferLimits& limits, size_t moved) {
    // With socketBoundsFirstWait, the first wait is the blocking call itself, even when a deadline
    // is set.
    if (moved == 0 && limits.socketBoundsFirstWait)
        return kWaitForever;
    const int wait = moved == 0 ? limits.firstByteMs : limits.stallMs;
    if (limits.deadline == kNoDeadline)
        return wait;
    // Rounding up keeps a deadline 0.4 ms away at 1 ms, so only a deadline that has passed gives
    // 0. A negative remainder is clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        limits.deadline - std::chrono::steady_clock::now());
    const int leftMs = int(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    // For firstByteMs 5000, stallMs 1000, 10 bytes moved and 300 ms left, the result is min(1000,
    // 300) = 300.
    return wait == kWaitForever ? leftMs : std::min(wait, leftMs);
}

bool waitReady(SOCKET socket, short events, int waitMs) {
    pollfd entry{socket, events, 0};
    for (;;) {
        const int ready = pollSockets(&entry, 1, waitMs);
        // Any positive count counts as ready; the transfer call that follows finds out what the
        // socket actually holds.
        if (ready > 0)
            return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // After an interrupted poll, it starts again with the whole of waitMs.
        if (errno != EINTR)
            return false;
    }
}

Deadline deadlineIn(int waitMs) {
    // kWaitForever maps to kNoDeadline, so waitFor never reads the clock for it.
    if (waitMs == kWaitForever)
        return kNoDeadline;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
}

uint32_t sendAll(SOCKET socket, const void* bytes, uint32_t count, TransferLimits limits) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    uint32_t sent = 0;
    while (sent < count) {
        // The wait is recomputed on each pass, so the first-byte limit applies only while nothing
        // has been sent.
        const ssize_t n = transferStep(socket, POLLOUT, waitFor(limits, sent), [&](bool dontWait) {
            return sendSome(socket, data + sent, count - sent, dontWait);
        });
        if (n <= 0)
            break;
        sent += uint32_t(n);
    }
    return sent;
}

uint32_t recvAtLeast(SOCKET socket, void* buffer, uint32_t least, uint32_t most,
                     TransferLimits limits) {
    auto* data = static_cast<uint8_t*>(buffer);
    uint32_t received = 0;
    while (received < least) {
        const ssize_t n =
            transferStep(socket, POLLIN, waitFor(limits, received), [&](bool dontWait) {
                // Each call may take up to `most`: with least 16 and most 4096, a read of 10 bytes
                // is followed by one that asks for up to 4086.
                return receiveSome(socket, data + received, most - received, dontWait);
            });
        if (n <= 0)
            break;
        received += uint32_t(n);
    }
    return received;
}

uint32_t recvAll(SOCKET socket, void* buffer, uint32_t count, TransferLimits limits) {
    return recvAtLeast(socket, buffer, count, count, limits);
}

uint32_t replyBodyLength(const MessageHeader& header, uint32_t room) {
    const bool bodyFollows = header.magic == kReplyMagic && header.lengthOrStatus == 0 &&
                             header.capacityOrLength <= room;
    return bodyFollows ? header.capacityOrLength : 0;
}

size_t recvReply(SOCKET socket, MessageHeader& header, uint8_t* body, uint32_t room,
                 TransferLimits limits) {
    iovec parts[2] = {{&header, kHeaderSize}, {body, room}};
    msghdr message{};
    message.msg_iov = parts;
    // With no room, only the header entry is given, so no zero-length body entry is passed.
    message.msg_iovlen = room == 0 ? 1 : 2;
    // The body's length is unknown until the header arrives, so the first read may fill the header
    // and any part of the room at once.
    size_t wanted = kHeaderSize + size_t(room);
    size_t received = 0;
    while (received < wanted) {
        const ssize_t n =
            transferStep(socket, POLLIN, waitFor(limits, received),
                         [&](bool dontWait) { return receivePieces(socket, message, dontWait); });
        if (n <= 0)
            break;
        // True only on the read that crosses the end of the header, so the body length is applied
        // once.
        const bool headerDone = received < kHeaderSize && received + size_t(n) >= kHeaderSize;
        received += size_t(n);
        advance(message, size_t(n));
        if (headerDone) {
            // Now the body's length is known: take no more than it, and nothing when the header
            // announces no body that fits.
            const uint32_t length = replyBodyLength(header, room);
            wanted = kHeaderSize + size_t(length);
            // The body entry is trimmed only while more is wanted. With a header of H bytes, a
            // first read of H+50 and a body of 200, the entry, already advanced past 50 bytes, is
            // cut to 150. This also leaves the entry past the end alone when room is 0.
            if (received < wanted)
                message.msg_iov->iov_len = wanted - received;
        }
    }
    return received;
}

size_t sendFrame(SOCKET socket, const MessageHeader& header, const uint8_t* body, uint32_t length,
                 TransferLimits limits) {
    // iovec has no const pointer, hence the casts on data that is only being sent.
    iovec parts[2] = {{const_cast<MessageHeader*>(&header), kHeaderSize},
                      {const_cast<uint8_t*>(body), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length == 0 ? 1 : 2;
    const size_t total = kHeaderSize + size_t(length);
    size_t sent = 0;
    while (sent < total) {
        const ssize_t n = transferStep(socket, POLLOUT, waitFor(limits, sent), [&](bool dontWait) {
            return sendPieces(socket, message, dontWait);
        });
        if (n <= 0)
            break;
        sent += size_t(n);
        advance(message, size_t(n));
    }
    return sent;
}

}  // namespace qiro
