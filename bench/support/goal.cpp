#include "bench/support/goal.h"

#include <cstdio>

namespace qiro::bench {

std::string verdict(double ratio, const Goal& goal) {
    const bool atMost = goal.direction == Goal::AtMost;
    const bool met = atMost ? ratio <= goal.limit : ratio >= goal.limit;
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f %s", atMost ? "<=" : ">=", goal.limit,
                  met ? "met" : "missed");
    return text;
}

}  // namespace qiro::bench
