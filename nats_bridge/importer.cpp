// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/importer.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gateway/gateway_log.h"
#include "nats_bridge/call_headers.h"
#include "nats_bridge/nats_link.h"

namespace qiro::nats {
namespace {

constexpr int64_t kHeaderAllowance = 1024;

uint64_t processStamp() {
    uint64_t stamp = 0;
    if (getrandom(&stamp, sizeof stamp, 0) != sizeof stamp)
        stamp = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
    return stamp;
}

// Frees a NATS message when it goes out of scope.
struct MessageOwner {
    natsMsg* message = nullptr;
    ~MessageOwner() { natsMsg_Destroy(message); }
};

}  // namespace

std::string newCallToken() {
    static const uint64_t stamp = processStamp();
    static std::atomic<uint64_t> counter{0};
    char token[48];
    std::snprintf(token, sizeof token, "%016" PRIx64 "-%" PRIu64, stamp, ++counter);
    return token;
}

ImportedService::ImportedService(uint32_t sid, natsConnection* connection,
                                 const BridgeSettings& settings, int64_t maxPayload)
    : Service(sid),
      connection_(connection),
      subject_(callSubject(settings.subjectPrefix, sid)),
      timeoutMs_(settings.callTimeoutMs),
      requestCeiling_(maxPayload - kHeaderAllowance),
      type_(settings.importType) {}

CallStatus ImportedService::handleRequest(uint32_t code, uint8_t* data, uint32_t length,
                                          uint8_t* reply, uint32_t* replyLength) {
    if (int64_t(length) > requestCeiling_) {
        logLine(LogPriority::Warning,
                "a call of sid %u with %u bytes is larger than the NATS servers take (%" PRId64
                "): BadRequest",
                sid, length, requestCeiling_);
        return CallStatus::BadRequest;
    }
    CallRequest request;
    request.code = code;
    request.type = type_;
    request.replyRoom = *replyLength;
    request.timeoutMs = uint32_t(timeoutMs_);
    request.token = newCallToken();

    MessageOwner sent, received;
    natsStatus status = natsMsg_Create(&sent.message, subject_.c_str(), nullptr,
                                       reinterpret_cast<const char*>(data), int(length));
    if (status == NATS_OK)
        status = writeRequest(sent.message, request);
    if (status == NATS_OK)
        status =
            natsConnection_RequestMsg(&received.message, connection_, sent.message, timeoutMs_);
    switch (status) {
        case NATS_OK:
            break;
        case NATS_NO_RESPONDERS:
            return CallStatus::NoService;
        case NATS_TIMEOUT:
            return CallStatus::Timeout;
        default:
            logLine(LogPriority::Warning, "a call of sid %u not sent: %s", sid,
                    natsError("NATS", status).c_str());
            return CallStatus::NoService;
    }
    CallReply answer;
    std::string error;
    if (!readReply(received.message, request, answer, error)) {
        logLine(LogPriority::Warning, "a call of sid %u got %s: BusError", sid, error.c_str());
        return CallStatus::BusError;
    }
    if (answer.status == uint32_t(CallStatus::WrongType)) {
        type_ = answer.type;
        return CallStatus::WrongType;
    }
    if (answer.status == uint32_t(CallStatus::Ok)) {
        const int replyBytes = natsMsg_GetDataLength(received.message);
        std::memcpy(reply, natsMsg_GetData(received.message), size_t(replyBytes));
        *replyLength = uint32_t(replyBytes);
    }
    return CallStatus(answer.status);
}

}  // namespace qiro::nats
