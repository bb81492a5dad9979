// SPDX-License-Identifier: Apache-2.0
// The connections that dtcpqiro serves: admitted against the caps (in all and per peer address),
// shed when a fresh client needs the room of the longest idle one (of any peer at the total cap,
// of its own address at the per-peer cap), and ended in order when the server stops: idle ones
// at once, those receiving a frame as soon as it is found cut short (a whole one is served), those
// whose call has reached the bus once their reply is out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/gateway_log.h"
#include "gateway/socket_system.h"
#include "tcp_to_bus/socket_channel.h"

namespace qiro {

struct ConnectionCaps {
    uint32_t total = 1024;
    uint32_t perPeer = 256;
};

class ConnectionRegistry;

// One admitted connection. Its thread reports through the ConnectionActivity part.
class Connection final : public ConnectionActivity {
  public:
    Connection(ConnectionRegistry& registry, SOCKET socket, std::string peerAddress,
               std::string peer)
        : socket(socket),
          peerAddress(std::move(peerAddress)),
          peer(std::move(peer)),
          registry_(registry) {}

    bool awaitingFrame() override;
    void frameBegun() override;
    bool frameReceived() override;
    ConnectionRegistry& registry() const { return registry_; }

    const SOCKET socket;
    // The peer's address alone (the per-peer cap counts by it) and with its port, for the log.
    const std::string peerAddress;
    const std::string peer;

  private:
    friend class ConnectionRegistry;

    // Between frames; a frame coming in; its call on the bus and its reply under way.
    enum class State { Idle, Receiving, Calling };

    ConnectionRegistry& registry_;
    // Guarded by the registry's lock.
    State state_ = State::Receiving;
    std::chrono::steady_clock::time_point idleSince_{};
    // Set when the registry has shut the connection down: why, for the log.
    const char* endedBy_ = nullptr;
};

class ConnectionRegistry {
  public:
    explicit ConnectionRegistry(ConnectionCaps caps) : caps_(caps) {}

    // Takes a freshly accepted connection in, shedding the longest idle connection when the
    // total cap is reached. Null, with the socket closed, when it is refused: its peer has its
    // cap of connections, or every connection is busy. Refusals and shedding are logged.
    Connection* admit(SOCKET socket, const std::string& peerAddress, const std::string& peer);
    // Called by the connection's thread at its end: takes it out and closes its socket (only
    // here, so that no shutdown can reach a reused descriptor), and logs the end with `why`, or
    // with why the registry ended it when it did.
    void leave(Connection* connection, LogPriority priority, const char* why);

    // Stops every connection: idle ones are shut down now, those receiving a frame read no
    // more (so one not yet whole ends now, one whole is served), those with a call under way end
    // after their reply.
    void stopAll();
    // What a stop left behind: connections still open, and those of them whose call had
    // reached the bus (the others were waiting for a bus instance or for memory before their
    // frame was whole, and have made no call).
    struct Remaining {
        size_t connections;
        size_t calls;
    };
    // Waits up to `waitMs` milliseconds for every connection to end; gives what is left.
    Remaining waitUntilNone(int waitMs);
    size_t count();
    // Connections with a call under way (their frame received whole).
    size_t busyCount();

  private:
    friend class Connection;

    // With the lock held: ends `connection` (a shutdown its thread sees) for `why`. From then on
    // it counts for neither cap.
    void shutDown(Connection& connection, const char* why);
    // With the lock held: one connection fewer counts for `peerAddress`.
    void releasePeerSlot(const std::string& peerAddress);
    // With the lock held: connections whose frame came in whole, so that their call is made.
    size_t callsUnderWay() const;
    // The connection idle longest, of any peer or of `peerAddress` only; null when none is idle.
    Connection* longestIdle(const std::string* peerAddress = nullptr);

    ConnectionCaps caps_;
    std::mutex lock_;
    std::condition_variable emptied_;
    std::list<Connection> connections_;
    // Connections per peer address, those shut down left out.
    std::unordered_map<std::string, uint32_t> perPeer_;
    // Connections shut down whose threads have not left yet; they no longer count for the caps.
    size_t ending_ = 0;
    // Connections that have left and whose closing line is still being written.
    size_t closing_ = 0;
    bool stopping_ = false;
};

}  // namespace qiro
