// SPDX-License-Identifier: Apache-2.0
// A range of sids as the gateways' options write it: "SID" or "FIRST-LAST".
#pragma once

#include <cstdint>
#include <string>

namespace qiro {

struct SidRange {
    uint32_t first = 0;
    uint32_t last = 0;

    bool holds(uint32_t sid) const { return sid >= first && sid <= last; }
};

// Reads "SID" or "FIRST-LAST" (decimal, 0 to 4294967295, FIRST not above LAST). False, with
// `error` saying why (without the text itself), for anything else.
bool readSidRange(const std::string& text, SidRange& range, std::string& error);

}  // namespace qiro
