// SPDX-License-Identifier: Apache-2.0
#include "gateway/sid_range.h"

#include "gateway/gateway_options.h"

namespace qiro {
namespace {

bool readSid(const std::string& text, uint32_t& sid) {
    uint64_t value = 0;
    // The bound of UINT32_MAX makes the narrowing cast below lossless.
    if (!readCount(text.c_str(), UINT32_MAX, value))
        return false;
    sid = uint32_t(value);
    return true;
}

}  // namespace

bool readSidRange(const std::string& text, SidRange& range, std::string& error) {
    const size_t dash = text.find('-');
    // Without a dash, the same number is read into both ends, so "7" is 7-7; only the first dash
    // splits, so "1-2-3" fails on "2-3".
    const bool read = dash == std::string::npos
                          ? readSid(text, range.first) && readSid(text, range.last)
                          : readSid(text.substr(0, dash), range.first) &&
                                readSid(text.substr(dash + 1), range.last);
    // On failure, `range.first` may already hold a number that was read.
    if (!read) {
        error = "expected SID or FIRST-LAST, numbers from 0 to 4294967295";
        return false;
    }
    // "9-5" reads fine but is refused here; "5-5" passes.
    if (range.first > range.last) {
        error = "the range ends before it begins";
        return false;
    }
    return true;
}

}  // namespace qiro
