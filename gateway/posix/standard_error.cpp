// SPDX-License-Identifier: Apache-2.0
// Standard error on POSIX systems, and whether it is the journal's stream.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "gateway/gateway_log.h"
#include "gateway/standard_error.h"

namespace qiro {

bool standardErrorReady() {
    pollfd entry{STDERR_FILENO, POLLOUT, 0};
    // A zero timeout makes this a test, never a wait; a poll error, or a hang-up without POLLOUT,
    // counts as not ready.
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

void writeStandardError(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        // Writes interrupted by a signal are retried, and partial writes go on from `done`; any
        // other failure, or a write of nothing, ends the loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat status {};
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2 ||
        fstat(STDERR_FILENO, &status) != 0)
        return false;
    // JOURNAL_STREAM holds the device and inode the journal gave; standard error counts only if it
    // is still that same file.
    return status.st_dev == device && status.st_ino == inode;
}

}  // namespace qiro
