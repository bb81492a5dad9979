// SPDX-License-Identifier: Apache-2.0
#include "platform/wait_spin.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace qiro::platform {
namespace {

// WaitSpins made by the default constructor copy this when they are made, so a change reaches only
// those made afterwards.
std::atomic<int64_t> processPayingSpinNs{WaitSpin::kMaxSpinNs};

}  // namespace

WaitSpin::WaitSpin() : WaitSpin(kMaxSpinNs, processPayingSpinNs.load(std::memory_order_relaxed)) {}

void setSpinsPayWithinNs(int64_t ns) {
    processPayingSpinNs.store(ns, std::memory_order_relaxed);
}

int64_t WaitSpin::budgetNs() {
    // Counts down to a probe: with an interval of 64, 63 waits get budgetNs_ and the 64th gets
    // payingSpinNs_.
    probing_ = --spinsUntilProbe_ <= 0;
    if (probing_) {
        spinsUntilProbe_ = probeInterval_;
        // A probe that spun longer could not pay, whatever it found.
        return payingSpinNs_;
    }
    return budgetNs_;
}

void WaitSpin::record(bool foundWork, int64_t spunNs) {
    // Work found after payingSpinNs_ counts as not paying.
    const bool paid = foundWork && spunNs <= payingSpinNs_;
    if (probing_) {
        if (paid) {
            budgetNs_ = fullBudgetNs_;
            probeInterval_ = kFirstProbeInterval;
        } else {
            // A failed probe doubles the gap to the next one (64, 128, … up to 1024) and leaves
            // the budget as it was.
            probeInterval_ = std::min(kLastProbeInterval, probeInterval_ * 2);
        }
        spinsUntilProbe_ = probeInterval_;
    } else if (paid) {
        budgetNs_ = std::min(fullBudgetNs_, budgetNs_ * 2);
    } else {
        // Halving below kMinSpinNs (3000 to 1500) gives 0, and doubling keeps 0 at 0, so only a
        // paying probe restores fullBudgetNs_.
        budgetNs_ = budgetNs_ / 2 < kMinSpinNs ? 0 : budgetNs_ / 2;
    }
}

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace qiro::platform
