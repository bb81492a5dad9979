// SPDX-License-Identifier: Apache-2.0
// The exporting half of qiro-nats: it serves local sids to the cluster.
//
// Each exported sid is a subscription to "<prefix>.<sid>" in the queue group "<prefix>", so that
// the bridges of every machine that exports the sid share its calls, and a machine that goes
// away simply stops getting them. A fixed set of workers, each a thread with a bus instance of its
// own, makes the calls on the local bus and publishes the replies. A request is handed straight
// to an idle worker, waking that one thread only; when every worker is busy it waits in a bounded
// queue, which the workers empty before they go idle. A request that finds the queue full is
// answered with Timeout at once.
// Memory follows the bytes carried: a call holds a buffer of its request or its reply room,
// whichever is larger, and the room is never more than the server's largest payload.
#pragma once

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats_bridge/bridge_settings.h"

namespace qiro {
class BusInstance;
}

namespace qiro::nats {

class Exporter {
  public:
    Exporter(natsConnection* connection, const BridgeSettings& settings, int64_t maxPayload);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // Starts the workers and subscribes every exported sid. False, with `error` set, when a
    // subscription or a worker's bus instance cannot be had.
    bool start(std::string& error);

    // Stops taking requests (the subscriptions drain: the server sends no more, what it sent is
    // still served), and waits up to `waitMs` for the requests taken to be answered. Gives how
    // many were still unanswered then. The workers that are idle end; those still inside a bus
    // call are left to the process's end.
    size_t drain(int waitMs);

  private:
    struct Subscription {
        Exporter* exporter;
        uint32_t sid;
        natsSubscription* handle = nullptr;
    };
    struct Request {
        natsMsg* message;
        uint32_t sid;
    };
    // A worker's own slot: the request handed to it while it was idle, and its own wake-up, so
    // that a hand-off wakes only the worker that takes it.
    struct Slot {
        std::condition_variable handed;
        Request request{nullptr, 0};
        bool ended = false;
    };

    static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
    void take(natsMsg* message, uint32_t sid);
    void work(Slot& slot, std::promise<bool>* started);
    // The next request for the worker of `slot`, waiting while there is none; false when the
    // worker is to end. Called and returning with the lock held.
    bool nextRequest(Slot& slot, std::unique_lock<std::mutex>& lock, Request& request);
    void serve(const Request& request, BusInstance& instance);
    void answer(natsMsg* request, uint32_t status, uint32_t type, const std::string& token,
                const uint8_t* data, uint32_t length);

    natsConnection* const connection_;
    const BridgeSettings& settings_;
    // The most reply bytes a call may bring back: the server's largest payload less room for
    // the headers.
    const uint32_t replyCeiling_;

    // Why the last worker that failed could not attach to the bus (its thread's last error).
    std::string attachFailure_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    std::vector<std::thread> workers_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex mutex_;
    // Signalled when a worker finishes a call or ends: drain() waits on it.
    std::condition_variable changed_;
    // The idle workers, the one idle most briefly last: it is handed the next request, as its
    // thread and its bus connection are the likeliest to be warm.
    std::vector<Slot*> idle_;
    std::deque<Request> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
};

}  // namespace qiro::nats
