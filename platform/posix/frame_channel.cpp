// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/frame_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qiro::platform {

// Frees any half-read payload and closes each descriptor that arrived but was never taken, so none
// leaks when the reader goes away.
FrameReader::~FrameReader() {
    reset();
    dropDescriptors();
}

// Ends the current frame only. Staged bytes and pending descriptors stay, because the stage may
// already hold the start of the next frame, which the following read picks up.
void FrameReader::reset() {
    std::free(payload_);
    payload_ = nullptr;
    payloadFilled_ = 0;
    headerFilled_ = 0;
}

// Unlike reset, also forgets staged bytes and pending descriptors, so the reader starts again with
// nothing buffered.
void FrameReader::clear() {
    reset();
    dropDescriptors();
    stageStart_ = stageEnd_ = 0;
}

void FrameReader::dropDescriptors() {
    for (int i = 0; i < descriptorCount_; ++i) {
        close(descriptors_[i]);
    }
    descriptorCount_ = 0;
}

// Descriptors leave in arrival order: with three pending, the first is returned and the other two
// shift down to slots 0 and 1. Returns -1 when none is pending.
int FrameReader::takeDescriptor() {
    if (descriptorCount_ == 0) {
        return -1;
    }
    int oldest = descriptors_[0];
    std::memmove(descriptors_, descriptors_ + 1, (descriptorCount_ - 1) * sizeof(int));
    --descriptorCount_;
    return oldest;
}

// Takes at most kMaxPassedDescriptors even when count is larger. Once the reader runs out, each
// further slot gets the -1 that takeDescriptor returns.
TakenDescriptors::TakenDescriptors(FrameReader& reader, int count) {
    for (int i = 0; i < count && i < kMaxPassedDescriptors; ++i) {
        fds_[i] = reader.takeDescriptor();
    }
}

// Closes every slot that still holds a descriptor when the holder goes out of scope; negative
// slots are skipped.
TakenDescriptors::~TakenDescriptors() {
    for (int fd : fds_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Receives once without blocking, at most `room` bytes into `into`, and moves any passed
// descriptors onto the pending queue. MSG_CMSG_CLOEXEC marks them close-on-exec as they arrive.
FrameReader::Fill FrameReader::receiveInto(int fd, uint8_t* into, size_t room, size_t* got) {
    iovec part{into, room};
    // Sized so that one message can carry a whole queue's worth of descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPendingDescriptors * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count;
    do {
        count = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        // The control buffer holds nothing then.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::Again : Fill::Closed;
    }
    // Cut short (this process is out of descriptors), a frame's descriptors are dropped whole:
    // the frame then finds none, rather than some that belong together with others missing.
    bool truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    // Set only for descriptors refused because the queue is full. Descriptors dropped because the
    // control data was cut short are closed without marking the stream broken.
    bool overflow = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The count comes from the entry's length: cmsg_len minus the bare header size, divided by
        // the size of an int.
        size_t passedCount = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < passedCount; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (!truncated && descriptorCount_ < kMaxPendingDescriptors) {
                descriptors_[descriptorCount_++] = passed;
            } else {
                close(passed);
                overflow = overflow || !truncated;
            }
        }
    }
    // Checked before the byte count, so that every descriptor received has already been either
    // queued or closed, whatever the outcome.
    if (overflow) {
        return Fill::Broken;  // more descriptors than any honest peer sends
    }
    // A zero-byte read on a stream socket means the peer closed its end.
    if (count == 0) {
        return Fill::Closed;
    }
    *got = static_cast<size_t>(count);
    return Fill::Done;
}

// Moves up to count staged bytes: with 10 staged and 4 asked, 4 move and 6 remain from stageStart_
// 4. When the stage empties, both indices return to 0, which read relies on when it refills the
// stage from its start.
size_t FrameReader::takeStaged(uint8_t* to, size_t count) {
    size_t available = stageEnd_ - stageStart_;
    size_t moved = count < available ? count : available;
    std::memcpy(to, stage_ + stageStart_, moved);
    stageStart_ += moved;
    if (stageStart_ == stageEnd_) {
        stageStart_ = stageEnd_ = 0;
    }
    return moved;
}

// A zero-length frame allocates nothing and leaves payload_ null. A length above kMaxFramePayload,
// or a failed allocation, makes read report a broken stream.
bool FrameReader::startPayload() {
    if (header_.length == 0) {
        return true;
    }
    if (header_.length > kMaxFramePayload) {
        return false;
    }
    payload_ = static_cast<uint8_t*>(std::malloc(header_.length));
    return payload_ != nullptr;
}

// Builds one frame from staged bytes first, then, when receive is true, from the socket, looping
// until the frame is whole or the socket has nothing more. Progress persists across calls, so a
// frame may take many calls. With receive false, only the stage is drained.
ReadResult FrameReader::read(int fd, bool receive) {
    auto* headerBytes = reinterpret_cast<uint8_t*>(&header_);
    for (;;) {
        if (headerFilled_ < sizeof header_) {
            headerFilled_ +=
                takeStaged(headerBytes + headerFilled_, sizeof header_ - headerFilled_);
            if (headerFilled_ == sizeof header_ && !startPayload()) {
                return ReadResult::Broken;
            }
        }
        if (headerFilled_ == sizeof header_) {
            if (payloadFilled_ < header_.length) {
                payloadFilled_ +=
                    takeStaged(payload_ + payloadFilled_, header_.length - payloadFilled_);
            }
            if (payloadFilled_ == header_.length) {
                // The payload stays in payload_ until takePayload is called; reading again before
                // that returns this same frame.
                return ReadResult::Frame;
            }
        }
        if (!receive) {
            return ReadResult::Again;
        }
        // The stage is empty here. A large remainder goes straight into the payload block.
        size_t remaining = headerFilled_ == sizeof header_ ? header_.length - payloadFilled_ : 0;
        // A direct receive is capped at the remaining length, so bytes of a following frame never
        // land in this payload. Headers and short remainders go through the stage instead, where
        // any extra bytes wait for the next frame.
        bool direct = remaining >= kStageSize;
        size_t got = 0;
        Fill fill = direct ? receiveInto(fd, payload_ + payloadFilled_, remaining, &got)
                           : receiveInto(fd, stage_, kStageSize, &got);
        switch (fill) {
            case Fill::Again:
                return ReadResult::Again;
            case Fill::Closed:
                return ReadResult::Closed;
            case Fill::Broken:
                return ReadResult::Broken;
            case Fill::Done:
                break;
        }
        if (direct) {
            payloadFilled_ += got;
        } else {
            // stageStart_ is 0 here because the stage was emptied, so the new bytes fill the stage
            // from its start.
            stageEnd_ = got;
        }
    }
}

// Hands the block to the caller (null for a zero-length frame) and clears the pointer before
// reset, which would otherwise free it. The next read then starts a new header.
uint8_t* FrameReader::takePayload() {
    uint8_t* payload = payload_;
    payload_ = nullptr;
    reset();
    return payload;
}

namespace {

// Zeroing count means a second call finds nothing to close.
void closeDescriptors(PassedDescriptors& descriptors) {
    for (int i = 0; i < descriptors.count; ++i) {
        close(descriptors.fds[i]);
    }
    descriptors.count = 0;
}

}  // namespace

Outbox::~Outbox() {
    clear();
}

// Drops every queued chunk unsent: owned blocks are freed and descriptor copies closed, while
// borrowed bytes are left to their owner.
void Outbox::clear() {
    for (Chunk& chunk : chunks_) {
        std::free(chunk.owned);
        closeDescriptors(chunk.descriptors);
    }
    chunks_.clear();
}

// Queues the frame, then tries to write it at once. Returns true also when part of it stays queued
// because the socket is full.
bool Outbox::send(int fd, const FrameHeader& header, const void* part1, size_t length1,
                  const void* part2, size_t length2, uint8_t* payloadOwned,
                  const PassedDescriptors& descriptors) {
    if (!queue(header, part1, length1, part2, length2, payloadOwned, descriptors)) {
        return false;
    }
    return writeChunks(fd);
}

// Takes ownership of payloadOwned even when it fails. When payloadOwned is given, part1 is taken
// to lie inside it and is freed with the chunk. Otherwise part1, like part2 always, stays borrowed
// from the caller until it is sent or detached.
bool Outbox::queue(const FrameHeader& header, const void* part1, size_t length1, const void* part2,
                   size_t length2, uint8_t* payloadOwned, const PassedDescriptors& descriptors) {
    // The header is always copied: it is small and its caller's copy lives on the stack.
    auto* headerCopy = static_cast<uint8_t*>(std::malloc(sizeof header));
    PassedDescriptors copies{{-1, -1}, 0};
    bool copied = true;
    // Handed-over descriptors become the queue's own. Otherwise each is duplicated, and the caller
    // keeps and closes its originals.
    if (descriptors.handedOver) {
        copies = descriptors;
    }
    for (int i = 0; i < descriptors.count && copied && !descriptors.handedOver; ++i) {
        int copy = fcntl(descriptors.fds[i], F_DUPFD_CLOEXEC, 0);
        copied = copy >= 0;
        if (copied) {
            copies.fds[copies.count++] = copy;
        }
    }
    // On failure, everything the queue would have owned is released, including handed-over
    // descriptors.
    if (headerCopy == nullptr || !copied) {
        std::free(headerCopy);
        std::free(payloadOwned);
        closeDescriptors(copies);
        return false;
    }
    std::memcpy(headerCopy, &header, sizeof header);
    const PassedDescriptors none{{-1, -1}, 0};
    size_t before = chunks_.size();
    try {
        // The frame's descriptors ride on its header chunk, so writeChunks sends them with the
        // frame's first byte.
        chunks_.push_back({headerCopy, sizeof header, headerCopy, false, copies});
        if (length1 > 0) {
            chunks_.push_back({static_cast<const uint8_t*>(part1), length1, payloadOwned,
                               payloadOwned == nullptr, none});
        }
        if (length2 > 0) {
            chunks_.push_back({static_cast<const uint8_t*>(part2), length2, nullptr, true, none});
        }
    } catch (...) {
        // Removes the chunks already pushed for this frame, so the queue never holds part of a
        // frame.
        if (chunks_.size() > before) {
            chunks_.resize(before);
        }
        std::free(headerCopy);
        std::free(payloadOwned);
        closeDescriptors(copies);
        return false;
    }
    if (payloadOwned != nullptr && length1 == 0) {
        std::free(payloadOwned);  // no part lies in it
    }
    return true;
}

bool Outbox::flush(int fd) {
    return writeChunks(fd);
}

// Writes as much as the socket takes, gathering up to eight chunks per sendmsg. A chunk carrying
// descriptors always starts a new write, so attached descriptors are always those of the front
// chunk.
bool Outbox::writeChunks(int fd) {
    constexpr size_t kMaxParts = 8;
    while (!chunks_.empty()) {
        iovec parts[kMaxParts];
        size_t count = 0;
        // A descriptor must go with the first byte of its chunk, so it starts a write of its own.
        for (const Chunk& chunk : chunks_) {
            if (count == kMaxParts || (count > 0 && chunk.descriptors.count > 0)) {
                break;
            }
            parts[count++] = {const_cast<uint8_t*>(chunk.data), chunk.length};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        DescriptorControl control;
        PassedDescriptors& passed = chunks_.front().descriptors;
        if (passed.count > 0) {
            attachDescriptors(message, control, passed.fds, passed.count);
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, instead of a signal that would end
        // the process.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            // The socket is full: the rest stays queued and the listener is told, so a later flush
            // can finish the write.
            if (listener_ != nullptr) {
                listener_->framesWaiting();
            }
            return true;
        }
        // The kernel passes descriptors along with the first byte sent, so the queue's copies are
        // closed now and are not sent again with the rest of the chunk.
        if (sent > 0) {
            closeDescriptors(passed);
        }
        // Spreads the sent count across chunks. With chunks of 16, 40 and 100 bytes and 60 sent,
        // the first two are freed and the third resumes 4 bytes in, with 96 left.
        auto left = static_cast<size_t>(sent);
        while (left > 0) {
            Chunk& chunk = chunks_.front();
            if (left < chunk.length) {
                chunk.data += left;
                chunk.length -= left;
                break;
            }
            left -= chunk.length;
            std::free(chunk.owned);
            chunks_.pop_front();
        }
    }
    return true;
}

// Gives every borrowed chunk its own copy of its unsent bytes, so the caller may free the source.
// If an allocation fails, returns false with earlier chunks already copied and the rest still
// borrowed.
bool Outbox::detach() {
    for (Chunk& chunk : chunks_) {
        if (!chunk.borrowed) {
            continue;
        }
        auto* copy = static_cast<uint8_t*>(std::malloc(chunk.length));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, chunk.data, chunk.length);
        chunk.data = copy;
        chunk.owned = copy;
        chunk.borrowed = false;
    }
    return true;
}

void attachDescriptor(msghdr& message, DescriptorControl& control, int descriptor) {
    attachDescriptors(message, control, &descriptor, 1);
}

// Points the message at control's bytes and fills a single SCM_RIGHTS entry with all count
// descriptors, replacing any earlier msg_control.
void attachDescriptors(msghdr& message, DescriptorControl& control, const int* fds, int count) {
    message.msg_control = control.bytes;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
}

void enlargeBuffers(int fd) {
    // Items that travel inside frames (when shared memory cannot be had) may be large; with the
    // default buffers a megabyte would cross in many small steps, each a wake-up of both ends.
    // The kernel caps the request at its own limit, and memory is used only as data waits.
    int size = 1024 * 1024;
    // Failures are ignored; the socket then keeps its default sizes.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Reads the current flags first, so O_NONBLOCK is added to those already set. Returns false when
// either call fails.
bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

// A path of sizeof sun_path bytes or more is refused, because its terminating NUL would not fit.
// The copy includes that NUL, and the rest of the address stays zeroed.
bool makeAddress(const char* path, sockaddr_un* address) {
    size_t length = std::strlen(path);
    if (length >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path, length + 1);
    return true;
}

}  // namespace

// A non-blocking stream socket and the address of `path`; -1 on failure.
static int unixSocket(const char* path, sockaddr_un* address) {
    if (!makeAddress(path, address)) {
        return -1;
    }
    // Close-on-exec and non-blocking are set by the same call that creates the socket.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        enlargeBuffers(fd);
    }
    return fd;
}

int connectUnix(const char* path) {
    sockaddr_un address;
    int fd = unixSocket(path, &address);
    if (fd < 0) {
        return -1;
    }
    int result;
    // Retried only when interrupted. Any other error, including one a non-blocking connect
    // reports, closes the socket.
    do {
        result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // close may change errno, so the connect error is saved around it for the caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int listenUnix(const char* path) {
    sockaddr_un address;
    int fd = unixSocket(path, &address);
    if (fd < 0) {
        return -1;
    }
    // Removes a file left at path, which would otherwise make bind fail. If bind or listen then
    // fails, the path is unlinked again.
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        close(fd);
        unlink(path);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace qiro::platform
