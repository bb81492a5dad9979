#include "gateway/gateway_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace qiro {
namespace {

std::atomic<bool> quietLog{false};

bool prefixWanted() {
    static const bool wanted = isatty(STDERR_FILENO) == 0;
    return wanted;
}

}  // namespace

void setLogQuiet(bool quiet) {
    quietLog = quiet;
}

void logLine(LogPriority priority, const char* format, ...) {
    if (quietLog && priority != LogPriority::Error)
        return;
    const int savedErrno = errno;
    char line[1024];
    size_t used = 0;
    if (prefixWanted())
        used = size_t(std::snprintf(line, sizeof line, "<%d>", int(priority)));
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line + used, sizeof line - used - 1, format, arguments);
    va_end(arguments);
    if (written > 0)
        used += std::min(size_t(written), sizeof line - used - 2);
    line[used++] = '\n';
    // One write per line: the journal and a shared terminal see whole lines only.
    (void)!write(STDERR_FILENO, line, used);
    errno = savedErrno;
}

}  // namespace qiro
