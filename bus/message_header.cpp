// SPDX-License-Identifier: Apache-2.0
#include "bus/message_header.h"

namespace qiro {

const char* callStatusName(CallStatus status) {
    switch (status) {
        case CallStatus::Ok:
            return "Ok";
        case CallStatus::NoService:
            return "NoService";
        case CallStatus::UnknownCode:
            return "UnknownCode";
        case CallStatus::BadRequest:
            return "BadRequest";
        case CallStatus::ReplyTooLong:
            return "ReplyTooLong";
        case CallStatus::BusError:
            return "BusError";
        case CallStatus::Timeout:
            return "Timeout";
        case CallStatus::WrongType:
            return "WrongType";
    }
    // This is reached for any value outside the eight named statuses, such as a service's own
    // status passed through static_cast, so a caller must handle null.
    return nullptr;
}

}  // namespace qiro
