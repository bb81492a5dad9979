// SPDX-License-Identifier: Apache-2.0
// Text from a database made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace phabdb {

// `text` with every byte that a terminal would act on instead of showing written as an escape:
// control characters (C0, DEL, and C1 in UTF-8) and bytes that are not part of valid UTF-8 as
// \xHH, line feed and tab as \n and \t, and the backslash itself as \\. Printable ASCII and
// valid UTF-8 characters stand for themselves.
std::string terminalText(std::string_view text);

}  // namespace phabdb
