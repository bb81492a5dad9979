// SPDX-License-Identifier: Apache-2.0
// The parts of a shared-memory channel's layout that every system's transport uses alike: what
// each side says of itself, and what the server writes back. The request side and the order of
// the lines in the mapping are each system's own.
#pragma once

#include <atomic>
#include <cstdint>

namespace qiro::platform {

// What each side says of itself, for the other to decide whether to ring or spin. On a cache
// line of its own, apart from the serial numbers that move with every poke: a side writes it
// only when it starts watching the channel, when it goes to sleep and when it moved to another
// CPU, so the peer's reads of it stay in the peer's cache.
struct alignas(64) ChannelPresence {
    std::atomic<int32_t> cpu;  // where the side ran when it last published (-1: unknown)
    // The side is awake and will look at the channel before it sleeps: no ring needed.
    std::atomic<uint32_t> spinning;
};

// Written by the server.
struct alignas(64) ChannelReplySide {
    std::atomic<uint32_t> serial;  // the answered poke's transaction number, published last
    std::atomic<uint32_t> acknowledged;
    // How many leading bytes of the data carry the answer; the client reads back no more.
    std::atomic<uint32_t> answerLength;
};

}  // namespace qiro::platform
