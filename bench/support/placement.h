// SPDX-License-Identifier: Apache-2.0
// Where the two sides of a measured exchange run: the near side (the caller and what it talks to
// first) and the far side (the service and what talks to it). On a machine of two CPUs a wake-up
// of a process on the other CPU costs several times one on the same CPU, so the benchmarks
// measure each placement on its own, with their raw baselines placed the same way.
#pragma once

namespace qiro::bench {

struct Placement {
    const char* name;
    // The CPU of each side, or kAnyCpu: wherever the scheduler puts it.
    int nearCpu;
    int farCpu;
};

constexpr int kAnyCpu = -1;

constexpr Placement kOneCpu{"one CPU", 0, 0};
constexpr Placement kTwoCpus{"two CPUs", 0, 1};
// Lands on one CPU or two depending on the machine's load, so it is informational only.
constexpr Placement kUnpinned{"unpinned", kAnyCpu, kAnyCpu};

// Whether this process may run on every CPU that `placement` names.
bool canPlace(const Placement& placement);

// Prints that `placement` is skipped because this process may not run where it names.
void reportSkipped(const Placement& placement);

// Pins the calling thread, and the threads and processes it starts from now on, to `cpu`;
// kAnyCpu leaves it where it may run. False when the CPU cannot be used.
bool runOn(int cpu);

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
const char* loadAverage();

}  // namespace qiro::bench
