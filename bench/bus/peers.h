// SPDX-License-Identifier: Apache-2.0
// The far sides of the bus benchmark: each runs in a process of its own, started by executing
// the benchmark program again, so that it begins without any state of the measuring process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qiro::bench {

// Request code of the echo service.
constexpr uint32_t kEchoCode = 1;

// The hidden command-line modes of the benchmark program that run a far side.
constexpr const char* kBusPeerMode = "--bus-peer";
constexpr const char* kSocketPeerMode = "--socket-peer";

// Starts this program again as the echo service of `sid` (--bus-peer) on `cpu`, without any
// state of this process; its pid once it serves, or -1 when it did not come up.
pid_t startEchoService(uint32_t sid, int cpu);
// Ends it with SIGTERM and waits for it.
void stopEchoService(pid_t pid);

// Runs a far side when `argv` asks for one and returns its exit status; -1 otherwise.
//   --bus-peer SID READY_FD: serves SID with an echo service; writes one byte to READY_FD once
//     it serves, and serves until SIGTERM.
//   --socket-peer FD SIZE: echoes SIZE-byte messages on the connected socket FD until it closes.
int runPeer(int argc, char** argv);

}  // namespace qiro::bench
