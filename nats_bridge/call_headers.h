// SPDX-License-Identifier: Apache-2.0
// How a bus call crosses NATS: the subject it is sent on and the message headers that carry what
// the bus passes besides the data. Any program with a NATS client can call a bus service, or
// serve bus callers, with these alone.
//
// A request is sent to "<prefix>.<sid>" (the sid in decimal) with a reply subject, its data as
// the payload and the headers
//   Qiro-Code        the request code, decimal (required)
//   Qiro-Type        the caller's type, decimal (default 0)
//   Qiro-Reply-Room  the most reply bytes the caller takes, decimal (default: as many as fit)
//   Qiro-Timeout     how long the caller waits, in milliseconds (default 30000)
//   Qiro-Call        any token, which the reply must carry back unchanged (optional)
// A reply carries the reply data as its payload (status 0 only) and the headers
//   Qiro-Status      the call's status, decimal (required)
//   Qiro-Type        the service's type after status 7 (WrongType); otherwise the request's
//   Qiro-Call        the request's token, when it had one
// Numbers are unsigned 32-bit decimals without sign, blanks or leading "+".
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "bus/message_header.h"

namespace qiro::nats {

inline constexpr const char* kCodeHeader = "Qiro-Code";
inline constexpr const char* kTypeHeader = "Qiro-Type";
inline constexpr const char* kRoomHeader = "Qiro-Reply-Room";
inline constexpr const char* kTimeoutHeader = "Qiro-Timeout";
inline constexpr const char* kCallHeader = "Qiro-Call";
inline constexpr const char* kStatusHeader = "Qiro-Status";

// What the headers may take of a message, at most: a few short headers and a token. A request
// or a reply is carried only when its data fits the server's largest payload less this.
inline constexpr int64_t kHeaderAllowance = 1024;

// A call's time limit when the request names none, as on the bus.
inline constexpr uint32_t kDefaultTimeoutMs = 30000;

// "<prefix>.<sid>".
std::string callSubject(const std::string& prefix, uint32_t sid);

// What a request asks for besides its data.
struct CallRequest {
    uint32_t code = 0;
    uint32_t type = 0;
    uint32_t replyRoom = UINT32_MAX;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    std::string token;
};

// Reads a request's headers. False, with `error` set, when the code is missing or a number is
// malformed: such a request is answered with BadRequest.
bool readRequest(natsMsg* message, CallRequest& request, std::string& error);

// Sets the request headers on `message` (the token only when not empty).
natsStatus writeRequest(natsMsg* message, const CallRequest& request);

// What a reply brings back.
struct CallReply {
    uint32_t status = 0;
    uint32_t type = 0;
};

// Reads a reply to `request`. A reply without a usable status, with another call's token, with
// status 7 but no type, or with more data than the caller's room, or with data beside a status
// other than 0, is not an answer to this call: false, with `error` saying why. The caller then
// gets BusError.
bool readReply(natsMsg* message, const CallRequest& request, CallReply& reply, std::string& error);

// Sets the reply headers on `message`.
natsStatus writeReply(natsMsg* message, const CallReply& reply, const std::string& token);

}  // namespace qiro::nats
