// SPDX-License-Identifier: Apache-2.0
// Reading and writing frames on a pipe through the thread's completion port.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

constexpr uint64_t kFirstPayloadCapacity = 64 * 1024;

}  // namespace

PipeEnd::PipeEnd(std::shared_ptr<Instance> owner, HANDLE pipe)
    : instance(std::move(owner)), pipe_(pipe) {
    readOp_.kind = PortOperation::Read;
    readOp_.owner = this;
    writeOp_.kind = PortOperation::Write;
    writeOp_.owner = this;
}

PipeEnd::~PipeEnd() {
    if (pipe_ != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe_);
    }
    std::free(payload_);
    std::free(writeBuffer_);
    for (const QueuedFrame& frame : queued_) {
        std::free(frame.bytes);
    }
}

bool PipeEnd::start(ThreadQueue& queue, bool bound) {
    queue_ = &queue;
    if (!bound && CreateIoCompletionPort(pipe_, queue.port(), 0, 0) == nullptr) {
        close();
        return false;
    }
    readNext();
    return !closed();
}

void PipeEnd::holdWhilePending() {
    if (pending_ > 0 && self_ == nullptr) {
        self_ = shared_from_this();
    }
}

bool PipeEnd::growPayload() {
    uint64_t capacity = std::min<uint64_t>(header_.length, payloadCapacity_ * 2);
    auto* grown = static_cast<uint8_t*>(std::realloc(payload_, size_t(capacity)));
    if (grown == nullptr) {
        return false;
    }
    payload_ = grown;
    payloadCapacity_ = capacity;
    return true;
}

void PipeEnd::readNext() {
    std::free(payload_);
    payload_ = nullptr;
    payloadCapacity_ = 0;
    received_ = 0;
    reading_ = true;
    readMore();
}

// Reads what is still missing of the header, then of the payload. A completion packet comes
// for every read that does not fail at once, also one that completes at once.
void PipeEnd::readMore() {
    if (closed()) {
        return;
    }
    uint8_t* into;
    uint64_t missing;
    if (received_ < sizeof header_) {
        into = reinterpret_cast<uint8_t*>(&header_) + received_;
        missing = sizeof header_ - received_;
    } else {
        uint64_t got = received_ - sizeof header_;
        if (got == payloadCapacity_ && !growPayload()) {
            fail();
            return;
        }
        into = payload_ + got;
        missing = std::min<uint64_t>(header_.length, payloadCapacity_) - got;
    }
    DWORD chunk = DWORD(missing);
    ZeroMemory(static_cast<OVERLAPPED*>(&readOp_), sizeof(OVERLAPPED));
    if (!ReadFile(pipe_, into, chunk, nullptr, &readOp_) && GetLastError() != ERROR_IO_PENDING) {
        fail();
        return;
    }
    ++pending_;
    ++queue_->outstanding;
    holdWhilePending();
}

bool PipeEnd::send(uint32_t kind, uint32_t serial, uint32_t arg, const uint8_t* payload,
                   uint32_t length, const uint8_t* payload2, uint32_t length2) {
    if (closed()) {
        return false;
    }
    uint64_t total = sizeof(FrameHeader) + uint64_t(length) + length2;
    if (total > sizeof(FrameHeader) + kMaxPayload) {
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(std::malloc(size_t(total)));
    if (bytes == nullptr) {
        return false;
    }
    FrameHeader header{kind, serial, arg, length + length2};
    std::memcpy(bytes, &header, sizeof header);
    if (length > 0) {
        std::memcpy(bytes + sizeof header, payload, length);
    }
    if (length2 > 0) {
        std::memcpy(bytes + sizeof header + length, payload2, length2);
    }
    bool isRing = kind == kRingFrame;
    if (writeBuffer_ != nullptr) {
        // Frames are written one at a time, in the order they were sent.
        try {
            queued_.push_back({bytes, DWORD(total), isRing});
        } catch (...) {
            std::free(bytes);
            return false;
        }
        ringQueued_ = ringQueued_ || isRing;
        return true;
    }
    startWrite(bytes, DWORD(total), isRing);
    return !closed();
}

void PipeEnd::ring() {
    // A ring that is still queued wakes the peer anyway. One being written may have been taken
    // already, so it does not count.
    if (!ringQueued_) {
        send(kRingFrame, 0, 0, nullptr, 0);
    }
}

void PipeEnd::startWrite(uint8_t* bytes, DWORD size, bool isRing) {
    writeBuffer_ = bytes;
    writingRing_ = isRing;
    ZeroMemory(static_cast<OVERLAPPED*>(&writeOp_), sizeof(OVERLAPPED));
    if (!WriteFile(pipe_, writeBuffer_, size, nullptr, &writeOp_) &&
        GetLastError() != ERROR_IO_PENDING) {
        std::free(writeBuffer_);
        writeBuffer_ = nullptr;
        fail();
        return;
    }
    ++pending_;
    ++queue_->outstanding;
    holdWhilePending();
}

void PipeEnd::completed(Operation* operation, DWORD error, DWORD bytes) {
    // Keeps the end alive through the handlers below, which may drop the last other reference.
    std::shared_ptr<PipeEnd> keep = shared_from_this();
    --pending_;
    if (pending_ == 0) {
        self_.reset();
    }
    if (operation->kind == PortOperation::Write) {
        std::free(writeBuffer_);
        writeBuffer_ = nullptr;
        bool wasRing = writingRing_;
        if (error != ERROR_SUCCESS) {
            fail();
            return;
        }
        if (!queued_.empty() && !closed()) {
            QueuedFrame next = queued_.front();
            queued_.pop_front();
            if (next.isRing) {
                ringQueued_ = false;
            }
            startWrite(next.bytes, next.size, next.isRing);
        }
        if (!wasRing && !closed()) {
            frameWritten();
        }
        return;
    }
    if (closed()) {
        return;
    }
    if (error != ERROR_SUCCESS || bytes == 0) {
        fail();
        return;
    }
    received_ += bytes;
    if (received_ == sizeof header_) {
        if (header_.length > kMaxPayload) {
            fail();
            return;
        }
        // One byte at least, so that an empty payload has storage too. The rest grows as the
        // bytes come: memory follows what a peer sends, not what it announces.
        payloadCapacity_ = std::min<uint64_t>(header_.length, kFirstPayloadCapacity);
        payload_ =
            static_cast<uint8_t*>(std::malloc(size_t(std::max<uint64_t>(payloadCapacity_, 1))));
        if (payload_ == nullptr) {
            fail();
            return;
        }
    }
    if (received_ < sizeof header_ + uint64_t(header_.length)) {
        readMore();
        return;
    }
    reading_ = false;
    frameArrived(header_, payload_);
}

void PipeEnd::fail() {
    if (closed()) {
        return;
    }
    close();
    ended();
}

void PipeEnd::close() {
    if (pipe_ == INVALID_HANDLE_VALUE) {
        return;
    }
    closing();
    // Pending operations complete with an error; their packets still name this end, which stays
    // alive until they came.
    CancelIoEx(pipe_, nullptr);
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}

}  // namespace qiro::platform::win
