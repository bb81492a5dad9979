// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/exporter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "gateway/gateway_log.h"
#include "nats_bridge/call_headers.h"
#include "nats_bridge/nats_link.h"

namespace qiro::nats {
namespace {

// The bus call's own time limit: a little less than the caller waits, so that its status
// reaches the caller before the caller gives up.
uint32_t busTimeout(uint32_t callerMs) {
    // A zero from the caller is taken as no limit given, so the bus call gets the default of 30000
    // ms.
    if (callerMs == 0)
        return kDefaultTimeoutMs;
    // The margin is a tenth of the caller's wait, capped at 200 ms. For example, 30000 gives
    // 29800, 1000 gives 900, and anything under 10 ms has a margin of 0, so 5 stays 5.
    const uint32_t margin = std::min<uint32_t>(callerMs / 10, 200);
    return std::max<uint32_t>(callerMs - margin, 1);
}

}  // namespace

// The ceiling is the largest payload less the header allowance, clamped into 32 bits. For example,
// 1048576 gives 1047552, while a payload limit under 1024 gives 0, so then no reply data can come
// back at all.
Exporter::Exporter(natsConnection* connection, const BridgeSettings& settings, int64_t maxPayload)
    : connection_(connection),
      settings_(settings),
      replyCeiling_(uint32_t(std::clamp<int64_t>(maxPayload - kHeaderAllowance, 0, UINT32_MAX))) {}

// The subscriptions go first, then the workers are told to stop and are joined. Joinable is
// checked because drain() may already have joined or detached them.
Exporter::~Exporter() {
    for (const auto& subscription : subscriptions_)
        natsSubscription_Destroy(subscription->handle);
    {
        // stopping_ is set under the mutex, so a worker waiting in nextRequest sees it when its
        // wait predicate is rechecked.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Each worker waits on its own slot's condition, so every slot has to be woken separately.
    for (const auto& slot : slots_)
        slot->handed.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
    // Whatever is still queued and was never taken by a worker is freed here.
    for (const Request& request : queue_)
        natsMsg_Destroy(request.message);
}

// Workers are started one at a time, and each must report its attach result before the next
// starts. On failure, what was already started is left for the destructor.
bool Exporter::start(std::string& error) {
    for (uint32_t i = 0; i < settings_.workers; ++i) {
        std::promise<bool> started;
        std::future<bool> attached = started.get_future();
        slots_.push_back(std::make_unique<Slot>());
        // The worker gets the address of a promise local to this loop. get() below blocks until
        // the worker has set it, and the worker never touches it after that.
        workers_.emplace_back(&Exporter::work, this, std::ref(*slots_.back()), &started);
        if (!attached.get()) {
            error = "a worker cannot attach to the local bus: " + attachFailure_;
            return false;
        }
    }
    // Every bridge exporting a sid joins the same queue group, named by the prefix, so the server
    // gives each request to just one of them.
    const std::string& group = settings_.subjectPrefix;
    for (const SidRange& range : settings_.exports)
        for (uint64_t sid = range.first; sid <= range.last; ++sid) {
            // The Subscription is allocated on its own so that its address, passed as the
            // callback's closure, stays fixed while subscriptions_ grows.
            auto subscription = std::make_unique<Subscription>(Subscription{this, uint32_t(sid)});
            const std::string subject = callSubject(settings_.subjectPrefix, uint32_t(sid));
            const natsStatus status =
                natsConnection_QueueSubscribe(&subscription->handle, connection_, subject.c_str(),
                                              group.c_str(), onMessage, subscription.get());
            if (status != NATS_OK) {
                error = natsError(("cannot subscribe to " + subject).c_str(), status);
                return false;
            }
            // The bounded queue is the limit; the client library's own pending limits would
            // drop requests silently.
            natsSubscription_SetPendingLimits(subscription->handle, -1, -1);
            subscriptions_.push_back(std::move(subscription));
        }
    // Subscriptions are in place at the server once this returns, so callers reach them.
    const natsStatus status = natsConnection_FlushTimeout(connection_, 5000);
    if (status != NATS_OK) {
        error = natsError("the NATS server did not confirm the subscriptions", status);
        return false;
    }
    return true;
}

// The closure is the Subscription this message arrived on, which carries both the exporter and the
// sid.
void Exporter::onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    const auto* subscription = static_cast<const Subscription*>(closure);
    subscription->exporter->take(message, subscription->sid);
}

void Exporter::take(natsMsg* message, uint32_t sid) {
    // Without a reply subject there is nowhere to send a status, so the message is dropped.
    if (natsMsg_GetReply(message) == nullptr) {
        logLine(LogPriority::Warning, "a message to sid %u without a reply subject, dropped", sid);
        natsMsg_Destroy(message);
        return;
    }
    // The hand-off is decided under the lock: an idle worker takes it first, then the queue while
    // below queueLength, and otherwise it falls through to be refused.
    Slot* idle = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The most recently idled worker is taken. busy_ is counted here, because the woken worker
        // does not count it again.
        if (!idle_.empty()) {
            idle = idle_.back();
            idle_.pop_back();
            idle->request = {message, sid};
            ++busy_;
        } else if (queue_.size() < settings_.queueLength) {
            queue_.push_back({message, sid});
            return;
        }
    }
    // The notify comes after the lock is released, so the woken worker can take the mutex at once.
    if (idle != nullptr) {
        idle->handed.notify_one();
        return;
    }
    // readRequest's result is ignored here. Its fields serve only to echo the type and token, and
    // a malformed request still gets Timeout with whatever was read.
    CallRequest request;
    std::string error;
    readRequest(message, request, error);
    logLine(LogPriority::Warning, "a call of sid %u finds %u waiting already: Timeout", sid,
            settings_.queueLength);
    answer(message, uint32_t(CallStatus::Timeout), request.type, request.token, nullptr, 0);
    natsMsg_Destroy(message);
}

void Exporter::work(Slot& slot, std::promise<bool>* started) {
    // An instance that exists but has a ddeInstance of 0 is treated as a failed attach.
    std::unique_ptr<BusInstance> instance(createInstance());
    if (instance != nullptr && instance->ddeInstance == 0)
        instance.reset();
    // attachFailure_ is written before set_value, so start() reads it only after get() returns.
    if (instance == nullptr)
        attachFailure_ = lastErrorMessage();
    started->set_value(instance != nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    Request request{nullptr, 0};
    // A worker that failed to attach skips the loop and only marks itself ended.
    while (instance != nullptr && nextRequest(slot, lock, request)) {
        // The lock is released during the call so take() and the other workers are not held up by
        // it.
        lock.unlock();
        serve(request, *instance);
        natsMsg_Destroy(request.message);
        lock.lock();
        // busy_ drops and changed_ is signalled under the lock, so drain() sees each finished
        // call.
        --busy_;
        changed_.notify_all();
    }
    // ended is set while the lock is still held, because drain() reads it under the same mutex.
    slot.ended = true;
    changed_.notify_all();
}

bool Exporter::nextRequest(Slot& slot, std::unique_lock<std::mutex>& lock, Request& request) {
    // The queue is checked before stopping_, so workers empty it before they go idle, even while
    // stopping.
    if (!queue_.empty()) {
        request = queue_.front();
        queue_.pop_front();
        ++busy_;
        return true;
    }
    if (stopping_)
        return false;
    idle_.push_back(&slot);
    slot.handed.wait(lock, [&] { return slot.request.message != nullptr || stopping_; });
    // If a hand-off and stopping_ arrive together, the hand-off wins and is served. Only without
    // one does the worker leave idle_, so take() can no longer pick it.
    if (slot.request.message == nullptr) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
        return false;
    }
    // take() counted it as busy when it handed it over.
    request = slot.request;
    // Clearing the slot makes the next wait's predicate false again until a new hand-off arrives.
    slot.request.message = nullptr;
    return true;
}

void Exporter::serve(const Request& taken, BusInstance& instance) {
    natsMsg* message = taken.message;
    CallRequest request;
    std::string error;
    if (!readRequest(message, request, error)) {
        logLine(LogPriority::Warning, "a call of sid %u refused: %s", taken.sid, error.c_str());
        answer(message, uint32_t(CallStatus::BadRequest), request.type, request.token, nullptr, 0);
        return;
    }
    // For example, with the default room and a ceiling of 1047552, a 100-byte request gets a
    // buffer of 1047552. With a room of 64 and a 500-byte request, the buffer is 500 and the reply
    // piece is 64.
    const uint32_t length = uint32_t(natsMsg_GetDataLength(message));
    const uint32_t room = std::min(request.replyRoom, replyCeiling_);
    // The request and the reply share one buffer, as the bus lets them.
    const uint32_t size = std::max(length, room);
    // At least 1 byte is asked for, so that malloc(0) returning null is not mistaken for running
    // out of memory.
    auto* buffer = static_cast<uint8_t*>(std::malloc(std::max<uint32_t>(size, 1)));
    if (buffer == nullptr) {
        logLine(LogPriority::Error, "no memory for a call of sid %u (%u bytes)", taken.sid, size);
        answer(message, uint32_t(CallStatus::BusError), request.type, request.token, nullptr, 0);
        return;
    }
    std::memcpy(buffer, natsMsg_GetData(message), length);
    BufferPiece requestPiece{buffer, length};
    BufferPiece replyPiece{buffer, room};
    // The type is passed in and out: whatever the bus leaves in it is what the reply carries.
    uint32_t type = request.type;
    const CallStatus status = instance.call(taken.sid, &type, request.code, &requestPiece, 1,
                                            &replyPiece, 1, busTimeout(request.timeoutMs));
    // The warning is given only when the NATS ceiling, not the caller's own room, was what capped
    // the reply.
    if (status == CallStatus::ReplyTooLong && request.replyRoom > replyCeiling_)
        logLine(LogPriority::Warning,
                "a reply of sid %u does not fit the largest NATS payload (%u bytes): "
                "ReplyTooLong",
                taken.sid, replyCeiling_);
    // Data goes back only with Ok, and then its length is what the call left in replyPiece.
    answer(message, uint32_t(status), type, request.token, buffer,
           status == CallStatus::Ok ? replyPiece.length : 0);
    std::free(buffer);
}

void Exporter::answer(natsMsg* request, uint32_t status, uint32_t type, const std::string& token,
                      const uint8_t* data, uint32_t length) {
    natsMsg* reply = nullptr;
    // Each step runs only if the previous one succeeded. A failure is only logged, since there is
    // no other way to reach the caller.
    natsStatus sent = natsMsg_Create(&reply, natsMsg_GetReply(request), nullptr,
                                     reinterpret_cast<const char*>(data), int(length));
    if (sent == NATS_OK)
        sent = writeReply(reply, {status, type}, token);
    if (sent == NATS_OK)
        sent = natsConnection_PublishMsg(connection_, reply);
    if (sent != NATS_OK)
        logLine(LogPriority::Warning, "%s", natsError("a reply could not be sent", sent).c_str());
    natsMsg_Destroy(reply);
}

// Draining makes the server stop sending, while messages already sent are still delivered to
// take().
size_t Exporter::drain(int waitMs) {
    for (const auto& subscription : subscriptions_)
        natsSubscription_Drain(subscription->handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (const auto& subscription : subscriptions_)
        natsSubscription_WaitForDrainCompletion(
            subscription->handle,
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count()));
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends when everything taken is answered or the deadline passes. The count is taken
    // before stopping_ is set.
    changed_.wait_until(lock, deadline, [this] { return queue_.empty() && busy_ == 0; });
    const size_t unanswered = queue_.size() + busy_;
    // After this, idle workers end, but a worker still finds queued requests first and serves them
    // as busy.
    stopping_ = true;
    for (const auto& slot : slots_)
        slot->handed.notify_all();
    // The idle workers end at once; the busy ones are let go.
    const auto endedCount = [this] {
        return size_t(std::count_if(slots_.begin(), slots_.end(),
                                    [](const auto& slot) { return slot->ended; }));
    };
    // This waits until every worker has either ended or is in a call. For example, with 4 workers
    // and 1 still calling, it is 3 + 1 == 4: three are joined and one is detached.
    changed_.wait(lock, [&] { return endedCount() + busy_ == workers_.size(); });
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (slots_[i]->ended)
            workers_[i].join();
        else
            workers_[i].detach();
    }
    return unanswered;
}

}  // namespace qiro::nats
