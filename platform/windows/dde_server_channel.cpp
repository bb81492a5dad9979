// SPDX-License-Identifier: Apache-2.0
// The server's side of a conversation's shared-memory channel: noticing the pokes the client
// publishes there and answering them in place. Everything in the channel is the client's to
// write at any time, so each field is read once and checked before it is used.
#include "platform/windows/transport.h"

namespace qiro::platform::win {

bool ServerConnection::channelWorkWaiting() const {
    if (channelWork_ || !established_ || !channel.ready()) {
        return false;
    }
    uint32_t serial = channel.layout().request.serial.load(std::memory_order_seq_cst);
    return serial != 0 && serial != lastChannelSerial_;
}

// The poke is carried out from dispatch, like one that came by pipe, so that it waits while the
// instance waits for an answer of its own.
void ServerConnection::takeChannelWork() {
    channelWork_ = true;
    if (ThreadQueue* queue = ThreadQueue::current()) {
        queue->addWork(std::static_pointer_cast<ServerConnection>(shared_from_this()));
    }
}

void ServerConnection::answerChannelPoke() {
    if (!channel.ready()) {
        return;
    }
    ChannelLayout& layout = channel.layout();
    const ChannelRequestSide& request = layout.request;
    uint32_t serial = request.serial.load(std::memory_order_acquire);
    if (serial == 0 || serial == lastChannelSerial_) {
        return;
    }
    lastChannelSerial_ = serial;
    uint32_t format = request.format.load(std::memory_order_relaxed);
    uint32_t itemLength = request.itemLength.load(std::memory_order_relaxed);
    uint32_t dataLength = request.dataLength.load(std::memory_order_relaxed);
    if (itemLength > kMaxNameLength || dataLength > kChannelDataBytes - itemLength) {
        drop();
        return;
    }
    std::string itemName;
    try {
        itemName.assign(reinterpret_cast<const char*>(layout.data), itemLength);
    } catch (...) {
        drop();
        return;
    }
    DWORD answerLength = 0;
    uintptr_t answer =
        runPokeCallback(layout.data + itemLength, dataLength, format, itemName, &answerLength);
    // The callback may have ended the conversation, and with it the channel.
    if (closed() || !channel.ready()) {
        return;
    }
    ChannelReplySide& reply = layout.reply;
    reply.acknowledged.store(uint32_t(answer), std::memory_order_relaxed);
    reply.answerLength.store(answerLength, std::memory_order_relaxed);
    reply.serial.store(serial, std::memory_order_seq_cst);
    ThreadQueue* queue = ThreadQueue::current();
    rangPeer = queue == nullptr || channel.peerNeedsRing(queue->currentCpu());
    if (rangPeer) {
        ring();
    }
    // The client usually publishes its next poke soon: watched before this thread sleeps.
    if (queue != nullptr) {
        queue->watch(*this);
    }
}

}  // namespace qiro::platform::win
