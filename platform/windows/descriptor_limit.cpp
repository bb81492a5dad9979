// SPDX-License-Identifier: Apache-2.0
// Windows has no per-process soft limit on handles to raise: a process may hold as many as its
// memory allows, so a service's callers are not bounded here as they are by RLIMIT_NOFILE.
#include "platform/descriptor_limit.h"

namespace qiro::platform {

void raiseDescriptorLimit() {}

void raiseDescriptorLimitOnFirstOffer() {}

}  // namespace qiro::platform
