// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/call_headers.h"

#include <cstdio>

namespace qiro::nats {
namespace {

// Strict decimal: digits only, at most 4294967295.
bool readNumber(const char* text, uint32_t& value) {
    // Takes digits only: no sign and no spaces, while leading zeros pass, so "007" gives 7. read
    // stays in 64 bits and is checked after each digit, so it cannot wrap. "4294967296" fails on
    // its last digit. `value` changes only on success.
    if (text == nullptr || *text == '\0')
        return false;
    uint64_t read = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        read = read * 10 + uint64_t(*text - '0');
        if (read > UINT32_MAX)
            return false;
    }
    value = uint32_t(read);
    return true;
}

// The header's value into `value`; true when it is absent (value unchanged) or a number. The
// headers of a message with none at all read as absent.
bool readOptional(natsMsg* message, const char* name, uint32_t& value, bool& present) {
    // NATS_OK means present. NATS_NOT_FOUND means absent and returns true. Any other status
    // returns false, with present still false.
    const char* text = nullptr;
    const natsStatus status = natsMsgHeader_Get(message, name, &text);
    present = status == NATS_OK;
    if (!present)
        return status == NATS_NOT_FOUND;
    return readNumber(text, value);
}

// Sixteen bytes hold the ten digits of any uint32_t plus the terminating NUL.
natsStatus setNumber(natsMsg* message, const char* name, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return natsMsgHeader_Set(message, name, text);
}

// A missing header and a failed lookup both give "". An absent token therefore equals an empty
// one, which matters for readReply's token match.
std::string headerText(natsMsg* message, const char* name) {
    const char* text = nullptr;
    return natsMsgHeader_Get(message, name, &text) == NATS_OK && text != nullptr ? text : "";
}

}  // namespace

std::string callSubject(const std::string& prefix, uint32_t sid) {
    return prefix + "." + std::to_string(sid);
}

// The code header is required. Type, room and timeout are optional: when absent they keep the
// values request already holds, so the caller must preset them. The array holds references, so
// readOptional writes straight into request. A failure can leave request partly filled.
bool readRequest(natsMsg* message, CallRequest& request, std::string& error) {
    bool present = false;
    if (!readOptional(message, kCodeHeader, request.code, present) || !present) {
        error = "no request code (" + std::string(kCodeHeader) + ")";
        return false;
    }
    const struct {
        const char* name;
        uint32_t& value;
    } numbers[] = {{kTypeHeader, request.type},
                   {kRoomHeader, request.replyRoom},
                   {kTimeoutHeader, request.timeoutMs}};
    for (const auto& number : numbers)
        if (!readOptional(message, number.name, number.value, present)) {
            error = "malformed " + std::string(number.name);
            return false;
        }
    request.token = headerText(message, kCallHeader);
    return true;
}

// Stops at the first failing header and returns its status. The four numbers are written in a
// fixed order. The call token is written only when it is non-empty, which headerText reads back as
// "".
natsStatus writeRequest(natsMsg* message, const CallRequest& request) {
    natsStatus status = setNumber(message, kCodeHeader, request.code);
    if (status == NATS_OK)
        status = setNumber(message, kTypeHeader, request.type);
    if (status == NATS_OK)
        status = setNumber(message, kRoomHeader, request.replyRoom);
    if (status == NATS_OK)
        status = setNumber(message, kTimeoutHeader, request.timeoutMs);
    if (status == NATS_OK && !request.token.empty())
        status = natsMsgHeader_Set(message, kCallHeader, request.token.c_str());
    return status;
}

// Checks in this order: a numeric status is required; the token must equal the request's; the type
// defaults to request.type but is required when the status is WrongType; data may accompany Ok
// only; and the length may not exceed replyRoom. For example, 120 bytes against a room of 100 are
// refused.
bool readReply(natsMsg* message, const CallRequest& request, CallReply& reply, std::string& error) {
    bool present = false;
    if (!readOptional(message, kStatusHeader, reply.status, present) || !present) {
        error = "a reply without a usable " + std::string(kStatusHeader);
        return false;
    }
    if (headerText(message, kCallHeader) != request.token) {
        error = "a reply to another call";
        return false;
    }
    reply.type = request.type;
    if (!readOptional(message, kTypeHeader, reply.type, present) ||
        (reply.status == uint32_t(CallStatus::WrongType) && !present)) {
        error = "a reply without a usable " + std::string(kTypeHeader);
        return false;
    }
    const int length = natsMsg_GetDataLength(message);
    if (reply.status != uint32_t(CallStatus::Ok) && length != 0) {
        error = "data beside a failed status";
        return false;
    }
    if (uint64_t(length) > request.replyRoom) {
        error = "a reply longer than the caller's room";
        return false;
    }
    return true;
}

// Writes the status, then the type, then the token only when it is non-empty, the same way
// writeRequest treats its token. Returns the first failing status.
natsStatus writeReply(natsMsg* message, const CallReply& reply, const std::string& token) {
    natsStatus status = setNumber(message, kStatusHeader, reply.status);
    if (status == NATS_OK)
        status = setNumber(message, kTypeHeader, reply.type);
    if (status == NATS_OK && !token.empty())
        status = natsMsgHeader_Set(message, kCallHeader, token.c_str());
    return status;
}

}  // namespace qiro::nats
