// SPDX-License-Identifier: Apache-2.0
// The shared-memory channel as both ends of a conversation see it: watching its bell, and the
// client's side of the answers that show in it.
#include <new>

#include "platform/posix/dde_objects.h"

namespace qiro::platform {

bool Channel::watchFastChannel() {
    if (fastChannel.ready()) {
        bell = std::shared_ptr<ChannelBell>(new (std::nothrow) ChannelBell(this, &fastChannel));
    }
    if (bell == nullptr) {
        fastChannel.close();
        return false;
    }
    return true;
}

void Channel::closeFastChannel() {
    // The bell's descriptor leaves the thread's wait before it is closed. The bell itself may
    // outlive this (the thread holds it while it runs the bell's own work, which may end the
    // conversation), and by then the descriptor's number may belong to another file.
    if (bell != nullptr) {
        bell->forgetDescriptor();
        bell->stopWatching();
    }
    bell.reset();
    fastChannel.close();
}

void ClientConversation::onChannelWork() {
    if (!channelWorkWaiting()) {
        return;
    }
    tellTaken();
    const ChannelReplySide& reply = fastChannel.layout().reply;
    answered = true;
    answeredInChannel = true;
    answer = FrameHeader{0, awaitedSerial, reply.acknowledged.load(std::memory_order_relaxed),
                         reply.answerLength.load(std::memory_order_relaxed)};
}

bool ClientConversation::channelWorkWaiting() const {
    return awaitedSerial != 0 && !answered && fastChannel.ready() &&
           fastChannel.layout().reply.serial.load(std::memory_order_seq_cst) == awaitedSerial;
}

}  // namespace qiro::platform
