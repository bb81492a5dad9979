// SPDX-License-Identifier: Apache-2.0
// What one serving instance grants the local peers that connect to it. Every peer may be hostile,
// so each of them can make the server hold only a bounded share of memory, address space,
// descriptors and time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ddeml.h"

namespace qiro::platform {

// How many pool buffers a server keeps mapped per conversation. Both ends forget the oldest one
// when a new one comes, so they always agree on which descriptors the server holds.
constexpr size_t kMappedBuffersPerConversation = 8;
// A shared buffer larger than the largest data item is refused before it is mapped, so one
// conversation maps at most 8 x 256 MiB = 2 GiB of a peer's memory.
constexpr size_t kMaxMappedBufferSize = DDE_MAX_DATA_SIZE;
constexpr size_t kMaxMappedBytesPerConnection =
    kMappedBuffersPerConversation * kMaxMappedBufferSize;

struct ServerLimits {
    // Connections one instance keeps open at once; beyond it new ones are closed at once.
    size_t maxConnections = 4096;
    // How long a connection may take to send its connect request before it is closed.
    int handshakeMs = 3000;
    // How long the listener rests when the process or the system is out of descriptors, rather
    // than being woken again and again by a connection it cannot take.
    int acceptPauseMs = 100;
};

// The limits of every instance of the process (the defaults above unless changed).
ServerLimits serverLimits();
void setServerLimits(const ServerLimits& limits);

}  // namespace qiro::platform
