// SPDX-License-Identifier: Apache-2.0
// Socket activation and readiness reports under systemd.
#include "tcp_to_bus/service_manager.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>

#include "gateway/gateway_socket.h"

namespace qiro {

// Either every passed descriptor is taken, or, at the first one that fails a check, all of them
// are closed and nothing is added; `listeners` grows only after every check has passed.
bool takeActivatedListeners(std::vector<Listener>& listeners, std::string& error) {
    // 1: LISTEN_FDS and LISTEN_PID are removed from the environment once read.
    const int count = sd_listen_fds(1);
    // sd_listen_fds gives a negative errno on failure, negated here for errorText; a count of 0
    // (no activation) returns true with nothing added, so main opens its own listeners.
    if (count < 0) {
        error = std::string("sockets from systemd: ") + errorText(-count);
        return false;
    }
    std::vector<Listener> taken;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // O_NONBLOCK is added to the flags the descriptor already has, so its other status flags
        // are kept.
        const int flags = fcntl(fd, F_GETFL);
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || flags < 0 ||
            fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            error = "descriptor " + std::to_string(fd) +
                    " from systemd is not a listening stream socket";
            for (int passed = SD_LISTEN_FDS_START; passed < SD_LISTEN_FDS_START + count; ++passed)
                close(passed);
            return false;
        }
        taken.push_back(
            {fd, addressText(reinterpret_cast<sockaddr*>(&address)) + " (from systemd)"});
    }
    listeners.insert(listeners.end(), taken.begin(), taken.end());
    return true;
}

void notifyReady(const std::vector<Listener>& listeners) {
    // The newline separates the READY and STATUS assignments; the status line names every listener
    // address, including those marked as coming from systemd.
    std::string status = "READY=1\nSTATUS=accepting connections on";
    for (const Listener& listener : listeners)
        status += " " + listener.address;
    sd_notify(0, status.c_str());
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1\nSTATUS=answering the calls in flight before the end");
}

}  // namespace qiro
