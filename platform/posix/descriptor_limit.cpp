// SPDX-License-Identifier: Apache-2.0
#include "platform/descriptor_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

namespace qiro::platform {

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void raiseDescriptorLimitOnFirstOffer() {
    // By process id, so that a forked child, which inherits the flag, offers afresh.
    static std::atomic<pid_t> raisedIn{0};
    pid_t self = getpid();
    if (raisedIn.exchange(self) != self) {
        raiseDescriptorLimit();
    }
}

}  // namespace qiro::platform
