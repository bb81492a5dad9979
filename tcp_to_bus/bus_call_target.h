// SPDX-License-Identifier: Apache-2.0
// The bus as a connection of dtcpqiro calls it: through a BusInstance of the connection's thread,
// made only when a call needs it and let go when the connection goes quiet, and only while one
// of a bounded number of slots, shared by all connections, is held. What the gateway holds on the
// bus (the instances' descriptors, and the conversations each opens with the services it calls,
// which cost descriptors in those services too) is thus bounded by the operator, not by the
// number of peers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "bus/bus_instance.h"
#include "tcp_to_bus/exchange.h"

namespace qiro {

// The bus instances that may exist at once, shared by all connections.
class BusInstanceSlots {
  public:
    explicit BusInstanceSlots(uint32_t count) : free_(count) {}
    BusInstanceSlots(const BusInstanceSlots&) = delete;
    BusInstanceSlots& operator=(const BusInstanceSlots&) = delete;

    // Takes a slot, waiting up to `waitMs` milliseconds for one; false when none came.
    bool take(int waitMs);
    void give();
    // True while a connection waits for a slot: a holder then lets its own go after its call.
    // Asked after every call, so it takes no lock: a waiter that comes just after is seen by
    // the next call, or gets the slot when the connection goes quiet.
    bool wanted() const { return waiting_.load(std::memory_order_relaxed) > 0; }

  private:
    std::mutex lock_;
    std::condition_variable given_;
    uint32_t free_;
    // Changed under the lock.
    std::atomic<uint32_t> waiting_ = 0;
};

// The most conversations one instance keeps open; beyond, the oldest are closed.
constexpr uint32_t kConversationsPerInstance = 8;

class BusCallTarget final : public CallTarget {
  public:
    // `slotWaitMs`: how long a call waits for a slot before it is answered Timeout.
    BusCallTarget(BusInstanceSlots& slots, int slotWaitMs)
        : slots_(slots), slotWaitMs_(slotWaitMs) {}
    BusCallTarget(const BusCallTarget&) = delete;
    BusCallTarget& operator=(const BusCallTarget&) = delete;
    ~BusCallTarget() { detach(); }

    // Takes a slot and makes the instance when there is none. False when the instance cannot be
    // made or cannot attach to the bus; true, with calls answered Timeout, when no slot came.
    bool attach() override;
    CallStatus call(uint32_t sid, uint32_t* type, uint32_t code, BufferPiece* requestPieces,
                    uint32_t requestCount, BufferPiece* replyPieces, uint32_t replyCount,
                    uint32_t timeout) override;
    // Deletes the instance and gives its slot back.
    void detach() override;
    bool holdsResources() const override { return instance_ != nullptr; }

    // Conversations the instance holds open now.
    uint32_t conversations() const;

  private:
    // Closes the oldest conversations beyond kConversationsPerInstance, sparing `sid`'s.
    void closeOldConversations(uint32_t sid);

    BusInstanceSlots& slots_;
    const int slotWaitMs_;
    BusInstance* instance_ = nullptr;
};

}  // namespace qiro
