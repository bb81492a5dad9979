// SPDX-License-Identifier: Apache-2.0
#include "bus/last_error.h"

#include <cstdarg>
#include <cstdio>

#include "platform/failure_note.h"

namespace qiro {

namespace {

struct LastError {
    ErrorCode code = ErrorCode::None;
    // Fixed in size and thread_local, so setting a reason allocates nothing and each thread sees
    // only its own.
    char message[1024] = "";
};

thread_local LastError lastError;

}  // namespace

void setLastError(ErrorCode code, const char* format, ...) {
    lastError.code = code;
    va_list arguments;
    va_start(arguments, format);
    // A longer message is cut to 1023 bytes and still ends in a NUL.
    std::vsnprintf(lastError.message, sizeof lastError.message, format, arguments);
    va_end(arguments);
}

void setLastErrorFromTransport(ErrorCode code, const char* what) {
    const char* note = platform::lastFailureNote();
    // An empty note means the transport noted nothing, so the colon and note are left out and the
    // message is `what` alone.
    if (note[0] == '\0') {
        setLastError(code, "%s", what);
    } else {
        setLastError(code, "%s: %s", what, note);
    }
}

ErrorCode lastErrorCode() {
    return lastError.code;
}

const char* lastErrorMessage() {
    return lastError.message;
}

}  // namespace qiro
