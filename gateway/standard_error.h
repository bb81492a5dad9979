// SPDX-License-Identifier: Apache-2.0
// Standard error as the gateways' log writes it: whole lines, and never a wait on a reader that
// does not read.
#pragma once

#include <string>

namespace qiro {

// True when standard error takes a line of at most 1 KiB now without waiting (a pipe or socket
// with room, a terminal, a file). False when that cannot be told: the line then goes through the
// log's writer thread.
bool standardErrorReady();

// Writes `text` to standard error with as few writes as it takes, so that a journal or a shared
// terminal sees whole lines. Gives up silently when standard error fails.
void writeStandardError(const std::string& text);

}  // namespace qiro
