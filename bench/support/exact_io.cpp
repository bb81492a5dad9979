// SPDX-License-Identifier: Apache-2.0
#include "bench/support/exact_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qiro::bench {

namespace {

// Repeats `step` (read or write) until `size` bytes moved; EINTR is retried.
template <typename Step, typename Byte>
bool transferExactly(Step step, int fd, Byte* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = step(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

bool readExactly(int fd, void* buffer, size_t size) {
    return transferExactly(read, fd, static_cast<uint8_t*>(buffer), size);
}

bool writeExactly(int fd, const void* buffer, size_t size) {
    return transferExactly(write, fd, static_cast<const uint8_t*>(buffer), size);
}

}  // namespace qiro::bench
