// SPDX-License-Identifier: Apache-2.0
// The number of descriptors a process may hold. Each caller of a service holds four of them in
// the serving process (its socket, the channel's two bells and the bell kept for writing), so
// the default soft limit of 1,024 would end a service at about 250 callers, long before the
// connections a serving instance grants; serving raises the soft limit to the hard one.
#pragma once

namespace qiro::platform {

// Raises the process's soft limit of open descriptors to its hard limit; nothing when it is
// there already or the system refuses.
void raiseDescriptorLimit();

// raiseDescriptorLimit, the first time the process offers a name only: a limit that the program
// lowers later on purpose stays as it set it.
void raiseDescriptorLimitOnFirstOffer();

}  // namespace qiro::platform
