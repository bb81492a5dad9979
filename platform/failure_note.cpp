// SPDX-License-Identifier: Apache-2.0
#include "platform/failure_note.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace qiro::platform {

namespace {

// One buffer per thread, so threads never overwrite each other's notes; being zeroed, it reads as
// empty until the first note.
thread_local char note[kFailureNoteSize];

}  // namespace

void noteFailure(const char* format, ...) {
    // vsnprintf may change errno; restoring it lets the caller still report the failure's own
    // error after noting it.
    int savedErrno = errno;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(note, sizeof note, format, arguments);
    va_end(arguments);
    errno = savedErrno;
}

const char* lastFailureNote() {
    return note;
}

void clearFailureNote() {
    note[0] = '\0';
}

}  // namespace qiro::platform
