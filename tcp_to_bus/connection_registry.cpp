// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/connection_registry.h"

namespace qiro {

bool Connection::awaitingFrame() {
    std::lock_guard guard(registry_.lock_);
    // One the stop found receiving reads no more (its reading side is shut) but may still take
    // what had arrived: a whole frame is served, anything less ends it.
    if (endedBy_ != nullptr || (registry_.stopping_ && state_ != State::Receiving))
        return false;
    // Idle since the first of several calls in one wait between frames.
    if (state_ != State::Idle) {
        state_ = State::Idle;
        idleSince_ = std::chrono::steady_clock::now();
    }
    return true;
}

void Connection::frameBegun() {
    std::lock_guard guard(registry_.lock_);
    state_ = State::Receiving;
}

bool Connection::frameReceived() {
    std::lock_guard guard(registry_.lock_);
    if (endedBy_ != nullptr)
        return false;
    state_ = State::Calling;
    return true;
}

void ConnectionRegistry::shutDown(Connection& connection, const char* why) {
    if (connection.endedBy_ != nullptr)
        return;
    connection.endedBy_ = why;
    ++ending_;
    releasePeerSlot(connection.peerAddress);
    shutDownSocket(connection.socket, SHUT_RDWR);
}

void ConnectionRegistry::releasePeerSlot(const std::string& peerAddress) {
    const auto fromPeer = perPeer_.find(peerAddress);
    if (fromPeer != perPeer_.end() && --fromPeer->second == 0)
        perPeer_.erase(fromPeer);
}

Connection* ConnectionRegistry::longestIdle(const std::string* peerAddress) {
    Connection* oldest = nullptr;
    for (Connection& connection : connections_)
        if (connection.state_ == Connection::State::Idle && connection.endedBy_ == nullptr &&
            (peerAddress == nullptr || connection.peerAddress == *peerAddress) &&
            (oldest == nullptr || connection.idleSince_ < oldest->idleSince_))
            oldest = &connection;
    return oldest;
}

Connection* ConnectionRegistry::admit(SOCKET socket, const std::string& peerAddress,
                                      const std::string& peer) {
    const char* refusal = nullptr;
    std::string shed;
    Connection* admitted = nullptr;
    {
        std::lock_guard guard(lock_);
        // Connections shut down but not yet gone count for neither cap: their room is free.
        const auto fromPeer = perPeer_.find(peerAddress);
        if (fromPeer != perPeer_.end() && fromPeer->second >= caps_.perPeer) {
            // Callers behind one address (a NAT) are not locked out by idle connections of
            // their own address: the one idle longest makes room.
            if (Connection* idle = longestIdle(&peerAddress)) {
                shed = idle->peer;
                shutDown(*idle, "shed for a new connection from its address");
            } else {
                refusal = "every connection of its address is busy";
            }
        } else if (connections_.size() - ending_ >= caps_.total) {
            if (Connection* idle = longestIdle()) {
                shed = idle->peer;
                shutDown(*idle, "shed for a new connection");
            } else {
                refusal = "every connection is busy";
            }
        }
        if (refusal == nullptr) {
            ++perPeer_[peerAddress];
            admitted = &connections_.emplace_back(*this, socket, peerAddress, peer);
        }
    }
    // Logged outside the lock: a slow standard error holds up no connection.
    if (!shed.empty())
        logEvent(LogPriority::Warning, "shed", peer,
                 "shedding the connection of %s, idle longest, for %s", shed.c_str(), peer.c_str());
    if (refusal != nullptr) {
        logEvent(LogPriority::Warning, "refused", peer, "refused %s: %s", peer.c_str(), refusal);
        closesocket(socket);
    }
    return admitted;
}

void ConnectionRegistry::leave(Connection* connection, LogPriority priority, const char* why) {
    std::string peer;
    {
        std::lock_guard guard(lock_);
        if (connection->endedBy_ != nullptr) {
            --ending_;
            why = connection->endedBy_;
        } else {
            releasePeerSlot(connection->peerAddress);
        }
        closesocket(connection->socket);
        peer = connection->peer;
        connections_.remove_if([connection](const Connection& c) { return &c == connection; });
        ++closing_;
    }
    // A stop waits for this point, and the log is written out before the program exits, so
    // the last connections' ends are in the log. Counted apart by reason, so a flood of one
    // kind of end hides no other.
    logEvent(priority, std::string("closed (") + why + ")", peer, "closed %s: %s", peer.c_str(),
             why);
    std::lock_guard guard(lock_);
    --closing_;
    // Notified under the lock, so a waiter cannot go on and destroy this object first.
    if (connections_.empty() && closing_ == 0)
        emptied_.notify_all();
}

void ConnectionRegistry::stopAll() {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (Connection& connection : connections_) {
        if (connection.state_ == Connection::State::Idle) {
            shutDown(connection, "the gateway is stopping");
        } else if (connection.state_ == Connection::State::Receiving) {
            // No more bytes are read: a frame whose bytes are all in is still served, while one
            // that waits for more ends at once, as if its peer had closed. A frame not yet whole
            // has made no call, so there is nothing to wait for.
            shutDownSocket(connection.socket, SHUT_RD);
        }
    }
}

ConnectionRegistry::Remaining ConnectionRegistry::waitUntilNone(int waitMs) {
    std::unique_lock guard(lock_);
    emptied_.wait_for(guard, std::chrono::milliseconds(waitMs),
                      [this] { return connections_.empty() && closing_ == 0; });
    return {connections_.size(), callsUnderWay()};
}

size_t ConnectionRegistry::count() {
    std::lock_guard guard(lock_);
    return connections_.size();
}

size_t ConnectionRegistry::busyCount() {
    std::lock_guard guard(lock_);
    return callsUnderWay();
}

size_t ConnectionRegistry::callsUnderWay() const {
    size_t calls = 0;
    for (const Connection& connection : connections_)
        calls += connection.state_ == Connection::State::Calling ? 1 : 0;
    return calls;
}

}  // namespace qiro
