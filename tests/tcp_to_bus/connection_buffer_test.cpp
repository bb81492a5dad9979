// SPDX-License-Identifier: Apache-2.0
// The buffer policy of a connection: sticky growth and shrinking, the buffer limit after an
// exchange, and the ceiling that turns a giant request into a failed allocation.
#include "tcp_to_bus/connection_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qiro {
namespace {

// Each step is one request on the same buffer. The size it gets is the larger of requestLength and
// capacity, as the rows show: {0, 2002} gives 2002 and {1500, 100} gives 1500.
struct Step {
    uint32_t requestLength;
    uint32_t capacity;
    // Size while the request is served, and after the limit has acted.
    uint32_t sizeDuring;
    uint32_t sizeAfter;
};

struct PolicyCase {
    const char* name;
    uint32_t limit;
    std::vector<Step> steps;
};

void PrintTo(const PolicyCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class BufferPolicy : public ::testing::TestWithParam<PolicyCase> {};

// The steps share one buffer, so each row checks whether the block left by the previous row is
// reused or replaced. data() must be null exactly when size() is zero, both while the request is
// served and after the limit.
TEST_P(BufferPolicy, SizesFollowTheNeedAndTheLimit) {
    ConnectionBuffer buffer;
    for (const Step& step : GetParam().steps) {
        buffer.prepareFor(step.requestLength, step.capacity);
        EXPECT_EQ(buffer.size(), step.sizeDuring)
            << "need " << step.requestLength << "/" << step.capacity;
        EXPECT_EQ(buffer.data() != nullptr, step.sizeDuring != 0);
        buffer.trimToLimit(GetParam().limit);
        EXPECT_EQ(buffer.size(), step.sizeAfter)
            << "need " << step.requestLength << "/" << step.capacity;
        EXPECT_EQ(buffer.data() != nullptr, step.sizeAfter != 0);
    }
}

// The rows pin a rule of twice plus one. A 9-byte block stays for a need of 4 (9 = 2·4+1), but a
// 10-byte block is replaced. With limit 1000, a 2001-byte block stays and a 2002-byte block is cut
// to 1000. Limits 0 and uint32_t(-1) never cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferPolicy,
    ::testing::Values(
        PolicyCase{"LimitCutsBackOnlyBeyondTwiceIt",
                   1000,
                   {{1500, 0, 1500, 1500}, {0, 2002, 2002, 1000}, {1500, 100, 1500, 1500}}},
        PolicyCase{"TwiceTheLimitPlusOneStays", 1000, {{2001, 0, 2001, 2001}}},
        PolicyCase{"NegativeLimitNeverCuts", uint32_t(-1), {{5000, 9000, 9000, 9000}}},
        PolicyCase{"NoLimitNeverCuts", 0, {{0, 100000, 100000, 100000}}},
        PolicyCase{"EmptyRequestOnFreshConnectionHasNoBlock", 1000, {{0, 0, 0, 0}}},
        PolicyCase{"NineBytesStayForFour", 0, {{9, 0, 9, 9}, {4, 0, 9, 9}}},
        PolicyCase{"TenBytesAreReplacedForFour", 0, {{10, 0, 10, 10}, {0, 4, 4, 4}}},
        PolicyCase{"LargerNeedGrows", 0, {{10, 0, 10, 10}, {10, 11, 11, 11}}},
        PolicyCase{"NeedZeroAfterABlockFreesIt", 0, {{64, 64, 64, 64}, {0, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A capacity past kMaxBufferSize is not allocated. With no body, the request gets no block at all.
TEST(BufferCeiling, CapacityBeyondItIsServedWithNoRoomWhenThereIsNoBody) {
    ConnectionBuffer buffer;
    buffer.prepareFor(0, 0xFFFFFFFFu);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
}

// One byte over the ceiling leaves size 0, which is the failed allocation the policy reports.
TEST(BufferCeiling, BodyBeyondItCannotBeServed) {
    ConnectionBuffer buffer;
    buffer.prepareFor(kMaxBufferSize + 1, 0);
    EXPECT_EQ(buffer.size(), 0u);
}

// The giant capacity gives way to the body length, 100, so the request can still be served.
TEST(BufferCeiling, BodyWithGiantCapacityFallsBackToTheBodyLength) {
    ConnectionBuffer buffer;
    buffer.prepareFor(100, 0xFFFFFFFFu);
    EXPECT_EQ(buffer.size(), 100u);
    ASSERT_NE(buffer.data(), nullptr);
}

TEST(BufferCeiling, TheCeilingItselfCanBeHad) {
    ConnectionBuffer buffer;
    buffer.prepareFor(kMaxBufferSize, 0);
    EXPECT_EQ(buffer.size(), kMaxBufferSize);
}

}  // namespace
}  // namespace qiro
