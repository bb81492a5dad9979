// SPDX-License-Identifier: Apache-2.0
// Where the replies to the importer's forwarded calls come in: one wildcard subscription to
// "_INBOX.<random>.*", each call waiting for "_INBOX.<random>.<number>". A reply, or the end of a
// call's time, marks the call done and wakes the bus thread that waits for it with a thread
// message, so that thread can go on dispatching further calls meanwhile. The importer's bus
// threads share one inbox: each call names the thread to wake.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32_types.h"

namespace qiro::nats {

// Posted to the bus thread when a call it forwarded is done; the message loop ignores it.
constexpr UINT kForwardedCallDone = 0x8002;

class ReplyInbox {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ReplyInbox(natsConnection* connection);
    ~ReplyInbox();
    ReplyInbox(const ReplyInbox&) = delete;
    ReplyInbox& operator=(const ReplyInbox&) = delete;

    // Subscribes; false, with `error` set, when the server refuses.
    bool start(std::string& error);

    // A call of bus thread `busThread` that waits for its reply until `deadline`: its number,
    // and the reply subject to send it with. When the call is done, `doneUnclosed` counts it
    // until it is closed, so that a thread with many calls open learns whether any of them is
    // done at the cost of one load, without the lock; the counter outlives the call.
    uint64_t open(Clock::time_point deadline, DWORD busThread, std::atomic<size_t>& doneUnclosed,
                  std::string& replySubject);
    bool done(uint64_t call);
    // Blocks until the call is done.
    void wait(uint64_t call);
    // Ends the call: its reply (the caller frees it), or null when its time ran out or it was
    // never sent.
    natsMsg* close(uint64_t call);

  private:
    struct Pending {
        Clock::time_point deadline;
        DWORD busThread = 0;
        std::atomic<size_t>* doneUnclosed = nullptr;
        natsMsg* reply = nullptr;
        bool done = false;
    };

    static void onReply(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
    void take(natsMsg* message);
    void expire();
    void finish(Pending& pending);

    natsConnection* const connection_;
    std::string prefix_;
    natsSubscription* subscription_ = nullptr;

    std::mutex mutex_;
    // Signalled when a call is done, for wait().
    std::condition_variable changed_;
    // Wakes the timer thread when a call's deadline comes before the time it sleeps until, or
    // at the end; it is not woken for every call.
    std::condition_variable timerCall_;
    Clock::time_point timerWakesAt_ = Clock::time_point::max();
    std::map<uint64_t, Pending> pending_;
    uint64_t nextCall_ = 0;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace qiro::nats
