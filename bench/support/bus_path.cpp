// SPDX-License-Identifier: Apache-2.0
#include "bench/support/bus_path.h"

#include <cstdlib>

namespace qiro::bench {

namespace {

// Set to "off" it selects the socket path; left unset, the fast path.
constexpr const char* kVariable = "QIRO_FAST_PATH";

}  // namespace

const char* busPathName(BusPath path) {
    return path == BusPath::Socket ? "socket path" : "fast path";
}

void chooseBusPath(BusPath path) {
    if (path == BusPath::Socket) {
        // Overwriting replaces whatever value the process inherited.
        setenv(kVariable, "off", 1);
    } else {
        unsetenv(kVariable);
    }
}

}  // namespace qiro::bench
