// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/memory_budget.h"

#include <chrono>

namespace qiro {

// With a total of 0 nothing is counted against a bound and every take succeeds at once; otherwise
// a request larger than the whole budget fails without waiting, since no amount of giving back
// could make it fit.
bool MemoryBudget::take(uint64_t bytes, int waitMs) {
    std::unique_lock guard(lock_);
    if (total_ != 0) {
        if (bytes > total_)
            return false;
        const auto fits = [&] { return used_ + bytes <= total_; };
        // The predicate is checked again after each wake-up, so a give that frees too little
        // leaves the caller waiting until `waitMs` runs out.
        if (!given_.wait_for(guard, std::chrono::milliseconds(waitMs), fits))
            return false;
    }
    used_ += bytes;
    return true;
}

void MemoryBudget::give(uint64_t bytes) {
    {
        std::lock_guard guard(lock_);
        used_ -= bytes;
    }
    given_.notify_all();
}

uint64_t MemoryBudget::inUse() {
    std::lock_guard guard(lock_);
    return used_;
}

}  // namespace qiro
