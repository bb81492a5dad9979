// SPDX-License-Identifier: Apache-2.0
// The raw round trips a gateway call is measured against: one process sends a message over a
// socket, another sends it back, with nothing in between.
#pragma once

#include <cstddef>
#include <vector>

#include "bench/support/placement.h"

namespace qiro::bench {

enum class RawSocket { TcpLoopback, UnixStream };

// Round trips of `size` bytes each way between this process and a forked echo process, in
// microseconds, `count` of them after a warm-up. The echo process runs on `echoCpu` (a CPU
// number, or kAnyCpu: where this thread may run).
std::vector<double> rawRoundTrips(RawSocket kind, size_t size, int count, int echoCpu = kAnyCpu);

// Round trips of `size` bytes through a chain of raw sockets with the hops of a call through both
// gateways: this process, a Unix socket, a relay, loopback TCP, a second relay, a Unix socket and
// an echo process. Each relay forwards a whole message before it reads the answer, as a gateway
// does. The first relay runs on `nearCpu`, the second relay and the echo on `farCpu`.
std::vector<double> rawChainRoundTrips(size_t size, int count, int nearCpu, int farCpu);

}  // namespace qiro::bench
