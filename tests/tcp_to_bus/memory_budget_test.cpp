// SPDX-License-Identifier: Apache-2.0
// The memory budget that all connections share: what it gives, what it refuses, and a taker
// that waits for a holder to give back.
#include "tcp_to_bus/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace qiro {
namespace {

TEST(MemoryBudget, GivesUpToItsTotalAndRefusesBeyond) {
    MemoryBudget budget(1000);
    EXPECT_TRUE(budget.take(600, 0));
    EXPECT_FALSE(budget.take(500, 10)) << "only 400 are left";
    EXPECT_TRUE(budget.take(400, 0));
    EXPECT_EQ(budget.inUse(), 1000u);
    budget.give(1000);
    EXPECT_FALSE(budget.take(1001, 0)) << "more than the whole budget never fits";
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudget, ATakerWaitsUntilAHolderGivesBack) {
    MemoryBudget budget(1000);
    ASSERT_TRUE(budget.take(800, 0));
    std::thread taker([&] { EXPECT_TRUE(budget.take(500, 60000)); });
    budget.give(800);
    taker.join();
    EXPECT_EQ(budget.inUse(), 500u);
}

TEST(MemoryBudget, NoTotalMeansNoBound) {
    MemoryBudget budget(0);
    EXPECT_TRUE(budget.take(uint64_t(1) << 40, 0));
}

}  // namespace
}  // namespace qiro
