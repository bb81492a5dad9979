#include "tcp_to_bus/connection_registry.h"

#include <sys/socket.h>

namespace qiro {

bool Connection::awaitingFrame() {
    std::lock_guard guard(registry_.lock_);
    if (registry_.stopping_ || endedBy_ != nullptr)
        return false;
    idle_ = true;
    idleSince_ = std::chrono::steady_clock::now();
    return true;
}

void Connection::frameBegun() {
    std::lock_guard guard(registry_.lock_);
    idle_ = false;
}

void ConnectionRegistry::shutDown(Connection& connection, const char* why) {
    if (connection.endedBy_ != nullptr)
        return;
    connection.endedBy_ = why;
    ++ending_;
    shutdown(connection.socket, SHUT_RDWR);
}

Connection* ConnectionRegistry::longestIdle() {
    Connection* oldest = nullptr;
    for (Connection& connection : connections_)
        if (connection.idle_ && connection.endedBy_ == nullptr &&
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
        uint32_t& fromPeer = perPeer_[peerAddress];
        if (fromPeer >= caps_.perPeer) {
            refusal = "its address has the most connections allowed";
        } else if (connections_.size() - ending_ >= caps_.total) {
            if (Connection* idle = longestIdle()) {
                shed = idle->peer;
                shutDown(*idle, "shed for a new connection");
            } else {
                refusal = "every connection is busy";
            }
        }
        if (refusal == nullptr) {
            ++fromPeer;
            admitted = &connections_.emplace_back(*this, socket, peerAddress, peer);
        } else if (fromPeer == 0) {
            perPeer_.erase(peerAddress);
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
        }
        if (--perPeer_[connection->peerAddress] == 0)
            perPeer_.erase(connection->peerAddress);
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
    for (Connection& connection : connections_)
        if (connection.idle_)
            shutDown(connection, "the gateway is stopping");
}

size_t ConnectionRegistry::waitUntilNone(int waitMs) {
    std::unique_lock guard(lock_);
    emptied_.wait_for(guard, std::chrono::milliseconds(waitMs),
                      [this] { return connections_.empty() && closing_ == 0; });
    return connections_.size();
}

size_t ConnectionRegistry::count() {
    std::lock_guard guard(lock_);
    return connections_.size();
}

size_t ConnectionRegistry::busyCount() {
    std::lock_guard guard(lock_);
    size_t busy = 0;
    for (const Connection& connection : connections_)
        busy += connection.idle_ ? 0 : 1;
    return busy;
}

}  // namespace qiro
