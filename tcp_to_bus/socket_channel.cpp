#include "tcp_to_bus/socket_channel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool SocketChannel::awaitFrame() {
    pollfd entry{socket_, POLLIN, 0};
    for (;;) {
        const int ready = poll(&entry, 1, limits_.idleMs);
        if (ready > 0)
            return true;
        if (ready == 0) {
            end_ = End::IdleTimeout;
            return false;
        }
        if (errno != EINTR) {
            errno = errno == 0 ? EIO : errno;
            return fail(End::Failed);
        }
    }
}

bool SocketChannel::receiveHeader(MessageHeader& header) {
    if (activity_ != nullptr && !activity_->awaitingFrame()) {
        end_ = End::Stopping;
        return false;
    }
    const uint32_t staged = stagedEnd_ - stagedBegin_;
    if (staged == 0 && !awaitFrame())
        return false;
    if (activity_ != nullptr)
        activity_->frameBegun();
    frameDeadline_ = deadlineIn(limits_.frameMs);
    if (staged < kHeaderSize) {
        std::memmove(staged_, staged_ + stagedBegin_, staged);
        stagedBegin_ = 0;
        errno = 0;
        stagedEnd_ = staged + recvAtLeast(socket_, staged_ + staged, kHeaderSize - staged,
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
    if (recvAll(socket_, body + taken, rest, {.deadline = frameDeadline_}) != rest)
        return fail(End::FrameTimeout);
    return true;
}

bool SocketChannel::sendReply(const MessageHeader& header, const uint8_t* body, uint32_t length) {
    errno = 0;
    if (sendFrame(socket_, header, body, length, {.deadline = deadlineIn(limits_.sendMs)}) !=
        kHeaderSize + size_t(length))
        return fail(End::SendTimeout);
    return true;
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
            return strerrordesc_np(error_);
    }
    return "connection ended";
}

}  // namespace qiro
