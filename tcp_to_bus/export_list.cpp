// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/export_list.h"

#include "gateway/sid_range.h"

namespace qiro {

// Stores the range only when readSidRange accepts the text, so a rejected entry leaves the list as
// it was.
bool ExportList::add(const std::string& text, std::string& error) {
    SidRange range;
    if (!readSidRange(text, range, error))
        return false;
    ranges_.push_back(range);
    return true;
}

bool ExportList::allows(uint32_t sid) const {
    // An empty list allows every sid, so a gateway given no exports passes all calls through.
    if (ranges_.empty())
        return true;
    for (const SidRange& range : ranges_)
        if (range.holds(sid))
            return true;
    return false;
}

CallStatus ExportedCalls::call(uint32_t sid, uint32_t* type, uint32_t code,
                               BufferPiece* requestPieces, uint32_t requestCount,
                               BufferPiece* replyPieces, uint32_t replyCount, uint32_t timeout) {
    // The refusal comes before the bus is reached, so the type is returned untouched and the reply
    // looks the same as one for a sid nobody serves.
    if (!exports_.allows(sid))
        return CallStatus::NoService;
    return bus_.call(sid, type, code, requestPieces, requestCount, replyPieces, replyCount,
                     timeout);
}

}  // namespace qiro
