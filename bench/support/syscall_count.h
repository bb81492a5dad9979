// SPDX-License-Identifier: Apache-2.0
// Counts the system calls that a piece of work makes, in every process and thread it starts,
// by tracing them (ptrace): a count, not an estimate. Tracing slows each system call down by
// several microseconds, so a count is taken in a run of its own, never in a timed one.
#pragma once

#include <functional>
#include <optional>

namespace qiro::bench {

// Runs `work` in a traced child process. `work` calls `mark()` once before and once after the
// part to count; system calls of the child and of every process and thread it starts meanwhile
// are counted. Empty when tracing is not possible here or the child failed (said on stderr).
std::optional<long> countSystemCalls(
    const std::function<bool(const std::function<void()>& mark)>& work);

}  // namespace qiro::bench
