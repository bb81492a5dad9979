// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/socket_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qiro {

uint32_t SocketChannel::takeStaged(void* destination, uint32_t count) {
    const uint32_t taken = std::min(count, stagedEnd_ - stagedBegin_);
    if (taken == 0)
        return 0;
    std::memcpy(destination, staged_ + stagedBegin_, taken);
    stagedBegin_ += taken;
    return taken;
}

bool SocketChannel::fail(End timeout) {
    error_ = errno;
    end_ = error_ == 0 ? End::PeerClosed : error_ == ETIMEDOUT ? timeout : End::Failed;
    return false;
}

uint32_t SocketChannel::receiveAtLeast(void* buffer, uint32_t least, uint32_t most,
                                       TransferLimits limits) {
    if (tls_ != nullptr)
        return tls_->readAtLeast(buffer, least, most, limits);
    return recvAtLeast(socket_, buffer, least, most, limits);
}

size_t SocketChannel::send(const MessageHeader& header, const uint8_t* body, uint32_t length,
                           TransferLimits limits) {
    if (tls_ != nullptr)
        return tls_->writeFrame(header, body, length, limits);
    return sendFrame(socket_, header, body, length, limits);
}

bool SocketChannel::awaitRecord() {
    // The wait between frames may have seen the socket readable just now: no second poll.
    if (tls_->pending() || std::exchange(recordSeen_, false))
        return true;
    // Any record counts as the frame's beginning, from which the frame timeout runs: a record
    // cut short cannot pass for an idle connection.
    pollfd entry{socket_, POLLIN, 0};
    for (;;) {
        const int ready = pollSockets(&entry, 1, limits_.idleMs);
        if (ready > 0)
            return true;
        if (ready == 0) {
            end_ = End::IdleTimeout;
            return false;
        }
        if (errno != EINTR)
            return fail(End::Failed);
    }
}

void SocketChannel::setReceiveWait(int waitMs) {
    if (receiveWaitMs_ == waitMs)
        return;
    const int socketMs = waitMs == kWaitForever ? 0 : std::max(waitMs, 1);
    setReceiveTimeout(socket_, socketMs);
    receiveWaitMs_ = waitMs;
}

SocketChannel::Arrival SocketChannel::readAhead(int waitMs) {
    // The socket's own receive time-out bounds the wait: the wait for the next frame is then the
    // read itself, one system call per frame. It changes only when the connection turns from busy
    // to quiet or back.
    setReceiveWait(waitMs);
    for (;;) {
        const ssize_t received = receiveSome(socket_, staged_, kReadAhead, false);
        if (received > 0) {
            stagedBegin_ = 0;
            stagedEnd_ = uint32_t(received);
            return Arrival::Bytes;
        }
        if (received == 0) {
            end_ = End::PeerClosed;
            return Arrival::End;
        }
        if (isReceiveTimeout(errno))
            return Arrival::Nothing;
        if (errno != EINTR) {
            fail(End::Failed);
            return Arrival::End;
        }
    }
}

bool SocketChannel::awaitFrame() {
    if (tls_ != nullptr)
        return awaitRecord();
    switch (readAhead(limits_.idleMs)) {
        case Arrival::Bytes:
            return true;
        case Arrival::Nothing:
            end_ = End::IdleTimeout;
            return false;
        case Arrival::End:
            return false;
    }
    return false;
}

bool SocketChannel::receiveHeader(MessageHeader& header) {
    if (activity_ != nullptr && !activity_->awaitingFrame()) {
        end_ = End::Stopping;
        return false;
    }
    // The wait between frames may have found the connection ended already.
    if (end_ != End::None)
        return false;
    if (stagedEnd_ == stagedBegin_ && !awaitFrame())
        return false;
    if (activity_ != nullptr)
        activity_->frameBegun();
    frameDeadline_ = deadlineIn(limits_.frameMs);
    // Without a frame deadline the frame's reads block, bounded by the socket's own time-out:
    // the idle limit, as for any wait, not the short wait between frames of a busy connection.
    if (frameDeadline_ == kNoDeadline && tls_ == nullptr)
        setReceiveWait(limits_.idleMs);
    const uint32_t staged = stagedEnd_ - stagedBegin_;
    if (staged < kHeaderSize) {
        std::memmove(staged_, staged_ + stagedBegin_, staged);
        stagedBegin_ = 0;
        errno = 0;
        stagedEnd_ = staged + receiveAtLeast(staged_ + staged, kHeaderSize - staged,
                                             kReadAhead - staged, {.deadline = frameDeadline_});
        if (stagedEnd_ < kHeaderSize)
            return fail(End::FrameTimeout);
    }
    takeStaged(&header, kHeaderSize);
    return true;
}

bool SocketChannel::receiveBody(uint8_t* body, uint32_t length) {
    const uint32_t taken = takeStaged(body, length);
    const uint32_t rest = length - taken;
    errno = 0;
    if (receiveAtLeast(body + taken, rest, rest, {.deadline = frameDeadline_}) != rest)
        return fail(End::FrameTimeout);
    if (activity_ != nullptr && !activity_->frameReceived()) {
        end_ = End::Stopping;
        return false;
    }
    return true;
}

bool SocketChannel::sendReply(const MessageHeader& header, const uint8_t* body, uint32_t length) {
    errno = 0;
    if (send(header, body, length, {.deadline = deadlineIn(limits_.sendMs)}) ==
        kHeaderSize + size_t(length))
        return true;
    fail(End::SendTimeout);
    if (end_ == End::SendTimeout) {
        // What is still queued would otherwise go on trickling to the peer after the close:
        // the connection is reset instead, and the queue freed.
        const linger abort{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                   sizeof abort);
    }
    return false;
}

bool SocketChannel::frameBeginsWithin(int waitMs) {
    if (stagedEnd_ != stagedBegin_ || (tls_ != nullptr && tls_->pending()))
        return true;
    // The wait is already the wait for the next frame: the connection is idle, to be shed or
    // stopped like any other. A stop is left to receiveHeader to see.
    if (activity_ != nullptr && !activity_->awaitingFrame())
        return true;
    if (tls_ == nullptr) {
        // The wait is a read ahead of the next frame, the very system call that receiveHeader
        // would make, so a busy connection pays nothing for it. A connection found ended has
        // something to tell: receiveHeader gives why.
        return readAhead(waitMs) != Arrival::Nothing;
    }
    // Readable, closed or failed: whatever it is, the next read tells.
    pollfd entry{socket_, POLLIN, 0};
    int ready;
    do {
        ready = pollSockets(&entry, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    recordSeen_ = ready > 0;
    return ready != 0;
}

const char* SocketChannel::endReason() const {
    switch (end_) {
        case End::None:
            break;
        case End::Stopping:
            return "the gateway is stopping";
        case End::PeerClosed:
            return "closed by the peer";
        case End::IdleTimeout:
            return "idle timeout";
        case End::FrameTimeout:
            return "request frame not whole within the frame timeout";
        case End::SendTimeout:
            return "reply not taken within the send timeout";
        case End::Failed:
            return tls_ != nullptr ? tls_->failure().c_str() : errorText(error_);
    }
    return "connection ended";
}

}  // namespace qiro
