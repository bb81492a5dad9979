// SPDX-License-Identifier: Apache-2.0
// The stop wake-up on POSIX systems: a pipe, written from the signal handler.
#include <fcntl.h>
#include <unistd.h>

#include "gateway/stop_wake.h"

namespace qiro {
namespace {

int wakePipe[2] = {-1, -1};

}  // namespace

bool openStopWake() {
    return pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

SOCKET stopWakeSocket() {
    return wakePipe[0];
}

void wakeStop() {
    if (wakePipe[1] < 0)
        return;
    const int savedErrno = errno;
    (void)!write(wakePipe[1], "", 1);
    errno = savedErrno;
}

}  // namespace qiro
