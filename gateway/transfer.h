// SPDX-License-Identifier: Apache-2.0
// The transfer loops of the gateway exchange, shared by both gateways.
//
// Each works on a connected, blocking stream socket and returns the number of bytes moved; a
// transfer has succeeded only when that is the whole count. A short count means the peer closed
// its side, the connection failed, or a time limit passed (errno is then ETIMEDOUT; that
// includes the receive and send time-outs of the socket itself).
// Writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "bus/message_header.h"
#include "gateway/socket_system.h"

namespace qiro {

constexpr int kWaitForever = -1;

using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// The deadline `waitMs` milliseconds from now; none for kWaitForever.
Deadline deadlineIn(int waitMs);

// How long a transfer may wait, in milliseconds, or kWaitForever. `firstByteMs` bounds the wait
// before anything has moved; `stallMs` bounds each later wait for progress. `deadline` bounds the
// whole transfer however steadily its bytes move, so a peer trickling a byte at a time is cut off
// too: once it has passed, a transfer that would have to wait fails.
struct TransferLimits {
    int firstByteMs = kWaitForever;
    int stallMs = kWaitForever;
    Deadline deadline = kNoDeadline;
    // For the plain socket transfers below: the socket's own time-out (SO_RCVTIMEO or
    // SO_SNDTIMEO), no longer than the deadline is away, bounds the wait before anything has
    // moved. That wait is then the system call itself, where trying without blocking and then
    // polling takes two more whenever the peer has not answered yet, as a reply seldom has.
    bool socketBoundsFirstWait = false;
};

// How long a transfer that has moved `moved` bytes may wait next under `limits`, in
// milliseconds (kWaitForever for no bound, or for a first wait the socket's own time-out
// bounds); 0 once the deadline has passed.
int waitFor(const TransferLimits& limits, size_t moved);

// Waits until the socket is ready for `events` (poll's POLLIN, POLLOUT); false, with errno
// ETIMEDOUT, when `waitMs` milliseconds passed first.
bool waitReady(SOCKET socket, short events, int waitMs);

// Sends `count` bytes, calling send again for the rest until all are out or send fails.
uint32_t sendAll(SOCKET socket, const void* bytes, uint32_t count, TransferLimits limits = {});

// Receives `count` bytes, calling recv for the rest until all have arrived, the peer has closed
// its side, or recv fails. A count of 0 returns 0 at once.
uint32_t recvAll(SOCKET socket, void* buffer, uint32_t count, TransferLimits limits = {});

// Receives at least `least` and at most `most` bytes, as far as they are there: for reading
// ahead of a frame. Returns the bytes received; fewer than `least` is a failure as for recvAll.
uint32_t recvAtLeast(SOCKET socket, void* buffer, uint32_t least, uint32_t most,
                     TransferLimits limits = {});

// The body bytes that follow a reply header when the client reads it with `room` for the reply:
// its length for a reply with the reply magic and status Ok that fits, else none (the client
// stops reading there).
uint32_t replyBodyLength(const MessageHeader& header, uint32_t room);

// Receives a reply frame: the header and, for a reply with the reply magic and status Ok whose
// body fits into `room`, the body, with scattered reads, so a small reply takes one system call.
// Otherwise it stops after the header. The server sends nothing after a reply until it gets the
// next request, so reading ahead takes nothing of a later frame. Returns the bytes received,
// header included.
size_t recvReply(SOCKET socket, MessageHeader& header, uint8_t* body, uint32_t room,
                 TransferLimits limits = {});

// Sends a header and its body with gathered writes: one system call, and so one TCP segment for
// a small frame, where sendAll twice would take two. Returns the bytes sent, header included.
size_t sendFrame(SOCKET socket, const MessageHeader& header, const uint8_t* body, uint32_t length,
                 TransferLimits limits = {});

}  // namespace qiro
