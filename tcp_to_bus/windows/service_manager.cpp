// SPDX-License-Identifier: Apache-2.0
// Windows has no socket activation and no readiness reports of this kind: the gateway opens its
// own listeners and reports nothing.
#include "tcp_to_bus/service_manager.h"

namespace qiro {

bool takeActivatedListeners(std::vector<Listener>&, std::string&) {
    return true;
}

void notifyReady(const std::vector<Listener>&) {}

void notifyStopping() {}

}  // namespace qiro
