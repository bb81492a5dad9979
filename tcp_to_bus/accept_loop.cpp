// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/accept_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gateway/gateway_log.h"
#include "gateway/gateway_socket.h"
#include "gateway/stop_wake.h"
#include "tcp_to_bus/connection_thread.h"
#include "tcp_to_bus/server_access.h"

namespace qiro {
namespace {

// Set from a signal handler or, on Windows, from the console's event thread.
std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

// How long to pause before accepting again when the process is short of descriptors or memory.
constexpr int kResourcePauseMs = 50;

// Accepts one connection from `listener` and hands it on. False when the listener failed.
bool acceptOne(const Listener& listener, ConnectionRegistry& registry) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const SOCKET connection =
        acceptConnection(listener.socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (connection == INVALID_SOCKET) {
        const int error = errno;
        const AcceptFailure failure = classifyAcceptFailure(error);
        if (failure == AcceptFailure::Listener) {
            logLine(LogPriority::Error, "accept on %s failed: %s", listener.address.c_str(),
                    errorText(error));
            return false;
        }
        if (failure == AcceptFailure::ShortOfResources) {
            logLine(LogPriority::Warning, "cannot accept on %s for now: %s",
                    listener.address.c_str(), errorText(error));
            std::this_thread::sleep_for(std::chrono::milliseconds(kResourcePauseMs));
        }
        return true;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    // Before a byte is read, and before it counts for any cap: a peer outside the allow-list
    // learns nothing of the gateway and takes nothing from the peers inside it.
    if (!serverAccess().allow.allows(address)) {
        const std::string refused = addressText(address);
        logEvent(LogPriority::Warning, "refused", refused, "refused %s: not in the allow-list",
                 refused.c_str());
        closesocket(connection);
        return true;
    }
    Connection* admitted =
        registry.admit(connection, addressText(address, false), addressText(address));
    if (admitted == nullptr)
        return true;
    logEvent(LogPriority::Info, "accepted", admitted->peer, "accepted %s on %s",
             admitted->peer.c_str(), listener.address.c_str());
    setNoDelay(connection);
    setKeepAlive(connection);
    startConnectionThread(admitted);
    return true;
}

}  // namespace

bool prepareStop() {
    return openStopWake();
}

bool acceptLoop(const std::vector<Listener>& listeners, ConnectionRegistry& registry) {
    std::vector<pollfd> waits;
    for (const Listener& listener : listeners)
        waits.push_back({listener.socket, POLLIN, 0});
    waits.push_back({stopWakeSocket(), POLLIN, 0});
    size_t working = listeners.size();
    while (!stopRequested() && working > 0) {
        if (pollSockets(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            logLine(LogPriority::Error, "waiting for connections failed: %s", errorText(errno));
            return false;
        }
        for (size_t i = 0; i < listeners.size() && !stopRequested(); ++i) {
            if (waits[i].revents == 0)
                continue;
            if (!acceptOne(listeners[i], registry)) {
                // poll skips negative descriptors: this listener is left out from now on.
                waits[i].fd = INVALID_SOCKET;
                --working;
            }
        }
    }
    return stopRequested();
}

void requestStop() {
    stopFlag = true;
    wakeStop();
}

bool stopRequested() {
    return stopFlag;
}

}  // namespace qiro
