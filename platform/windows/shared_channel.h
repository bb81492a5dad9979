// SPDX-License-Identifier: Apache-2.0
// The shared-memory channel of a conversation on Windows: the fast path of its pokes.
//
// Every call through a pipe costs several round trips to the system (under wine, to the wine
// server): the write, its completion, the read. So once a server accepted a conversation it
// makes a file mapping for it, in the session's Local\ namespace under a name no one can guess
// (the user's SID and 128 random bits) and with a security descriptor that grants the user
// alone, and names it in its accept frame; the client opens it. A poke that fits is then written
// into that memory: the client puts the item name and the data there and publishes the
// transaction number; the server's callback edits the data where it lies, the server publishes
// its answer under the same number, and the client copies the data back. The pipe stays for
// setting up, for every poke that does not fit, for noticing that the peer is gone (its pending
// read fails at once), and for waking a peer that sleeps.
//
// Each side says in the shared memory whether it is watching the channel right now (then the
// other side does not ring it) and on which CPU it last ran (a side does not spin for a peer
// that shares its CPU: the peer could not run). A ring is a small frame on the pipe, which
// completes the sleeper's pending read. Every field the peer writes is read once and checked
// before it is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/channel_sides.h"
#include "platform/windows/system_headers.h"

namespace qiro::platform::win {

// Whether conversations use shared-memory channels and spin for their answers (the default). The
// environment variable QIRO_FAST_PATH=off turns both off in a process, for measuring against the
// pipe path; it is read once.
bool fastPathEnabled();

// Bytes of poke data (item name included) that a channel carries; larger pokes go through the
// pipe.
constexpr size_t kChannelDataBytes = 64 * 1024 + 256;

// Written by the client.
struct ChannelRequestSide {
    std::atomic<uint32_t> serial;  // the poke's transaction number, published last
    std::atomic<uint32_t> format;
    std::atomic<uint32_t> itemLength;
    std::atomic<uint32_t> dataLength;
};

struct ChannelLayout {
    ChannelReplySide reply;
    ChannelPresence client;
    ChannelPresence server;
    // The request's fields and the first bytes of its data share a cache line.
    alignas(64) ChannelRequestSide request;
    uint8_t data[kChannelDataBytes];
};

// One side's view of a channel: the mapped view (and, on the server, the mapping it made).
class SharedChannel {
  public:
    SharedChannel() = default;
    SharedChannel(const SharedChannel&) = delete;
    SharedChannel& operator=(const SharedChannel&) = delete;
    ~SharedChannel() { close(); }

    // Server: makes the mapping and maps it; *name is what to tell the client.
    bool create(std::string* name);
    // Client: opens and maps the mapping the server named; false when the name is not one of
    // ours or the mapping is too small.
    bool open(const std::string& name);
    void close();

    bool ready() const { return layout_ != nullptr; }
    // The mapping's name, while the channel is open.
    const std::string& name() const { return name_; }
    ChannelLayout& layout() const { return *layout_; }
    // Says where this side runs (`cpu`); true when the peer must be rung, false when it watches
    // the channel already. Call after the publishing store, which must be sequentially
    // consistent.
    bool peerNeedsRing(int cpu);
    // Says in the channel that this side is awake and watches it (true) or goes to sleep
    // (false); no store when the channel says so already, nothing once the channel is closed.
    void announceSpinning(bool spinning);
    // Where the peer last ran, as it said; -1 when unknown or the channel is closed.
    int peerCpu() const;

  private:
    HANDLE mapping_ = nullptr;
    std::string name_;
    ChannelLayout* layout_ = nullptr;
    ChannelPresence* own_ = nullptr;   // in the layout: this side's presence
    ChannelPresence* peer_ = nullptr;  // and the peer's
};

}  // namespace qiro::platform::win
