// SPDX-License-Identifier: Apache-2.0
// The server side: a connection accepted by an instance's listening socket, the conversation
// offered on it, and the pokes it carries, each handed to the instance's callback on its thread.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/posix/dde_objects.h"
#include "platform/posix/shared_pool.h"

namespace qiro::platform {

namespace {

void removeServer(Instance& instance, ServerConnection* connection) {
    auto& servers = instance.servers;
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [&](const auto& s) { return s.get() == connection; }),
                  servers.end());
}

// Splits "service\0topic\0" as the whole payload; false when it is not that shape.
bool parseNames(const uint8_t* payload, uint32_t length, std::string* service, std::string* topic) {
    const char* text = reinterpret_cast<const char*>(payload);
    const void* firstEnd = std::memchr(text, '\0', length);
    if (firstEnd == nullptr) {
        return false;
    }
    size_t serviceLength = static_cast<const char*>(firstEnd) - text;
    size_t rest = length - serviceLength - 1;
    if (rest == 0 ||
        std::memchr(text + serviceLength + 1, '\0', rest) != text + serviceLength + rest) {
        return false;
    }
    service->assign(text, serviceLength);
    topic->assign(text + serviceLength + 1, rest - 1);
    return serviceLength <= kMaxNameLength && rest - 1 <= kMaxNameLength;
}

}  // namespace

ServerConnection::~ServerConnection() {
    close();
}

void Channel::closeSocket() {
    if (fd >= 0) {
        forgetDescriptor();
        ::close(fd);
        fd = -1;
    }
}

void ServerConnection::close() {
    closeFastChannel();
    closeSocket();
    for (const Mapping& mapping : mappings) {
        unmapPeerBuffer(mapping.address, mapping.length);
    }
    mappings.clear();
}

pollfd ServerConnection::pollRequest() {
    if (fd < 0 || busy) {
        return {-1, 0, 0};
    }
    if (!outbox.empty()) {
        return {fd, POLLOUT, 0};
    }
    return {fd, POLLIN, 0};
}

void ServerConnection::onReady(short revents) {
    auto self = shared_from_this();
    std::shared_ptr<Instance> owner = instance;
    if ((revents & POLLOUT) && !outbox.flush(fd)) {
        drop();
        return;
    }
    // The first read receives only when the socket said so; the following ones only drain what
    // is staged already (frames staged while an answer waited included), so that no call is
    // made just to learn that the socket is empty.
    bool receive = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    for (; fd >= 0 && !busy && outbox.empty(); receive = false) {
        ReadResult result = reader.read(fd, receive);
        if (result == ReadResult::Again) {
            return;
        }
        if (result != ReadResult::Frame) {
            drop();
            return;
        }
        FrameHeader header = reader.header();
        uint8_t* payload = reader.takePayload();
        if (!handleFrame(header, payload)) {
            drop();
            return;
        }
    }
}

void ServerConnection::onDeadline() {
    if (established || fd < 0) {
        return;
    }
    if (busy) {
        // Its connect request is being answered right now; judged again once that is done.
        setDeadline(monotonicMs() + serverLimits().handshakeMs);
        return;
    }
    drop();
}

void ServerConnection::drop() {
    std::shared_ptr<Instance> owner = instance;
    close();
    removeServer(*owner, this);
}

bool ServerConnection::handleFrame(const FrameHeader& header, uint8_t* payload) {
    bool fine = false;
    switch (static_cast<FrameKind>(header.kind)) {
        case FrameKind::ConnectRequest:
            fine = !established && answerConnect(header, payload);
            std::free(payload);
            break;
        case FrameKind::Poke:
            if (established) {
                return answerPoke(header, payload);  // takes the payload over
            }
            std::free(payload);
            break;
        case FrameKind::SharedPoke:
            fine = established && answerSharedPoke(header, payload);
            std::free(payload);
            break;
        default:
            std::free(payload);
            break;
    }
    return fine;
}

HDDEDATA ServerConnection::runCallback(UINT type, UINT format, HCONV conversation, HSZ first,
                                       HSZ second, HDDEDATA data) {
    std::shared_ptr<Instance> owner = instance;
    busy = true;
    HDDEDATA result = owner->callback(type, format, conversation, first, second, data, 0, 0);
    busy = false;
    // While busy, the socket was out of the wait, and a hang-up meanwhile went unseen: it is
    // watched again whichever way the poke came, through the socket or through the channel.
    refresh();
    return result;
}

bool ServerConnection::answerConnect(const FrameHeader& header, const uint8_t* payload) {
    std::string serviceName;
    std::string topicName;
    // The descriptors of an offered channel travel with this frame: taken now, whatever comes.
    TakenDescriptors channelFds(reader, (header.arg & kOfferChannel) != 0 ? 2 : 0);
    if (payload == nullptr || !parseNames(payload, header.length, &serviceName, &topicName)) {
        return false;
    }
    std::shared_ptr<Instance> owner = instance;
    bool accepted = false;
    // Filtering: only names this instance has registered reach its callback.
    if (!(owner->flags & APPCMD_FILTERINITS) || owner->registrations.count(serviceName) != 0) {
        HSZ__ topicHandle{owner->id, topicName};
        HSZ__ serviceHandle{owner->id, serviceName};
        accepted =
            runCallback(XTYP_CONNECT, 0, nullptr, &topicHandle, &serviceHandle, nullptr) != nullptr;
    }
    if (fd < 0 || owner->closed) {
        return true;  // the callback ended the instance or the connection: nothing to answer
    }
    uint32_t answer = 0;
    PassedDescriptors bell{{-1, -1}, 0, true};
    if (accepted) {
        established = true;
        clearDeadline();
        service = std::move(serviceName);
        topic = std::move(topicName);
        answer = kConnectAccepted;
        if (adoptFastChannel(channelFds[0], channelFds[1], &bell.fds[0])) {
            answer |= kChannelAccepted;
            bell.count = 1;
        }
    }
    FrameHeader reply{static_cast<uint32_t>(FrameKind::ConnectReply), header.serial, answer, 0};
    return outbox.send(fd, reply, nullptr, 0, nullptr, 0, nullptr, bell);
}

// Runs the poke callback over `bytes` and returns whether it acknowledged the poke.
bool ServerConnection::pokeCallback(uint8_t* bytes, DWORD size, DWORD content, UINT format,
                                    const std::string& itemName, bool* stillOpen,
                                    DWORD* answerLength) {
    // The callback's handle lends it the bytes where they lie, for the callback's length only:
    // it lives here, costs no allocation, and is no longer a data item once the callback ended.
    // Room the client only declared is not answered unless the callback says so: a few bytes
    // asking for much room must not make the server send that much back.
    HDDEDATA__ item{kDataMagic, HDDEDATA__::Storage::Borrowed,
                    bytes,      size,
                    content,    size,
                    nullptr,    format,
                    true,       0};
    std::shared_ptr<Instance> owner = instance;
    HSZ__ topicHandle{owner->id, topic};
    HSZ__ itemHandle{owner->id, itemName};
    HDDEDATA result = runCallback(XTYP_POKE, format, this, &topicHandle, &itemHandle, &item);
    *answerLength = item.filled;
    item.magic = 0;
    *stillOpen = fd >= 0 && !owner->closed;
    return (reinterpret_cast<uintptr_t>(result) & DDE_FACK) != 0;
}

bool ServerConnection::answerPoke(const FrameHeader& header, uint8_t* payload) {
    PokePrefix prefix;
    if (header.length < sizeof prefix) {
        std::free(payload);
        return false;
    }
    std::memcpy(&prefix, payload, sizeof prefix);
    if (prefix.itemLength > kMaxNameLength || sizeof prefix + prefix.itemLength > header.length) {
        std::free(payload);
        return false;
    }
    std::string itemName(reinterpret_cast<const char*>(payload) + sizeof prefix, prefix.itemLength);
    uint8_t* block = payload;
    uint8_t* data = payload + sizeof prefix + prefix.itemLength;
    auto carried = static_cast<DWORD>(header.length - sizeof prefix - prefix.itemLength);
    if (prefix.room > DDE_MAX_DATA_SIZE - carried) {
        std::free(payload);
        return false;
    }
    DWORD size = carried + prefix.room;
    if (prefix.room > 0) {
        // The room was not sent: the callback gets it as zero bytes, in a block whose pages
        // the system hands out only as they are written.
        auto* whole = static_cast<uint8_t*>(std::calloc(size, 1));
        if (whole == nullptr) {
            std::free(payload);
            return false;
        }
        copyBytes(whole, data, carried);
        std::free(payload);
        block = whole;
        data = whole;
    }
    bool stillOpen = false;
    DWORD answerLength = 0;
    bool acknowledged =
        pokeCallback(data, size, carried, header.arg, itemName, &stillOpen, &answerLength);
    if (!stillOpen) {
        std::free(block);
        return true;
    }
    DWORD sent = acknowledged ? answerLength : 0u;
    FrameHeader reply{static_cast<uint32_t>(FrameKind::PokeReply), header.serial,
                      acknowledged ? DDE_FACK : 0u, sent};
    // The answer's data is the leading bytes of the block, edited in place by the callback.
    return outbox.send(fd, reply, data, sent, nullptr, 0, block, -1);
}

bool ServerConnection::answerSharedPoke(const FrameHeader& header, const uint8_t* payload) {
    SharedPokePrefix prefix;
    if (header.length < sizeof prefix) {
        return false;
    }
    std::memcpy(&prefix, payload, sizeof prefix);
    if (prefix.hasDescriptor != 0) {
        int descriptor = reader.takeDescriptor();
        bool mapped = addMapping(prefix.bufferId, descriptor);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        if (!mapped) {
            return false;
        }
    }
    if (prefix.itemLength > kMaxNameLength || sizeof prefix + prefix.itemLength != header.length) {
        return false;
    }
    const Mapping* found = findMapping(prefix.bufferId);
    if (found == nullptr || prefix.dataLength > found->length) {
        return false;
    }
    std::string itemName(reinterpret_cast<const char*>(payload) + sizeof prefix, prefix.itemLength);
    bool stillOpen = false;
    DWORD answerLength = 0;  // the data stays in the shared buffer: nothing to send back
    bool acknowledged = pokeCallback(found->address, prefix.dataLength, prefix.dataLength,
                                     header.arg, itemName, &stillOpen, &answerLength);
    if (!stillOpen) {
        return true;
    }
    FrameHeader reply{static_cast<uint32_t>(FrameKind::SharedPokeReply), header.serial,
                      acknowledged ? DDE_FACK : 0u, 0};
    return outbox.send(fd, reply, nullptr, 0, nullptr, 0, nullptr, -1);
}

// Maps a buffer the client passed, forgetting the oldest mapping as the client does.
bool ServerConnection::addMapping(uint32_t id, int descriptor) {
    if (descriptor < 0) {
        return false;
    }
    size_t length = 0;
    uint8_t* address = mapPeerBuffer(descriptor, kMaxMappedBufferSize, &length);
    if (address == nullptr) {
        return false;
    }
    if (mappings.size() == kMappedBuffersPerConversation) {
        unmapPeerBuffer(mappings.front().address, mappings.front().length);
        mappings.erase(mappings.begin());
    }
    try {
        mappings.push_back({id, address, length});
    } catch (...) {
        unmapPeerBuffer(address, length);
        return false;
    }
    return true;
}

}  // namespace qiro::platform
