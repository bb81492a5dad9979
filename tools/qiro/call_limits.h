// SPDX-License-Identifier: Apache-2.0
// What one bus call can carry, as `qiro` checks it before it reads or allocates anything.
#pragma once

#include <cstdint>

#include "qiro/qiro.h"

namespace qiro::tool {

// The most request bytes, and the most room for a reply, that one call carries: the bus's
// largest data item (256 MiB) less the 24-byte header.
constexpr uint32_t kLargestData = QIRO_MAX_DATA;

}  // namespace qiro::tool
