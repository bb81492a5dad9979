// SPDX-License-Identifier: Apache-2.0
// CPU time (user and system, every thread) used so far by a process, read with nanosecond
// resolution from its CPU clock rather than in the scheduler's ticks of /proc, so that a short
// measurement is not rounded to 10 ms.
#pragma once

#include <sys/types.h>

namespace qiro::bench {

// Seconds of CPU used by process `pid` (0: this process); negative when it cannot be read.
double cpuSeconds(pid_t pid);

}  // namespace qiro::bench
