// SPDX-License-Identifier: Apache-2.0
#include "tests/platform/raw_channel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/ddeml.h"
#include "platform/posix/dde_objects.h"
#include "platform/posix/thread_state.h"
#include "tests/platform/raw_peer.h"

namespace qiro::testing {

using platform::ChannelPokeKind;
using platform::FrameHeader;
using platform::FrameKind;

// Creates a memfd and sizes it with ftruncate, adding `seals` only when nonzero. If any step
// fails, it closes the memfd when one was made, records a non-fatal test failure with the errno
// text, and returns -1, so the calling test keeps running.
int channelMemory(size_t bytes, int seals) {
    int memory = memfd_create("raw-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0 || ftruncate(memory, static_cast<off_t>(bytes)) != 0 ||
        (seals != 0 && fcntl(memory, F_ADD_SEALS, seals) != 0)) {
        ADD_FAILURE() << "channel memory of " << bytes << " bytes: " << std::strerror(errno);
        if (memory >= 0) {
            close(memory);
        }
        return -1;
    }
    return memory;
}

// Unmaps only when make got as far as mapping, and closes each descriptor that was set. A channel
// whose make returned false partway is still cleaned up here.
RawChannel::~RawChannel() {
    if (layout_ != nullptr) {
        munmap(layout_, kChannelBytes);
    }
    for (int fd : {memory, bellRead, bellWrite}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The steps run in order: memory, then the bell pipe, then the mapping. On false, whatever was
// already made stays in the members for the destructor to release. The pipe is non-blocking so
// that post's write cannot stall the test.
bool RawChannel::make() {
    memory = channelMemory(kChannelBytes, kChannelSeals);
    int ends[2];
    if (memory < 0 || pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    bellRead = ends[0];
    bellWrite = ends[1];
    // MAP_SHARED makes writes through layout_ land in the memfd itself, so any other mapping of
    // the same memory sees them.
    void* address = mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (address == MAP_FAILED) {
        return false;
    }
    layout_ = static_cast<platform::ChannelLayout*>(address);
    return true;
}

// The fields go in with relaxed stores, and format is always 1. Only the release store of serial
// orders them, so a reader that acquire-loads the new serial also sees the fields written before
// it.
void RawChannel::post(uint32_t serial, ChannelPokeKind kind, uint32_t itemLength,
                      uint32_t dataLength, uint32_t bufferId) {
    platform::ChannelRequestSide& request = layout_->request;
    request.kind.store(static_cast<uint32_t>(kind), std::memory_order_relaxed);
    request.format.store(1, std::memory_order_relaxed);
    request.itemLength.store(itemLength, std::memory_order_relaxed);
    request.dataLength.store(dataLength, std::memory_order_relaxed);
    request.bufferId.store(bufferId, std::memory_order_relaxed);
    request.serial.store(serial, std::memory_order_release);
    char ring = 1;
    ssize_t ignored = write(bellWrite, &ring, 1);  // a full bell rings anyway
    (void)ignored;
}

// Spins with yield until reply.serial equals `serial`, checking the clock only between loads. A
// reply already present returns true even when timeoutMs is 0.
bool RawChannel::answered(uint32_t serial, int timeoutMs) const {
    int64_t deadline = platform::monotonicMs() + timeoutMs;
    while (layout_->reply.serial.load(std::memory_order_acquire) != serial) {
        if (platform::monotonicMs() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The arg is kOfferChannel when `offer`, else 0, and `passed` goes out beside the frame. The
// reply's payload is read and dropped. On -1, *passedBack may already hold descriptors that came
// with a cut-off reply.
int connectOffering(const std::string& runtimeDir, const std::string& name, bool offer,
                    const std::vector<int>& passed, FrameHeader* reply,
                    std::vector<int>* passedBack) {
    int fd = connectTo(onlySocket(runtimeDir));
    if (fd < 0) {
        return -1;
    }
    sendFrameWithDescriptors(fd, FrameKind::ConnectRequest, 1, offer ? platform::kOfferChannel : 0,
                             connectPayload(name), passed);
    std::string payload;
    if (!receiveFrame(fd, 5000, reply, &payload, passedBack)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The frame announces the prefix plus data length, so it is sent whole. Descriptors that come with
// the answer are closed at once.
std::string socketPokeIsInverted(int fd, uint32_t serial, const std::string& data) {
    platform::PokePrefix prefix{0, 0};
    std::string payload(reinterpret_cast<const char*>(&prefix), sizeof prefix);
    sendFrame(fd, FrameKind::Poke, serial, 1, payload + data, sizeof prefix + data.size());
    FrameHeader answer{};
    std::string answerData;
    std::vector<int> passed;
    if (!receiveFrame(fd, 5000, &answer, &answerData, &passed)) {
        return "no answer over the socket";
    }
    for (int descriptor : passed) {
        close(descriptor);
    }
    // Each byte is complemented, so "a" (0x61) is expected back as 0x9E.
    std::string inverted = data;
    for (char& c : inverted) {
        c = static_cast<char>(~c);
    }
    // All four of kind, serial, acknowledgement and data must match. The message reports what
    // actually arrived.
    if (answer.kind != static_cast<uint32_t>(FrameKind::PokeReply) || answer.serial != serial ||
        answer.arg != DDE_FACK || answerData != inverted) {
        return "wrong answer: kind " + std::to_string(answer.kind) + ", serial " +
               std::to_string(answer.serial) + ", arg " + std::to_string(answer.arg) + ", data '" +
               answerData + "'";
    }
    return "";
}

}  // namespace qiro::testing
