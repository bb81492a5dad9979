// SPDX-License-Identifier: Apache-2.0
// The median the benchmarks report: of the round trips of one run, and of the runs' figures.
#pragma once

#include <algorithm>
#include <vector>

namespace qiro::bench {

// The middle value (the upper one of an even count); `values` must not be empty.
inline double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace qiro::bench
