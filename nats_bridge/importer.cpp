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
#include "platform/win32_messages.h"

namespace qiro::nats {
namespace {

uint64_t processStamp() {
    uint64_t stamp = 0;
    if (getrandom(&stamp, sizeof stamp, 0) != sizeof stamp)
        stamp = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
    return stamp;
}

// Frees a NATS message when it goes out of scope.
struct MessageOwner {
    natsMsg* message = nullptr;
    // The message is freed on every return path of handleRequest, whether or not it was ever sent
    // or received.
    ~MessageOwner() { natsMsg_Destroy(message); }
};

}  // namespace

std::string newCallToken() {
    static const uint64_t stamp = processStamp();
    // The counter is atomic because several bus threads make tokens. The first call gives "<16 hex
    // digits>-1".
    static std::atomic<uint64_t> counter{0};
    // The longest token is 16 + 1 + 20 digits plus the terminator, which is 38, so 48 bytes is
    // enough.
    char token[48];
    std::snprintf(token, sizeof token, "%016" PRIx64 "-%" PRIu64, stamp, ++counter);
    return token;
}

ImportedService::ImportedService(uint32_t sid, ImportContext& context)
    : Service(sid),
      context_(context),
      subject_(callSubject(context.settings.subjectPrefix, sid)),
      type_(context.settings.importType) {}

CallStatus ImportedService::handleRequest(uint32_t code, uint8_t* data, uint32_t length,
                                          uint8_t* reply, uint32_t* replyLength) {
    // The length is widened to 64 bits before it is compared with the signed ceiling.
    if (int64_t(length) > context_.requestCeiling) {
        logLine(LogPriority::Warning,
                "a call of sid %u with %u bytes is larger than the NATS servers take (%" PRId64
                "): BadRequest",
                sid, length, context_.requestCeiling);
        return CallStatus::BadRequest;
    }
    CallRequest request;
    request.code = code;
    request.type = type_;
    // On entry, *replyLength is the caller's room, which readReply later holds the reply to.
    request.replyRoom = *replyLength;
    request.timeoutMs = uint32_t(context_.settings.callTimeoutMs);
    request.token = newCallToken();

    ReplyInbox& inbox = context_.inbox;
    std::string replySubject;
    // The call is opened before anything is sent, since its reply subject comes from open. Its
    // deadline matches the time limit sent along with it.
    const uint64_t call = inbox.open(
        ReplyInbox::Clock::now() + std::chrono::milliseconds(context_.settings.callTimeoutMs),
        context_.busThread, context_.doneUnclosed, replySubject);
    MessageOwner sent, received;
    natsStatus status = natsMsg_Create(&sent.message, subject_.c_str(), replySubject.c_str(),
                                       reinterpret_cast<const char*>(data), int(length));
    if (status == NATS_OK)
        status = writeRequest(sent.message, request);
    if (status == NATS_OK)
        status = natsConnection_PublishMsg(context_.connection, sent.message);
    if (status == NATS_OK)
        waitForReply(call);
    // The call is closed on every path, sent or not, and gives the reply or null when none arrived
    // in time.
    received.message = inbox.close(call);
    if (status != NATS_OK) {
        logLine(LogPriority::Warning, "a call of sid %u not sent: %s", sid,
                natsError("NATS", status).c_str());
        return CallStatus::NoService;
    }
    if (received.message == nullptr)
        return CallStatus::Timeout;
    // A no-responders status means no bridge is subscribed to the subject.
    if (natsMsg_IsNoResponders(received.message))
        return CallStatus::NoService;

    CallReply answer;
    std::string error;
    if (!readReply(received.message, request, answer, error)) {
        logLine(LogPriority::Warning, "a call of sid %u got %s: BusError", sid, error.c_str());
        return CallStatus::BusError;
    }
    if (answer.status == uint32_t(CallStatus::WrongType)) {
        // The service's type is remembered so that getType() reports it and a caller retrying with
        // it passes the local check.
        type_ = answer.type;
        return CallStatus::WrongType;
    }
    if (answer.status == uint32_t(CallStatus::Ok)) {
        const int replyBytes = natsMsg_GetDataLength(received.message);
        // readReply has already refused data larger than replyRoom, which is the caller's original
        // *replyLength.
        std::memcpy(reply, natsMsg_GetData(received.message), size_t(replyBytes));
        *replyLength = uint32_t(replyBytes);
    }
    return CallStatus(answer.status);
}

void ImportedService::waitForReply(uint64_t call) {
    ReplyInbox& inbox = context_.inbox;
    std::vector<uint64_t>& nested = context_.nested;
    // Pushing first makes this call count toward the bound. For example, with a share of 2, an
    // outer call dispatches a second, and that one then waits without dispatching.
    nested.push_back(call);
    // Further calls are taken while the bound leaves room, no quit came, and no call beneath
    // this one is done already: that one's caller waits until this frame returns, so taking
    // more work here would keep it waiting without end. The calls open are those nested here,
    // and this frame's own is not done while the loop below runs, so any call done and not yet
    // closed is one beneath.
    const auto mayDispatch = [&] {
        return nested.size() < context_.maxForwarded && !context_.quitSeen &&
               context_.doneUnclosed.load(std::memory_order_acquire) == 0;
    };
    MSG message;
    while (!inbox.done(call)) {
        if (!mayDispatch()) {
            // Once dispatching is not allowed, the only thing left is to block on this call alone.
            inbox.wait(call);
            break;
        }
        // GetMessageA gives 0 on WM_QUIT. quitSeen then stops further dispatching on this thread,
        // including in the outer frames.
        if (GetMessageA(&message, nullptr, 0, 0) == 0)
            context_.quitSeen = true;
        else
            DispatchMessageA(&message);
    }
    nested.pop_back();
    // Only the outermost frame posts the quit again, so it reaches the thread's own message loop.
    if (nested.empty() && context_.quitSeen) {
        context_.quitSeen = false;
        PostQuitMessage(0);
    }
}

}  // namespace qiro::nats
