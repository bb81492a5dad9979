#include "tcp_to_bus/tls_channel.h"

namespace qiro {

bool TlsChannel::receiveHeader(MessageHeader& header) {
    // Idle between frames for as long as the peer likes; once a frame has begun, bounded.
    return stream_.readAll(&header, kHeaderSize, {kWaitForever, stallMs_}) == kHeaderSize;
}

bool TlsChannel::receiveBody(uint8_t* body, uint32_t length) {
    return stream_.readAll(body, length, {stallMs_, stallMs_}) == length;
}

bool TlsChannel::sendReply(const MessageHeader& header, const uint8_t* body, uint32_t length) {
    return stream_.writeFrame(header, body, length, {stallMs_, stallMs_}) ==
           kHeaderSize + size_t(length);
}

}  // namespace qiro
