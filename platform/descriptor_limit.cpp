// SPDX-License-Identifier: Apache-2.0
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <atomic>

namespace qiro::platform {

void raiseDescriptorLimit() {
    rlimit limit{};
    // Acts only while the soft limit is below the hard one; setrlimit's result is ignored, so a
    // refusal leaves the limit unchanged.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void raiseDescriptorLimitOnFirstOffer() {
    static std::atomic<bool> raised{false};
    // The exchange lets exactly one caller, across threads, do the raise; every later call does
    // nothing, even when that raise was refused.
    if (!raised.exchange(true)) {
        raiseDescriptorLimit();
    }
}

}  // namespace qiro::platform
