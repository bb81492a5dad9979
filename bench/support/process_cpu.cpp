// SPDX-License-Identifier: Apache-2.0
#include "bench/support/process_cpu.h"

#include <time.h>

namespace qiro::bench {

// Pid 0 keeps this process's own clock; any other pid needs its CPU clock id first.
double cpuSeconds(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && clock_getcpuclockid(pid, &clock) != 0) {
        return -1;
    }
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return -1;
    }
    // For example, 2 s and 250000000 ns give 2.25.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace qiro::bench
