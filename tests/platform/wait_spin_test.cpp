// SPDX-License-Identifier: Apache-2.0
// How long a thread that expects work in a channel spins before it sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/wait_spin.h"

namespace {

using qiro::platform::WaitSpin;

// A spin as the thread's wait makes one: asks for the budget and, when it got one, says how the
// spin ended. Returns the budget.
int64_t spinOnce(WaitSpin& spin, bool foundWork) {
    int64_t budget = spin.budgetNs();
    if (budget > 0) {
        spin.record(foundWork);
    }
    return budget;
}

TEST(WaitSpin, FailuresShrinkTheBudgetToNothingAndSuccessesGrowItBack) {
    WaitSpin spin;
    EXPECT_EQ(spinOnce(spin, false), WaitSpin::kMaxSpinNs);
    EXPECT_EQ(spinOnce(spin, false), WaitSpin::kMaxSpinNs / 2);
    int64_t budget = WaitSpin::kMaxSpinNs / 4;
    while (spinOnce(spin, false) != 0) {
        ASSERT_GE(budget, WaitSpin::kMinSpinNs);
        budget /= 2;
    }
    // Only a probe spins now; one that finds work gives back the whole budget.
    int decisions = 1;
    while (spinOnce(spin, true) == 0) {
        ++decisions;
    }
    EXPECT_LE(decisions, 64);
    EXPECT_EQ(spinOnce(spin, false), WaitSpin::kMaxSpinNs);
    EXPECT_EQ(spinOnce(spin, true), WaitSpin::kMaxSpinNs / 2);
    EXPECT_EQ(spinOnce(spin, true), WaitSpin::kMaxSpinNs);
}

// Two peers whose spins both failed each sleep, so each wake-up comes too late for the other's
// spin: probes at the full budget get them out of it, less and less often while they find nothing.
TEST(WaitSpin, ProbesThinOutWhileTheyFindNothing) {
    WaitSpin spin;
    while (spinOnce(spin, false) != 0) {
    }
    std::vector<int> gaps;
    int sinceProbe = -1;  // unknown until the first probe
    for (int i = 0; i < 4000 && gaps.size() < 5; ++i) {
        int64_t budget = spinOnce(spin, false);
        ASSERT_TRUE(budget == 0 || budget == WaitSpin::kMaxSpinNs) << budget;
        if (budget == 0) {
            sinceProbe += sinceProbe >= 0 ? 1 : 0;
            continue;
        }
        if (sinceProbe >= 0) {
            gaps.push_back(sinceProbe + 1);
        }
        sinceProbe = 0;
    }
    EXPECT_EQ(gaps, (std::vector<int>{128, 256, 512, 1024, 1024}));
}

// Once a probe finds work again, spinning pays again and is looked at as often as at first: when
// the budget has run out once more, the next probe comes within 64 waits of the one that found
// work, however far apart the failed probes had grown.
TEST(WaitSpin, AProbeThatFindsWorkBringsTheNextProbeWithin64Waits) {
    WaitSpin spin;
    for (int i = 0; i < 4000; ++i) {  // the probes thin out to their longest interval
        spinOnce(spin, false);
    }
    int waits = 0;
    while (spinOnce(spin, true) == 0) {
        ASSERT_LE(++waits, 1024) << "no probe came";
    }
    // Spins fail again: the budget runs out within a few waits, then only the next probe spins.
    waits = 0;
    while (spinOnce(spin, false) != 0) {
        ASSERT_LE(++waits, 16) << "the budget does not run out";
    }
    ++waits;
    while (spinOnce(spin, false) == 0 && waits <= 1024) {
        ++waits;
    }
    ++waits;
    EXPECT_LE(waits, 64) << "waits from the probe that found work to the next probe";
}

// A longer full budget, for spins that must outlast a sleeping peer's wake-up, is where such a
// WaitSpin starts, the most it grows back to, and what its probes spin.
TEST(WaitSpin, ALongerFullBudgetIsTheStartTheCeilingAndTheProbe) {
    constexpr int64_t kFullNs = 10 * WaitSpin::kMaxSpinNs;
    WaitSpin spin(kFullNs);
    EXPECT_EQ(spinOnce(spin, false), kFullNs);
    EXPECT_EQ(spinOnce(spin, true), kFullNs / 2);
    EXPECT_EQ(spinOnce(spin, true), kFullNs);
    EXPECT_EQ(spinOnce(spin, true), kFullNs);
    while (spinOnce(spin, false) != 0) {
    }
    int64_t budget = 0;
    for (int waits = 0; budget == 0; ++waits) {
        ASSERT_LE(waits, 1024) << "no probe came";
        budget = spinOnce(spin, true);
    }
    EXPECT_EQ(budget, kFullNs);
    EXPECT_EQ(spinOnce(spin, true), kFullNs);
}

}  // namespace
