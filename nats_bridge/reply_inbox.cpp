// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/reply_inbox.h"

#include <cstdlib>

#include "nats_bridge/nats_link.h"
#include "platform/win32_messages.h"

namespace qiro::nats {

// Keeps only the connection; nothing is subscribed and no timer thread runs until start()
// succeeds.
ReplyInbox::ReplyInbox(natsConnection* connection) : connection_(connection) {}

// Unsubscribes first so that no further reply is handed to take(), then sets stopping_ and wakes
// the timer so expire() leaves its loop. Finally it destroys the reply held by every call that was
// never closed.
ReplyInbox::~ReplyInbox() {
    if (subscription_ != nullptr) {
        natsSubscription_Unsubscribe(subscription_);
        natsSubscription_Destroy(subscription_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    timerCall_.notify_all();
    if (timer_.joinable())
        timer_.join();
    for (auto& [call, pending] : pending_)
        natsMsg_Destroy(pending.reply);
}

bool ReplyInbox::start(std::string& error) {
    natsInbox* inbox = nullptr;
    natsStatus status = natsInbox_Create(&inbox);
    if (status == NATS_OK) {
        // Each call's reply subject is this prefix plus its number, e.g. "<inbox>.7". The one
        // subscription to prefix + "*" therefore matches every call, because a wildcard token
        // covers exactly one subject token.
        prefix_ = std::string(inbox) + ".";
        natsInbox_Destroy(inbox);
        status = natsConnection_Subscribe(&subscription_, connection_, (prefix_ + "*").c_str(),
                                          onReply, this);
    }
    // Negative limits lift the subscription's pending limits, so a burst of replies is queued
    // rather than dropped as a slow consumer.
    if (status == NATS_OK)
        natsSubscription_SetPendingLimits(subscription_, -1, -1);
    if (status != NATS_OK) {
        error = natsError("cannot subscribe to the replies", status);
        return false;
    }
    // The timer thread starts only once the subscription exists, and runs expire() until the
    // destructor sets stopping_.
    timer_ = std::thread(&ReplyInbox::expire, this);
    return true;
}

// The entry is created under the lock before the reply subject is handed out, so a reply that
// arrives right after the request is sent already finds it. Call numbers start at 1.
uint64_t ReplyInbox::open(Clock::time_point deadline, DWORD busThread,
                          std::atomic<size_t>& doneUnclosed, std::string& replySubject) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t call = ++nextCall_;
    Pending& pending = pending_[call];
    pending.deadline = deadline;
    pending.busThread = busThread;
    pending.doneUnclosed = &doneUnclosed;
    replySubject = prefix_ + std::to_string(call);
    // The timer is woken only when this deadline beats the one it sleeps until. For example, if it
    // sleeps until now+500 ms, a call due at now+100 ms wakes it to rescan; a call due later is
    // seen when it next wakes.
    if (deadline < timerWakesAt_)
        timerCall_.notify_all();
    return call;
}

// at() throws for a number that was never opened or is already closed.
bool ReplyInbox::done(uint64_t call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.at(call).done;
}

void ReplyInbox::wait(uint64_t call) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_.at(call).done; });
}

// Decrements the counter only for a done call, balancing finish()'s increment; a call closed
// before it was done was never counted. Once the entry is erased, a late reply to it is destroyed
// in take().
natsMsg* ReplyInbox::close(uint64_t call) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(call);
    natsMsg* reply = found->second.reply;
    if (found->second.done)
        found->second.doneUnclosed->fetch_sub(1, std::memory_order_relaxed);
    pending_.erase(found);
    return reply;
}

void ReplyInbox::onReply(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    static_cast<ReplyInbox*>(closure)->take(message);
}

// The subscription guarantees the subject begins with prefix_. The digits after it must reach the
// end of the subject, so a subject such as "<inbox>.12x" is rejected. A second reply to a call
// already done is destroyed.
void ReplyInbox::take(natsMsg* message) {
    const char* subject = natsMsg_GetSubject(message);
    char* end = nullptr;
    const uint64_t call = std::strtoull(subject + prefix_.size(), &end, 10);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = pending_.find(call);
        if (*end == '\0' && found != pending_.end() && !found->second.done) {
            found->second.reply = message;
            finish(found->second);
            return;
        }
    }
    // A reply after its call's time ran out, or to a call never made.
    natsMsg_Destroy(message);
}

// Runs with mutex_ held, from take() and expire(). The release increment pairs with the bus
// thread's lock-free load of the counter. The posted message wakes that thread's message loop.
void ReplyInbox::finish(Pending& pending) {
    pending.done = true;
    pending.doneUnclosed->fetch_add(1, std::memory_order_release);
    changed_.notify_all();
    PostThreadMessageA(pending.busThread, kForwardedCallDone, 0, 0);
}

// Each pass finishes every overdue call and records the earliest remaining deadline in
// timerWakesAt_ for open(). It then sleeps until that deadline, or with no limit when no call is
// waiting; a spurious wake only causes a rescan.
void ReplyInbox::expire() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        for (auto& [call, pending] : pending_) {
            if (pending.done)
                continue;
            if (pending.deadline <= now)
                finish(pending);
            else
                next = std::min(next, pending.deadline);
        }
        timerWakesAt_ = next;
        if (next == Clock::time_point::max())
            timerCall_.wait(lock);
        else
            timerCall_.wait_until(lock, next);
    }
}

}  // namespace qiro::nats
