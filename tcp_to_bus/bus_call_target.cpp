// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/bus_call_target.h"

#include <chrono>

#include "bus/endpoint.h"

namespace qiro {

bool BusInstanceSlots::take(int waitMs) {
    std::unique_lock guard(lock_);
    ++waiting_;
    const bool taken =
        given_.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return free_ > 0; });
    --waiting_;
    if (taken)
        --free_;
    return taken;
}

void BusInstanceSlots::give() {
    {
        std::lock_guard guard(lock_);
        ++free_;
    }
    given_.notify_one();
}

bool BusCallTarget::attach() {
    if (instance_ != nullptr)
        return instance_->ddeInstance != 0;
    if (!slots_.take(slotWaitMs_))
        return true;
    instance_ = createInstance();
    if (instance_ == nullptr) {
        slots_.give();
        return false;
    }
    return instance_->ddeInstance != 0;
}

CallStatus BusCallTarget::call(uint32_t sid, uint32_t* type, uint32_t code,
                               BufferPiece* requestPieces, uint32_t requestCount,
                               BufferPiece* replyPieces, uint32_t replyCount, uint32_t timeout) {
    // Every slot stayed taken for the whole wait: the gateway is as busy as the operator lets it
    // be, which the caller hears as a time-out.
    if (instance_ == nullptr)
        return CallStatus::Timeout;
    const CallStatus status = instance_->call(sid, type, code, requestPieces, requestCount,
                                              replyPieces, replyCount, timeout);
    closeOldConversations(sid);
    // Another connection waits for a slot: this one takes a fresh instance for its next call,
    // so that busy connections take turns instead of starving the rest.
    if (slots_.wanted())
        detach();
    return status;
}

void BusCallTarget::detach() {
    if (instance_ == nullptr)
        return;
    delete instance_;
    instance_ = nullptr;
    slots_.give();
}

uint32_t BusCallTarget::conversations() const {
    return instance_ != nullptr ? instance_->endpoints.count : 0;
}

void BusCallTarget::closeOldConversations(uint32_t sid) {
    ListNode* node = instance_->endpoints.head;
    while (node != nullptr && instance_->endpoints.count > kConversationsPerInstance) {
        auto* endpoint = static_cast<Endpoint*>(node);
        node = node->next;
        if (endpoint->sid != sid)
            instance_->dropEndpoint(endpoint, false);
    }
}

}  // namespace qiro
