// SPDX-License-Identifier: Apache-2.0
// Standard error on Windows. Whether a pipe has room cannot be asked without writing, so every
// line goes through the log's writer thread; there is no journal.
#include <windows.h>

#include <algorithm>

#include "gateway/gateway_log.h"
#include "gateway/standard_error.h"

namespace qiro {

bool standardErrorReady() {
    return false;
}

void writeStandardError(const std::string& text) {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return;
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        const DWORD chunk = DWORD(std::min<size_t>(text.size() - done, 1 << 20));
        if (!WriteFile(stream, text.data() + done, chunk, &written, nullptr) || written == 0)
            return;
        done += written;
    }
}

bool stderrIsJournal() {
    return false;
}

}  // namespace qiro
