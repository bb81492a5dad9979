// SPDX-License-Identifier: Apache-2.0
// The exporting half of qiro-nats: it serves local sids to the cluster.
//
// Each exported sid is a subscription to "<prefix>.<sid>" in the queue group "<prefix>", so that
// the bridges of every machine that exports the sid share its calls, and a machine that goes
// away simply stops getting them. A request waits in a bounded queue for one of a fixed set of
// workers, each a thread with a bus instance of its own, which makes the call on the local bus
// and publishes the reply. A request that finds the queue full is answered with Timeout at once.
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

    static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
    void take(natsMsg* message, uint32_t sid);
    void work(size_t index, std::promise<bool>* started);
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
    // Which workers have left their loop, by index.
    std::vector<bool> ended_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
};

}  // namespace qiro::nats
