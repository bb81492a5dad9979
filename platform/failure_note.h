// SPDX-License-Identifier: Apache-2.0
// The reason of the transport's last system failure on this thread, in words: what failed, on
// which path, and the system's error. The transport's own results stay Win32-style codes; the
// bus reads this note to tell its callers why.
#pragma once

namespace qiro::platform {

constexpr unsigned kFailureNoteSize = 512;

// Replaces the calling thread's note with the formatted text, cut to kFailureNoteSize - 1
// bytes. Keeps errno. Allocates nothing.
void noteFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The calling thread's last note; empty when no failure was noted.
const char* lastFailureNote();
// Empties the calling thread's note, so that a failure without a note of its own is not
// explained by an older one.
void clearFailureNote();

}  // namespace qiro::platform
