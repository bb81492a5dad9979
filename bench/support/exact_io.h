// SPDX-License-Identifier: Apache-2.0
// Whole transfers on a descriptor: short reads and writes are continued, EINTR is retried.
#pragma once

#include <cstddef>

namespace qiro::bench {

// Reads or writes exactly `size` bytes; false when the peer closed or an error came.
bool readExactly(int fd, void* buffer, size_t size);
bool writeExactly(int fd, const void* buffer, size_t size);

}  // namespace qiro::bench
