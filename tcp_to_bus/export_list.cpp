#include "tcp_to_bus/export_list.h"

#include "gateway/gateway_options.h"

namespace qiro {
namespace {

bool parseSid(const std::string& text, uint32_t& sid) {
    uint64_t value = 0;
    if (!readCount(text.c_str(), UINT32_MAX, value))
        return false;
    sid = uint32_t(value);
    return true;
}

}  // namespace

bool ExportList::add(const std::string& text, std::string& error) {
    const size_t dash = text.find('-');
    Range range{};
    const bool parsed = dash == std::string::npos
                            ? parseSid(text, range.first) && parseSid(text, range.last)
                            : parseSid(text.substr(0, dash), range.first) &&
                                  parseSid(text.substr(dash + 1), range.last);
    if (!parsed) {
        error = "expected SID or FIRST-LAST, numbers from 0 to 4294967295";
        return false;
    }
    if (range.first > range.last) {
        error = "the range ends before it begins";
        return false;
    }
    ranges_.push_back(range);
    return true;
}

bool ExportList::allows(uint32_t sid) const {
    if (ranges_.empty())
        return true;
    for (const Range& range : ranges_)
        if (sid >= range.first && sid <= range.last)
            return true;
    return false;
}

CallStatus ExportedCalls::call(uint32_t sid, uint32_t* type, uint32_t code,
                               BufferPiece* requestPieces, uint32_t requestCount,
                               BufferPiece* replyPieces, uint32_t replyCount, uint32_t timeout) {
    if (!exports_.allows(sid))
        return CallStatus::NoService;
    return bus_.call(sid, type, code, requestPieces, requestCount, replyPieces, replyCount,
                     timeout);
}

}  // namespace qiro
