// SPDX-License-Identifier: Apache-2.0
// The frames of one accepted connection on its socket, with the server's time limits.
#pragma once

#include <cstdint>

#include "gateway/socket_system.h"
#include "gateway/tls_stream.h"
#include "gateway/transfer.h"
#include "tcp_to_bus/exchange.h"

namespace qiro {

// The time limits of a connection, in milliseconds (kWaitForever for none).
struct ChannelLimits {
    // Between frames: how long the connection may wait for the next request to begin.
    int idleMs = kWaitForever;
    // From the first byte of a request frame to its last, however steadily the bytes come.
    int frameMs = 60000;
    // For a whole reply to go out.
    int sendMs = 60000;
};

// What the channel tells the rest of the server about its connection.
class ConnectionActivity {
  public:
    // Called before the channel waits for the next frame (maybe more than once per wait); false
    // when the connection is to end instead (the server is stopping).
    virtual bool awaitingFrame() = 0;
    // Called when the first bytes of a frame are there.
    virtual void frameBegun() = 0;
    // Called when the whole frame is there, before its call; false when the connection is to end
    // instead (the server is stopping and has shut it down).
    virtual bool frameReceived() = 0;

  protected:
    ~ConnectionActivity() = default;
};

// Reads ahead: reading a header takes whatever has arrived, up to kReadAhead bytes, so a small
// request's body comes with its header in one system call. Bytes read ahead are handed out to
// the following reads in order, so frames that a peer sends ahead are served one by one.
class SocketChannel final : public FrameChannel {
  public:
    static constexpr uint32_t kReadAhead = 4096;

    // `activity` may be null. With `tls`, the frames travel inside that session on `socket`.
    SocketChannel(SOCKET socket, ChannelLimits limits, ConnectionActivity* activity = nullptr,
                  TlsStream* tls = nullptr)
        : socket_(socket), limits_(limits), activity_(activity), tls_(tls) {}

    bool receiveHeader(MessageHeader& header) override;
    bool receiveBody(uint8_t* body, uint32_t length) override;
    bool sendReply(const MessageHeader& header, const uint8_t* body, uint32_t length) override;
    const char* endReason() const override;
    bool frameBeginsWithin(int waitMs) override;

  private:
    static constexpr int kUnsetWait = -2;
    enum class End { None, Stopping, PeerClosed, IdleTimeout, FrameTimeout, SendTimeout, Failed };

    // Copies up to `count` bytes that were read ahead; returns how many.
    uint32_t takeStaged(void* destination, uint32_t count);
    // Sets the socket's receive time-out to `waitMs` (kWaitForever: none), unless it is so.
    void setReceiveWait(int waitMs);
    enum class Arrival { Bytes, Nothing, End };
    // Waits up to `waitMs` milliseconds (or kWaitForever) for the next frame's first bytes and
    // reads them ahead: Bytes when some came, Nothing when none did, End (with end_ set) when the
    // connection ended.
    Arrival readAhead(int waitMs);
    // Waits up to the idle limit for the next frame's first bytes and reads them ahead.
    bool awaitFrame();
    // The same inside a TLS session: waits up to the idle limit for a record to begin, reading
    // nothing.
    bool awaitRecord();
    // Notes why a transfer fell short (errno set by it, 0 when the peer closed) and gives false.
    bool fail(End timeout);
    // The transfers, on the socket or inside the TLS session.
    uint32_t receiveAtLeast(void* buffer, uint32_t least, uint32_t most, TransferLimits limits);
    size_t send(const MessageHeader& header, const uint8_t* body, uint32_t length,
                TransferLimits limits);

    SOCKET socket_;
    ChannelLimits limits_;
    ConnectionActivity* activity_;
    TlsStream* tls_;
    Deadline frameDeadline_ = kNoDeadline;
    // The wait the socket's receive time-out is set to; none set yet at first.
    int receiveWaitMs_ = kUnsetWait;
    End end_ = End::None;
    int error_ = 0;
    // Inside a TLS session: the wait between frames found the socket readable, and the wait
    // for the next record need not look again.
    bool recordSeen_ = false;
    uint8_t staged_[kReadAhead];
    uint32_t stagedBegin_ = 0;
    uint32_t stagedEnd_ = 0;
};

}  // namespace qiro
