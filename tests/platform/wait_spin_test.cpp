// SPDX-License-Identifier: Apache-2.0
// How long a thread that expects work in a channel spins before it sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/wait_spin.h"

namespace {

using qiro::platform::WaitSpin;

// How long a spin that finds work lasts in these tests unless they say otherwise: well within
// what pays.
constexpr int64_t kQuickFindNs = WaitSpin::kPayingSpinNs / 4;

// A spin as the thread's wait makes one: asks for the budget and, when it got one, says how the
// spin ended. The work, if `workComes`, shows `foundAfterNs` into the spin; a spin whose budget
// runs out before then finds nothing. Returns the budget.
int64_t spinOnce(WaitSpin& spin, bool workComes, int64_t foundAfterNs = kQuickFindNs) {
    int64_t budget = spin.budgetNs();
    if (budget > 0) {
        const bool found = workComes && foundAfterNs <= budget;
        spin.record(found, found ? foundAfterNs : budget);
    }
    return budget;
}

// The spin of a process whose threads outnumber the CPUs: it pays only within kPayingSpinNs.
WaitSpin crowdedProcessSpin() {
    return WaitSpin(WaitSpin::kMaxSpinNs, WaitSpin::kPayingSpinNs);
}

TEST(WaitSpin, SuccessesGrowTheBudgetFromWhatPaysAndFailuresShrinkItToNothing) {
    WaitSpin spin = crowdedProcessSpin();
    // A fresh thread spins no longer than can pay; spins that pay double that up to the most.
    int64_t expected = WaitSpin::kPayingSpinNs;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(spinOnce(spin, true), expected);
        expected = std::min(2 * expected, WaitSpin::kMaxSpinNs);
    }
    EXPECT_EQ(spinOnce(spin, false), WaitSpin::kMaxSpinNs);
    EXPECT_EQ(spinOnce(spin, false), WaitSpin::kMaxSpinNs / 2);
    int64_t budget = WaitSpin::kMaxSpinNs / 4;
    while (spinOnce(spin, false) != 0) {
        ASSERT_GE(budget, WaitSpin::kMinSpinNs);
        budget /= 2;
    }
    // Only a probe spins now, no longer than can pay; one that finds work gives back the whole
    // budget.
    int decisions = 1;
    int64_t probe = 0;
    while ((probe = spinOnce(spin, true)) == 0) {
        ++decisions;
    }
    EXPECT_LE(decisions, 64);
    EXPECT_EQ(probe, WaitSpin::kPayingSpinNs);
    EXPECT_EQ(spinOnce(spin, false), WaitSpin::kMaxSpinNs);
    EXPECT_EQ(spinOnce(spin, true), WaitSpin::kMaxSpinNs / 2);
    EXPECT_EQ(spinOnce(spin, true), WaitSpin::kMaxSpinNs);
}

// A spin that finds work only after longer than a sleep and a wake-up cost has not paid for
// itself. That is how spins look when runnable threads outnumber the CPUs: the peer waits for a
// CPU, perhaps the very one the spin holds, and the spinning thread is pre-empted (its clock time
// then includes the time others ran). Such spins must give way like spins that find nothing, or
// every thread burns CPU that the peer it waits for needs.
// Elsewhere, where a thread may have a CPU to itself (a service pinned beside its callers), work
// found late in the budget still pays: putting the thread to sleep would make every poke ring.
TEST(WaitSpin, OnlyWorkFoundWithinWhatASleepCostsKeepsTheSpinGoing) {
    struct Case {
        const char* what;
        int64_t foundAfterNs;
        bool keepsSpinningWhereCrowded;
    };
    const Case cases[] = {
        {"found at once", 0, true},
        {"found just within what pays", WaitSpin::kPayingSpinNs, true},
        {"found just after", WaitSpin::kPayingSpinNs + 1, false},
        {"found after a pre-emption", 3 * WaitSpin::kPayingSpinNs, false},
        {"found as the budget ran out", WaitSpin::kMaxSpinNs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WaitSpin crowded = crowdedProcessSpin();
        WaitSpin alone;
        for (int i = 0; i < 16; ++i) {
            spinOnce(crowded, true, c.foundAfterNs);
            spinOnce(alone, true, c.foundAfterNs);
        }
        EXPECT_EQ(crowded.budgetNs(), c.keepsSpinningWhereCrowded ? WaitSpin::kMaxSpinNs : 0);
        EXPECT_EQ(alone.budgetNs(), WaitSpin::kMaxSpinNs);
    }
}

// A process says once that its threads outnumber the CPUs; the spins it makes from then on pay
// only within kPayingSpinNs and start there, and the default gives back the full budget.
TEST(WaitSpin, AProcessSetsWhatPaysForTheSpinsItMakesFromThenOn) {
    EXPECT_EQ(WaitSpin().budgetNs(), WaitSpin::kMaxSpinNs);
    qiro::platform::setSpinsPayWithinNs(WaitSpin::kPayingSpinNs);
    WaitSpin crowded;
    qiro::platform::setSpinsPayWithinNs(WaitSpin::kMaxSpinNs);
    EXPECT_EQ(crowded.budgetNs(), WaitSpin::kPayingSpinNs);
    spinOnce(crowded, true, 3 * WaitSpin::kPayingSpinNs);
    EXPECT_EQ(crowded.budgetNs(), WaitSpin::kPayingSpinNs / 2);
    EXPECT_EQ(WaitSpin().budgetNs(), WaitSpin::kMaxSpinNs);
}

// Two peers whose spins both failed each sleep, so each wake-up comes too late for the other's
// spin: probes get them out of it, less and less often while they do not pay,
// whether they find nothing or find work only late.
TEST(WaitSpin, ProbesThinOutWhileTheyDoNotPay) {
    for (int64_t foundAfterNs : {int64_t{-1}, WaitSpin::kPayingSpinNs * 2}) {
        const bool foundWork = foundAfterNs >= 0;
        SCOPED_TRACE(foundWork ? "work found late" : "nothing found");
        WaitSpin spin = crowdedProcessSpin();
        for (int waits = 0; spinOnce(spin, foundWork, foundAfterNs) != 0; ++waits) {
            ASSERT_LT(waits, 64) << "the budget does not run out";
        }
        std::vector<int> gaps;
        int sinceProbe = -1;  // unknown until the first probe
        for (int i = 0; i < 4000 && gaps.size() < 5; ++i) {
            int64_t budget = spinOnce(spin, foundWork, foundAfterNs);
            ASSERT_TRUE(budget == 0 || budget == WaitSpin::kPayingSpinNs) << budget;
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

// A longer full budget that also pays throughout, for spins that must outlast a sleeping peer's
// wake-up, is where such a WaitSpin starts, the most it grows back to, and what its probes spin;
// work found late in it still pays.
TEST(WaitSpin, ALongerFullBudgetIsTheStartTheCeilingAndTheProbe) {
    constexpr int64_t kFullNs = 10 * WaitSpin::kMaxSpinNs;
    WaitSpin spin(kFullNs, kFullNs);
    EXPECT_EQ(spinOnce(spin, false), kFullNs);
    EXPECT_EQ(spinOnce(spin, true), kFullNs / 2);
    EXPECT_EQ(spinOnce(spin, true), kFullNs);
    EXPECT_EQ(spinOnce(spin, true, kFullNs / 2), kFullNs);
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
