// SPDX-License-Identifier: Apache-2.0
// A ratio aimed at, printed beside the ratio measured.
#pragma once

#include <string>

namespace qiro::bench {

struct Goal {
    enum Direction { AtMost, AtLeast };
    Direction direction;
    double limit;
};

// "<=0.8 met", ">=2.0 missed": the goal and whether `ratio` reaches it, judged on the ratio as
// printed (two decimals), so that a printed 1.00 meets "<=1.0".
std::string verdict(double ratio, const Goal& goal);

}  // namespace qiro::bench
