// SPDX-License-Identifier: Apache-2.0
// A call status as `qiro` shows it: "4 (ReplyTooLong)", or "(unnamed)" for a service's own value.
#pragma once

#include <string>

#include "bus/message_header.h"

namespace qiro::tool {

inline std::string statusText(CallStatus status) {
    const char* name = callStatusName(status);
    return std::to_string(uint32_t(status)) + " (" + (name != nullptr ? name : "unnamed") + ")";
}

}  // namespace qiro::tool
