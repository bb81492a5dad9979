// SPDX-License-Identifier: Apache-2.0
// The thread that serves one accepted connection: it attaches to the bus with a BusInstance of
// its own when a request comes (while it holds one of the shared slots, see BusCallTarget), turns
// every request frame into a call on it and answers on the same connection.
#pragma once

#include <cstdint>

#include "tcp_to_bus/bus_call_target.h"
#include "tcp_to_bus/connection_buffer.h"
#include "tcp_to_bus/connection_registry.h"
#include "tcp_to_bus/socket_channel.h"

namespace qiro {

// What every connection is served with. Set before the first connection thread starts and only
// read afterwards.
struct ConnectionSettings {
    // The buffer limit, the largest request body or reply room a frame may ask for, and the
    // memory budget all connections share.
    BufferBounds buffer;
    ChannelLimits channel;
    // The bus instances all connections share, and how long a call waits for one.
    BusInstanceSlots* busSlots = nullptr;
    int busSlotWaitMs = 0;
};
void setConnectionSettings(const ConnectionSettings& settings);

// Starts the thread that serves `connection` until it ends, detached; the thread leaves the
// registry at its end. False, with the connection gone, when no thread can be started.
bool startConnectionThread(Connection* connection);

}  // namespace qiro
