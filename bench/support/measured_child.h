// SPDX-License-Identifier: Apache-2.0
// Runs one measurement in a child process forked for it, and hands its result back to the
// parent. Each measurement thus starts without any bus state of the parent's or of an earlier
// measurement: the bus path and the CPU placement a process takes at its first bus use hold for
// its whole life, so every (path, placement) pair needs processes of its own.
//
// The child leads a process group of its own, which the programs it starts join; whatever of it
// is still running when the child ends, fails or runs out of time is killed with it, and so is
// the group when the parent is interrupted.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <type_traits>

#include "bench/support/exact_io.h"

namespace qiro::bench {

// A measurement that has not ended after this long is given up (the bus's own call time-out is
// 30 s, so a lost answer ends a measurement well before).
constexpr int kMeasurementSeconds = 180;

// Forks; the child calls `measure`, which writes its result of `size` bytes to the descriptor it
// is given and returns whether it succeeded. True when the child delivered `size` bytes into
// `result` and exited with status 0 within `seconds`.
bool runMeasurementChild(const std::function<bool(int resultFd)>& measure, void* result,
                         size_t size, int seconds);

// `measure` returns std::optional<Result>, empty when it failed (after saying why on stderr).
template <typename Result, typename Measure>
std::optional<Result> measureInChild(Measure measure, int seconds = kMeasurementSeconds) {
    static_assert(std::is_trivially_copyable_v<Result>);
    Result result{};
    auto inChild = [&measure](int fd) {
        std::optional<Result> measured = measure();
        return measured.has_value() && writeExactly(fd, &*measured, sizeof *measured);
    };
    if (!runMeasurementChild(inChild, &result, sizeof result, seconds)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace qiro::bench
