// SPDX-License-Identifier: Apache-2.0
#include "bench/support/goal.h"

#include <cmath>
#include <cstdio>

namespace qiro::bench {

std::string verdict(double ratio, const Goal& goal) {
    const bool atMost = goal.direction == Goal::AtMost;
    // Judged as printed: a ratio of 1.004 becomes 1.00 and meets "<=1.0", while 1.006 becomes 1.01
    // and misses.
    const double printed = std::round(ratio * 100) / 100;
    const bool met = atMost ? printed <= goal.limit : printed >= goal.limit;
    char text[32];
    // %g drops trailing zeros, so a limit of 2.0 prints as ">=2".
    std::snprintf(text, sizeof text, "%s%g %s", atMost ? "<=" : ">=", goal.limit,
                  met ? "met" : "missed");
    return text;
}

}  // namespace qiro::bench
