// SPDX-License-Identifier: Apache-2.0
// Loopback TCP helpers for the gateway tests: free ports, a raw client that speaks frames and
// can send anything, and a waiting helper for servers that start in another process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/message_header.h"

namespace qiro::testing {

// A TCP port that nothing on the machine listens on right now.
uint16_t freePort();

// A port on 127.0.0.1 that the test holds for as long as this object lives: bound (to a port the
// system picks) and never listened on, so connections to it are refused and nothing else can
// take it meanwhile. A listener of the test's own may share it (see listenOn), so a stand-in
// server can come and go on one port without racing anyone for it.
class ReservedPort {
  public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    uint16_t port() const { return port_; }

  private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// A socket listening on 127.0.0.1:`port`, where a ReservedPort may hold it (0: a port the system
// picks); -1 when it cannot be had.
int listenOn(uint16_t port, int backlog);

// Waits until something accepts connections on 127.0.0.1:`port` (or `address`).
bool waitUntilListening(uint16_t port, int waitMs = 20000, const char* address = "127.0.0.1");

MessageHeader requestHeader(uint32_t sid, uint32_t type, uint32_t code, uint32_t length,
                            uint32_t capacity);

// One reply frame as read off a connection.
struct Reply {
    MessageHeader header;
    std::vector<uint8_t> body;
};

// A blocking client socket with a receive time-out, so a test that waits for an answer that
// never comes fails instead of hanging.
class RawClient {
  public:
    explicit RawClient(uint16_t port, int receiveTimeoutMs = 40000);
    // Connects to `address` (a numeric IPv4 or IPv6 address) rather than 127.0.0.1.
    RawClient(const char* address, uint16_t port, int receiveTimeoutMs = 40000);
    virtual ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return socket_ >= 0; }
    bool send(const void* bytes, size_t count);
    bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
    bool sendRequest(const MessageHeader& header, const std::vector<uint8_t>& body = {});
    // The next reply frame; empty when the connection ends or the time-out passes first.
    std::optional<Reply> readReply();
    // True when the server has closed the connection (within the receive time-out), false
    // when bytes arrive or the wait runs out.
    bool closedByPeer();
    virtual void close();
    int socket() const { return socket_; }

  protected:
    // One send or recv on the connection, as the system calls count: bytes moved, 0 when the
    // peer has closed (receiving), negative on failure with errno EAGAIN for a time-out.
    virtual ssize_t sendSome(const uint8_t* bytes, size_t count);
    virtual ssize_t receiveSome(uint8_t* buffer, size_t count);

    int socket_ = -1;

  private:
    bool receiveExactly(void* buffer, size_t count);
};

// Receives exactly `count` bytes; false when the connection ends or fails first.
bool receiveExactly(int fd, void* buffer, size_t count);

// Serializes a frame as it travels.
std::vector<uint8_t> frameBytes(const MessageHeader& header, const std::vector<uint8_t>& body = {});

}  // namespace qiro::testing
