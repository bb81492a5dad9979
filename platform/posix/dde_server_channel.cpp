// SPDX-License-Identifier: Apache-2.0
// The server's side of a conversation's shared-memory channel: taking the channel the client
// offers, and answering the pokes posted in it. Everything in the channel is the client's to
// write at any time, so each field is read once and checked before it is used.
#include <fcntl.h>

#include <algorithm>
#include <string>

#include "platform/posix/dde_objects.h"

namespace qiro::platform {

bool ServerConnection::adoptFastChannel(int memoryFd, int bellFd, int* clientBellFd) {
    int channelBell = -1;
    if (memoryFd < 0 || bellFd < 0 || !fastPathEnabled() ||
        !fastChannel.adopt(memoryFd, bellFd, &channelBell) || !watchFastChannel()) {
        return false;
    }
    // The copy that the connect reply takes along: made now, so that a process without a
    // descriptor to spare goes on without the channel rather than without the conversation.
    *clientBellFd = fcntl(channelBell, F_DUPFD_CLOEXEC, 0);
    if (*clientBellFd < 0) {
        closeFastChannel();
        return false;
    }
    return true;
}

const ServerConnection::Mapping* ServerConnection::findMapping(uint32_t id) const {
    auto found = std::find_if(mappings.begin(), mappings.end(),
                              [&](const Mapping& m) { return m.id == id; });
    return found == mappings.end() ? nullptr : &*found;
}

void ServerConnection::onChannelWork() {
    auto self = shared_from_this();
    if (!answerChannelPoke()) {
        drop();
    }
}

bool ServerConnection::channelWorkWaiting() const {
    if (busy || fd < 0 || !fastChannel.ready()) {
        return false;
    }
    uint32_t serial = fastChannel.layout().request.serial.load(std::memory_order_seq_cst);
    return serial != 0 && serial != lastChannelSerial;
}

bool ServerConnection::answerChannelPoke() {
    if (!channelWorkWaiting()) {
        return true;
    }
    ChannelLayout& channel = fastChannel.layout();
    const ChannelRequestSide& request = channel.request;
    uint32_t serial = request.serial.load(std::memory_order_acquire);
    tellTaken();
    lastChannelSerial = serial;
    auto kind = static_cast<ChannelPokeKind>(request.kind.load(std::memory_order_relaxed));
    uint32_t format = request.format.load(std::memory_order_relaxed);
    uint32_t itemLength = request.itemLength.load(std::memory_order_relaxed);
    uint32_t dataLength = request.dataLength.load(std::memory_order_relaxed);
    if (itemLength > kMaxNameLength) {
        return false;
    }
    uint8_t* bytes = nullptr;
    if (kind == ChannelPokeKind::Plain) {
        if (dataLength > kChannelDataBytes - itemLength) {
            return false;
        }
        bytes = channel.data + itemLength;
    } else if (kind == ChannelPokeKind::Shared) {
        const Mapping* mapping = findMapping(request.bufferId.load(std::memory_order_relaxed));
        if (mapping == nullptr || dataLength > mapping->length) {
            return false;
        }
        bytes = mapping->address;
    } else {
        return false;
    }
    std::string itemName(reinterpret_cast<const char*>(channel.data), itemLength);
    bool stillOpen = false;
    DWORD answerLength = 0;
    bool acknowledged =
        pokeCallback(bytes, dataLength, dataLength, format, itemName, &stillOpen, &answerLength);
    if (!stillOpen || !fastChannel.ready()) {
        return true;
    }
    ChannelReplySide& reply = channel.reply;
    reply.acknowledged.store(acknowledged ? DDE_FACK : 0u, std::memory_order_relaxed);
    reply.answerLength.store(acknowledged ? answerLength : 0u, std::memory_order_relaxed);
    tellPublishing();
    reply.serial.store(serial, std::memory_order_seq_cst);
    fastChannel.ringUnlessSpinning();
    // The client usually posts its next poke soon: watched before this thread sleeps.
    bell->expectWork();
    return true;
}

}  // namespace qiro::platform
