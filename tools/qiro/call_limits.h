// SPDX-License-Identifier: Apache-2.0
// What one bus call can carry, as `qiro` checks it before it reads or allocates anything.
#pragma once

#include <cstdint>

#include "bus/message_header.h"

namespace qiro::tool {

// The bus's largest data item: the header, then the request or the room for the reply,
// whichever is longer.
constexpr uint32_t kLargestItem = 256u * 1024 * 1024;
// The most request bytes, and the most room for a reply, that one call carries.
constexpr uint32_t kLargestData = kLargestItem - kHeaderSize;

}  // namespace qiro::tool
