// SPDX-License-Identifier: Apache-2.0
// The reason of the bus's last failure on the calling thread: a code and a message in words
// that names the path and the system's error. Every refusal and every BusError of the bus sets
// it; success leaves it alone, as with errno.
#pragma once

namespace qiro {

// The codes are those of the C interface's QIRO_ERROR_* (qiro/qiro.h).
enum class ErrorCode : int {
    None = 0,
    NoMemory = 1,
    RuntimeDir = 2,
    Register = 3,
    NotConnected = 4,
    InvalidArgument = 5,
    Transport = 6,
    TooLarge = 7,
};

// Replaces the thread's reason with `code` and the formatted message (cut to 1023 bytes).
// Allocates nothing.
void setLastError(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, with the transport's note of its own last failure (what, which path, the system's
// error) appended after `what`, or `what` alone when the transport noted nothing.
void setLastErrorFromTransport(ErrorCode code, const char* what);

ErrorCode lastErrorCode();
// Never null; empty while nothing failed on this thread.
const char* lastErrorMessage();

}  // namespace qiro
