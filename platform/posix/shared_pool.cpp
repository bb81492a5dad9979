// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/shared_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

namespace qiro::platform {

namespace {

std::atomic<bool> sharedEnabled{true};

// How much freed shared memory the process keeps for reuse, in bytes and in buffers (each
// holds a descriptor).
constexpr size_t kMaxFreeBytes = 64u * 1024 * 1024;
constexpr size_t kMaxFreeBuffers = 16;
// Seals added to every new buffer: after them its size can neither shrink nor grow, and no further
// seal can be added or removed.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Doubles from kSharedMinimumSize until it reaches `size`, so kept buffers come in a few sizes and
// match later requests. For example, 100 KiB becomes 128 KiB, and any size up to 64 KiB becomes 64
// KiB.
size_t roundUpPowerOfTwo(size_t size) {
    size_t capacity = kSharedMinimumSize;
    while (capacity < size) {
        capacity *= 2;
    }
    return capacity;
}

}  // namespace

void setSharedMemoryEnabled(bool enabled) {
    sharedEnabled.store(enabled);
}

bool sharedMemoryEnabled() {
    return sharedEnabled.load();
}

SharedBuffer::~SharedBuffer() {
    munmap(address_, capacity_);
    close(fd_);
}

// Zeroes by hand up to the first page boundary at or after `offset`, then punches a hole from
// there to the end, keeping the file size. For example, with 4096-byte pages and offset 5000,
// bytes 5000 to 8191 are zeroed and 8192 onward is released. A buffer that never served an item
// needs none of this.
bool SharedBuffer::clearFrom(size_t offset) {
    if (!served_ || offset >= capacity_) {
        return true;
    }
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pageStart = (offset + page - 1) / page * page;
    // Keeps the memset inside the buffer when the boundary lies past its end.
    if (pageStart > capacity_) {
        pageStart = capacity_;
    }
    std::memset(address_ + offset, 0, pageStart - offset);
    if (pageStart == capacity_) {
        return true;
    }
    return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pageStart),
                     static_cast<off_t>(capacity_ - pageStart)) == 0;
}

namespace {

// Never destroyed: data items may be freed while the program exits.
SharedPool* processPool = nullptr;

}  // namespace

SharedPool& SharedPool::instance() {
    // The static initialiser runs once, even when several threads call at the same time, so one
    // pool and one fork handler are made.
    static const int made = [] {
        processPool = new SharedPool;
        // A forked child must not reuse the parent's free buffers: their pages are the parent's.
        // It starts with a pool of its own (the inherited one, and its lock, are left alone).
        pthread_atfork(nullptr, nullptr, [] {
            // When the child cannot allocate, it keeps the inherited pool.
            if (auto* fresh = new (std::nothrow) SharedPool) {
                processPool = fresh;
            }
        });
        return 0;
    }();
    (void)made;
    return *processPool;
}

// Matches exact capacity and exact peer, so a null peer selects only buffers no peer has seen.
// Removal moves the last entry into the gap, so the order of `free_` is not kept.
SharedBuffer* SharedPool::takeKept(size_t capacity, const BufferPeer* peer) {
    for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i]->capacity() == capacity && free_[i]->peer() == peer) {
            SharedBuffer* buffer = free_[i];
            free_[i] = free_.back();
            free_.pop_back();
            freeBytes_ -= capacity;
            return buffer;
        }
    }
    return nullptr;
}

SharedBuffer* SharedPool::takeSeenBy(size_t capacity, const BufferPeer* peer) {
    std::lock_guard lock(mutex_);
    // A null peer would select unseen buffers, which belong to take().
    return peer != nullptr ? takeKept(capacity, peer) : nullptr;
}

SharedBuffer* SharedPool::take(size_t size) {
    size_t capacity = roundUpPowerOfTwo(size);
    uint32_t id;
    {
        std::lock_guard lock(mutex_);
        if (SharedBuffer* unseen = takeKept(capacity, nullptr)) {
            return unseen;
        }
        // Ids are drawn under the lock, so two threads never get the same one.
        id = nextId_++;
    }
    int fd = memfd_create("qiro-data", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return nullptr;
    }
    // The size is set before sealing, because ftruncate fails once the size seals are in place.
    if (ftruncate(fd, static_cast<off_t>(capacity)) != 0 ||
        fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0) {
        close(fd);
        return nullptr;
    }
    void* address = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* buffer =
        new (std::nothrow) SharedBuffer(id, fd, static_cast<uint8_t*>(address), capacity);
    if (buffer == nullptr) {
        munmap(address, capacity);
        close(fd);
    }
    return buffer;
}

void SharedPool::give(SharedBuffer* buffer) {
    {
        std::lock_guard lock(mutex_);
        // `connected` is read under the same lock that forgetPeer writes it under.
        bool peerGone = buffer->peer_ != nullptr && !buffer->peer_->connected;
        if (!peerGone && freeBytes_ + buffer->capacity() <= kMaxFreeBytes &&
            free_.size() < kMaxFreeBuffers) {
            try {
                free_.push_back(buffer);
                buffer->served_ = true;
                freeBytes_ += buffer->capacity();
                return;
            } catch (...) {
                // No room to keep it: it is released below.
            }
        }
    }
    // Destroying the buffer unmaps its pages and closes its descriptor, outside the lock.
    delete buffer;
}

void SharedPool::discard(SharedBuffer* buffer) {
    delete buffer;
}

// Once `connected` is false, give() destroys this peer's buffers instead of keeping them. The loop
// does not advance after a removal, because the entry moved into slot i still has to be checked.
void SharedPool::forgetPeer(BufferPeer& peer) {
    std::lock_guard lock(mutex_);
    peer.connected = false;
    for (size_t i = 0; i < free_.size();) {
        if (free_[i]->peer() == &peer) {
            freeBytes_ -= free_[i]->capacity();
            delete free_[i];
            free_[i] = free_.back();
            free_.pop_back();
        } else {
            ++i;
        }
    }
}

uint8_t* mapPeerBuffer(int fd, size_t maxLength, size_t* length) {
    int seals = fcntl(fd, F_GET_SEALS);
    struct stat info;
    // The size seals ensure the sender cannot shrink the file under this mapping. `*length` is
    // written only on success.
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
        fstat(fd, &info) != 0 || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > maxLength) {
        return nullptr;
    }
    void* address =
        mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    *length = static_cast<size_t>(info.st_size);
    return static_cast<uint8_t*>(address);
}

void unmapPeerBuffer(uint8_t* address, size_t length) {
    munmap(address, length);
}

}  // namespace qiro::platform
