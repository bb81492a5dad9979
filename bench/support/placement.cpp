// SPDX-License-Identifier: Apache-2.0
#include "bench/support/placement.h"

#include <sched.h>

#include <cstdio>

namespace qiro::bench {

namespace {

// kAnyCpu always passes; other values must be within 0..CPU_SETSIZE-1, keeping CPU_ISSET inside
// the set, and be allowed.
bool mayRunOn(const cpu_set_t& allowed, int cpu) {
    return cpu == kAnyCpu || (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed));
}

}  // namespace

bool canPlace(const Placement& placement) {
    cpu_set_t allowed;
    // Reads the affinity this process holds now, so once runOn has pinned it, placements on other
    // CPUs report as impossible.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    return mayRunOn(allowed, placement.nearCpu) && mayRunOn(allowed, placement.farCpu);
}

void reportSkipped(const Placement& placement) {
    if (placement.nearCpu == placement.farCpu) {
        std::printf("%-9s skipped: this process may not run on CPU %d\n", placement.name,
                    placement.nearCpu);
    } else {
        std::printf("%-9s skipped: this process may not run on both CPU %d and CPU %d\n",
                    placement.name, placement.nearCpu, placement.farCpu);
    }
}

bool runOn(int cpu) {
    if (cpu == kAnyCpu) {
        return true;
    }
    // A mask of this one CPU pins the calling thread; false when the kernel refuses it.
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    return sched_setaffinity(0, sizeof only, &only) == 0;
}

const char* loadAverage() {
    // Static, so the text outlives the call but the next call overwrites it.
    static char text[64];
    text[0] = '\0';
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        if (std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3) {
            std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
        }
        std::fclose(file);
    }
    // An unreadable or malformed file leaves the text empty, giving "unknown".
    return text[0] != '\0' ? text : "unknown";
}

}  // namespace qiro::bench
