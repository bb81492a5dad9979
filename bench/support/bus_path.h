// SPDX-License-Identifier: Apache-2.0
// The two ways a bus call can travel, chosen per process through the environment: the socket
// path (QIRO_FAST_PATH=off, the transport as it was before the shared-memory fast path) and the
// fast path (the variable unset). The transport reads the variable once, at the process's first
// use of the bus, so it must be chosen before then; programs started afterwards inherit it.
#pragma once

namespace qiro::bench {

enum class BusPath { Socket, Fast };

constexpr BusPath kBusPaths[] = {BusPath::Socket, BusPath::Fast};

// "socket path" or "fast path".
const char* busPathName(BusPath path);

// Sets or clears QIRO_FAST_PATH for this process and the programs it starts from now on.
void chooseBusPath(BusPath path);

}  // namespace qiro::bench
