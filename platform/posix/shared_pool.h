// SPDX-License-Identifier: Apache-2.0
// Shared-memory buffers for large data items.
//
// A buffer is a memfd mapped once into this process and sealed against shrinking and growing, so
// that a peer that maps it can trust its size. Freed items give their buffer back to the
// process-wide pool, which keeps a bounded amount for reuse: mapping fresh pages for every poke
// would cost more in page faults than the copies that shared memory saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qiro::platform {

// Items that grow to at least this size move into shared memory; smaller ones stay on the heap
// and travel inside the frame.
constexpr size_t kSharedMinimumSize = 64 * 1024;

// Whether large items use shared memory (the default). Turned off only to measure the plain
// path against it.
void setSharedMemoryEnabled(bool enabled);
bool sharedMemoryEnabled();

// One peer that buffers are shown to: the server end of one connection. A peer that has been
// sent a buffer's descriptor can write into its pages for as long as it likes, so from then on
// the buffer carries data to that peer alone, and it is released once the connection ends.
struct BufferPeer {
    bool connected = true;  // guarded by the pool's lock
};

class SharedBuffer {
  public:
    uint32_t id() const { return id_; }
    int fd() const { return fd_; }
    uint8_t* address() const { return address_; }
    size_t capacity() const { return capacity_; }
    // The peer that has been sent the buffer, or null while none has.
    const BufferPeer* peer() const { return peer_.get(); }
    // Notes that the buffer goes to `peer` (it stays that peer's for good).
    void showTo(const std::shared_ptr<BufferPeer>& peer) {
        if (peer_ == nullptr) {
            peer_ = peer;
        }
    }
    // Makes the bytes from `offset` to the end read as zero, before the buffer is shown to a
    // peer that is to see nothing of what it held. A buffer that has never served an item is
    // zero already; others give the pages behind back to the system. False on failure.
    bool clearFrom(size_t offset);

  private:
    friend class SharedPool;
    SharedBuffer(uint32_t id, int fd, uint8_t* address, size_t capacity)
        : id_(id), fd_(fd), address_(address), capacity_(capacity) {}
    ~SharedBuffer();

    uint32_t id_;
    int fd_;
    uint8_t* address_;
    size_t capacity_;
    std::shared_ptr<BufferPeer> peer_;
    bool served_ = false;  // it went back to the pool once: it may hold old bytes
};

// Freed buffers for reuse. A buffer that no peer has seen serves any new item; one that a peer
// has seen is kept only for later pokes to that same peer, so that no peer ever holds the pages
// of data bound for another.
class SharedPool {
  public:
    static SharedPool& instance();
    // A buffer of at least `size` bytes that no peer has seen, or null when shared memory
    // cannot be had.
    SharedBuffer* take(size_t size);
    // A kept buffer of exactly `capacity` bytes that `peer` has seen already, or null.
    SharedBuffer* takeSeenBy(size_t capacity, const BufferPeer* peer);
    void give(SharedBuffer* buffer);
    // Releases a buffer for good, never to be reused: a peer may still write into it.
    void discard(SharedBuffer* buffer);
    // The peer's connection has ended: the buffers it saw are released, now and when given back.
    void forgetPeer(BufferPeer& peer);

  private:
    SharedPool() = default;
    // A free buffer of that capacity seen by `peer` (null: by none); the lock is held.
    SharedBuffer* takeKept(size_t capacity, const BufferPeer* peer);
    std::mutex mutex_;
    std::vector<SharedBuffer*> free_;
    size_t freeBytes_ = 0;
    uint32_t nextId_ = 1;
};

// Maps a peer's buffer descriptor for reading and writing after checking its seals and size
// (at most `maxLength`). Returns the address and stores the length, or null when the descriptor
// is not acceptable.
uint8_t* mapPeerBuffer(int fd, size_t maxLength, size_t* length);
void unmapPeerBuffer(uint8_t* address, size_t length);

}  // namespace qiro::platform
