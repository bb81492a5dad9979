// SPDX-License-Identifier: Apache-2.0
// The bytes of request bodies and reply room that all connections of dtcpqiro may hold at once.
// What peers declare in their headers is taken from it before any allocation, so the gateway's
// memory is bounded by the operator, whatever many peers ask for together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qiro {

class MemoryBudget {
  public:
    // `bytes`: what may be held at once; 0 for no bound.
    explicit MemoryBudget(uint64_t bytes) : total_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes`, waiting up to `waitMs` milliseconds for other holders to give back enough.
    // False, with nothing taken, when they do not, or at once when `bytes` exceeds the whole
    // budget.
    bool take(uint64_t bytes, int waitMs);
    void give(uint64_t bytes);
    uint64_t inUse();

  private:
    const uint64_t total_;
    std::mutex lock_;
    std::condition_variable given_;
    uint64_t used_ = 0;
};

}  // namespace qiro
