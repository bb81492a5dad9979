// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/exchange.h"

namespace qiro {
namespace {

// Turns the request header into the reply header: only magic, type, status and reply length
// change, so sid and code go back as they came.
void makeReplyHeader(MessageHeader& header, const ServiceProxy& proxy, uint32_t replyLength) {
    header.magic = kReplyMagic;
    header.type = proxy.replyType;
    header.lengthOrStatus = uint32_t(proxy.status);
    header.capacityOrLength = proxy.status == CallStatus::Ok ? replyLength : 0;
}

// Reads and drops `length` body bytes that no buffer was had for, so that the next frame is read
// from where it begins.
bool skipBody(FrameChannel& channel, uint32_t length) {
    uint8_t scratch[4096];
    while (length > 0) {
        const uint32_t part = length < sizeof scratch ? length : uint32_t(sizeof scratch);
        if (!channel.receiveBody(scratch, part))
            return false;
        length -= part;
    }
    return true;
}

}  // namespace

const char* serveExchange(FrameChannel& channel, CallTarget& bus, ConnectionBuffer& buffer,
                          uint32_t bufferLimit, MessageHeader& header) {
    if (!channel.receiveHeader(header))
        return channel.endReason();
    if (header.magic != kRequestMagic)
        return "not a request frame";
    const uint32_t requestLength = header.lengthOrStatus;
    buffer.prepareFor(requestLength, header.capacityOrLength);
    const bool bodyHasRoom = buffer.size() != 0 || requestLength == 0;
    if (!bodyHasRoom && !buffer.shortOfBudget())
        return "request larger than the gateway takes";
    const bool bodyRead = bodyHasRoom ? channel.receiveBody(buffer.data(), requestLength)
                                      : skipBody(channel, requestLength);
    if (!bodyRead)
        return channel.endReason();
    // Only a frame that came in whole waits for a bus instance: one cut short, or a stop,
    // ends its connection without holding an instance while the rest of it trickles in.
    if (!bus.attach())
        return kCannotAttach;
    if (buffer.size() < header.capacityOrLength)
        header.capacityOrLength = buffer.size();
    const uint32_t capacity = header.capacityOrLength;

    ServiceProxy proxy(bus, header.sid, kServerCallTimeout, header.type);
    proxy.replyType = proxy.getType();
    if (buffer.shortOfBudget()) {
        // The gateway's memory is spent on other calls: this one is answered at once, not made.
        proxy.status = bodyHasRoom ? CallStatus::ReplyTooLong : CallStatus::BadRequest;
        makeReplyHeader(header, proxy, 0);
        return channel.sendReply(header, nullptr, 0) ? nullptr : channel.endReason();
    }
    // One buffer serves both ways: the call takes all of the request before it writes the reply.
    BufferPiece request{buffer.data(), requestLength};
    BufferPiece reply{buffer.data(), capacity};
    proxy.status = proxy.instance.call(proxy.sid, &proxy.replyType, header.code, &request, 1,
                                       &reply, 1, proxy.timeout);
    // The bus never reports more than the room it was given; should it, the bytes beyond would
    // not be ours to send.
    if (proxy.status == CallStatus::Ok && reply.length > capacity)
        proxy.status = CallStatus::ReplyTooLong;

    makeReplyHeader(header, proxy, reply.length);
    if (!channel.sendReply(header, buffer.data(), header.capacityOrLength))
        return channel.endReason();
    buffer.trimToLimit(bufferLimit);
    return nullptr;
}

const char* serveConnection(FrameChannel& channel, CallTarget& bus, const BufferBounds& bounds) {
    MessageHeader header{};
    ConnectionBuffer buffer(bounds.ceiling, bounds.budget, bounds.budgetWaitMs);
    for (;;) {
        // A connection that goes quiet does not sit on a large buffer or on a bus instance: they
        // are other connections' to use, and its next request takes them anew.
        const bool large = buffer.size() > kKeptWhileIdle;
        if ((large || bus.holdsResources()) && !channel.frameBeginsWithin(kIdleGraceMs)) {
            if (large)
                buffer.release();
            bus.detach();
        }
        if (const char* why = serveExchange(channel, bus, buffer, bounds.limit, header))
            return why;
    }
}

}  // namespace qiro
