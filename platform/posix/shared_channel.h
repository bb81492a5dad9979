// SPDX-License-Identifier: Apache-2.0
// The shared-memory channel of a conversation: the fast path of its pokes.
//
// The client makes a small sealed memfd and maps it; the server maps it too once it accepted the
// conversation. A poke is then written into that memory: the client puts the item name and the
// data there (or names a pool buffer the server holds already), then publishes the transaction
// number. The server's callback edits the data where it lies, the server publishes its answer
// under the same number, and the client copies the data back. The socket stays for setting up,
// passing descriptors, noticing that the peer is gone, and every poke that does not fit.
//
// Waking the peer costs a system call on each side and, when the peer sleeps on another CPU, a
// cross-CPU wake-up of tens of microseconds. So each side says in the shared memory whether it is
// spinning on the channel right now (then the other side does not ring it) and on which CPU it
// last ran (a side does not spin for a peer that shares its CPU: the peer could not run).
//
// The bells are pipes, each made by the side that rings it, which passes only the read end. A
// peer can then neither make a ring block (it cannot reach the write end's flags) nor ring in
// its place. The ringing side keeps a read end of its own, so that a ring never meets a pipe
// without readers, which would raise SIGPIPE once the peer is gone. Every field the peer writes
// is read once and checked before it is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/channel_sides.h"

namespace qiro::platform {

// Whether conversations use shared-memory channels and spin for their answers (the default). The
// environment variable QIRO_FAST_PATH=off turns both off in a process, for measuring against the
// socket path; it is read once.
bool fastPathEnabled();

// Bytes of poke data (item name included) that a channel carries; larger pokes go through the
// socket, or through a pool buffer named in the channel.
constexpr size_t kChannelDataBytes = 64 * 1024 + 256;

enum class ChannelPokeKind : uint32_t {
    Plain = 1,   // item name and data in the channel's data area
    Shared = 2,  // item name in the data area, data in the pool buffer `bufferId`
};

// Written by the client.
struct ChannelRequestSide {
    std::atomic<uint32_t> serial;  // the poke's transaction number, published last
    std::atomic<uint32_t> kind;
    std::atomic<uint32_t> format;
    std::atomic<uint32_t> itemLength;
    std::atomic<uint32_t> dataLength;
    std::atomic<uint32_t> bufferId;
};

struct ChannelLayout {
    // The request's fields and the first bytes of its data share a cache line, so that a small
    // poke reaches the server in fewer lines. That line starts a 128-byte aligned pair, which
    // processors that fetch lines in pairs move together: a poke of up to 104 bytes of item name
    // and data, and the answer written over it, cross as one pair.
    alignas(128) ChannelRequestSide request;
    uint8_t data[kChannelDataBytes];
    alignas(64) ChannelReplySide reply;
    ChannelPresence client;
    ChannelPresence server;
};

static_assert(offsetof(ChannelLayout, data) % 64 == sizeof(ChannelRequestSide),
              "the data starts on the request's line, right behind its fields");

// One side's view of a channel: the mapping and the two bell descriptors it holds.
class SharedChannel {
  public:
    SharedChannel() = default;
    SharedChannel(const SharedChannel&) = delete;
    SharedChannel& operator=(const SharedChannel&) = delete;
    ~SharedChannel() { close(); }

    // Client: makes the memory and the bell the client rings. On success *memoryFd and
    // *serverBellFd are what to pass to the server; the memory's descriptor is the caller's to
    // close once sent, the bell's stays the channel's.
    bool create(int* memoryFd, int* serverBellFd);
    // Server: maps the client's memory and watches its bell (both checked), and makes the bell
    // the server rings: *clientBellFd, the channel's own, is what to pass back. The descriptors
    // given stay the caller's to close.
    bool adopt(int memoryFd, int requestBellFd, int* clientBellFd);
    // Client: watches the bell the server rings, once the server accepted the channel. The
    // descriptor stays the caller's to close.
    bool watchAnswerBell(int bellFd);
    void close();
    // Takes over another's channel (this one is closed first), leaving the other closed.
    void takeFrom(SharedChannel& other);

    bool ready() const { return layout_ != nullptr && ringFd_ >= 0 && watchFd_ >= 0; }
    ChannelLayout& layout() const { return *layout_; }
    // The descriptor to wait on: readable (edge) when the peer rang.
    int watchFd() const { return watchFd_; }
    // Says where this side runs, then wakes the peer unless it watches the channel already.
    // Call after the publishing store, which must be sequentially consistent.
    void ringUnlessSpinning();
    // Says in the channel that this side is awake and watches it (true) or goes to sleep
    // (false); no store when the channel says so already, nothing once the channel is closed.
    void announceSpinning(bool spinning);
    // Where the peer last ran, as it said; -1 when unknown or the channel is closed.
    int peerCpu() const;
    // Reads what rings have left in the bell now and then, so a pipe never fills.
    void noteWake();

  private:
    ChannelLayout* layout_ = nullptr;
    ChannelPresence* own_ = nullptr;   // in the layout: this side's presence
    ChannelPresence* peer_ = nullptr;  // and the peer's
    int ringFd_ = -1;                  // write end of the bell the peer waits on
    int ringReaderFd_ = -1;  // a read end of that bell, never read: the pipe never loses readers
    int watchFd_ = -1;       // read end of the bell this side waits on
    unsigned wakesSinceDrain_ = 0;
};

// The CPU the calling thread runs on now, or -1.
int currentCpu();

// Both ends of a channel may be threads of one process, each with a mapping of its own. A race
// detector cannot tell that the two mappings are one memory, so the ends tell it when they
// publish (before the publishing store) and when they take what the other published (after the
// load that saw it). Without a race detector these are nothing.
#if defined(__SANITIZE_THREAD__)
extern char channelSynchronization;
inline void tellPublishing() {
    __tsan_release(&channelSynchronization);
}
inline void tellTaken() {
    __tsan_acquire(&channelSynchronization);
}
#else
inline void tellPublishing() {}
inline void tellTaken() {}
#endif

}  // namespace qiro::platform
