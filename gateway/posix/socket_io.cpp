// SPDX-License-Identifier: Apache-2.0
// Socket set-up, waits and transfers on POSIX systems.
#include <fcntl.h>
#include <netinet/tcp.h>

#include "gateway/socket_system.h"

namespace qiro {
namespace {

// Waits for a non-blocking connect to finish and gives its outcome.
int finishConnect(SOCKET socket, int waitMs) {
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        // After a signal, poll is restarted with the full wait, so EINTR never ends the wait
        // early.
        ready = poll(&entry, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    // A poll that times out leaves errno alone, so ETIMEDOUT is set for the caller to report.
    if (ready == 0)
        errno = ETIMEDOUT;
    if (ready <= 0)
        return SOCKET_ERROR;
    int error = 0;
    socklen_t size = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect: 0 for
    // success, else the error, which is put into errno.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return SOCKET_ERROR;
    if (error != 0) {
        errno = error;
        return SOCKET_ERROR;
    }
    return 0;
}

bool setTimeout(SOCKET socket, int option, int waitMs) {
    // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
    const timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

}  // namespace

SOCKET openStreamSocket(int family, bool nonBlocking) {
    // The flags are set when the socket is created, so no exec on another thread can inherit the
    // descriptor between creation and a later fcntl.
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

SOCKET acceptConnection(SOCKET listener, sockaddr* peer, socklen_t* length) {
    // Only SOCK_CLOEXEC is passed: on Linux the accepted socket does not take O_NONBLOCK from the
    // listener, so it blocks.
    return accept4(listener, peer, length, SOCK_CLOEXEC);
}

bool setBlocking(SOCKET socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, wanted) == 0;
}

void claimPort(SOCKET listener) {
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void shutDownSocket(SOCKET socket, int how) {
    shutdown(socket, how);
}

int pollSockets(pollfd* entries, size_t count, int waitMs) {
    return poll(entries, count, waitMs);
}

bool setReceiveTimeout(SOCKET socket, int waitMs) {
    return setTimeout(socket, SO_RCVTIMEO, waitMs);
}

bool setSendTimeout(SOCKET socket, int waitMs) {
    return setTimeout(socket, SO_SNDTIMEO, waitMs);
}

bool setKeepAlive(SOCKET socket) {
    const int on = 1;
    const int idleSeconds = 60;
    const int intervalSeconds = 10;
    const int probes = 6;
    // Probes start after 60 seconds of silence and repeat every 10 seconds; after 6 unanswered
    // ones, about 120 seconds in all, the connection fails.
    return setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds,
                      sizeof intervalSeconds) == 0 &&
           setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

int connectWithin(SOCKET socket, const sockaddr* address, socklen_t length, int waitMs) {
    if (!setBlocking(socket, false))
        return SOCKET_ERROR;
    int result = connect(socket, address, length);
    // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the attempt still
    // goes on, so both are finished by polling.
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR))
        result = finishConnect(socket, waitMs);
    // Saved because the fcntl calls in setBlocking may overwrite errno with their own.
    const int savedError = errno;
    if (!setBlocking(socket, true))
        return SOCKET_ERROR;
    errno = savedError;
    return result == 0 ? 0 : SOCKET_ERROR;
}

ssize_t sendSome(SOCKET socket, const void* bytes, size_t count, bool dontWait) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE.
    return send(socket, bytes, count, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
}

ssize_t receiveSome(SOCKET socket, void* buffer, size_t count, bool dontWait, bool peek) {
    return recv(socket, buffer, count, (dontWait ? MSG_DONTWAIT : 0) | (peek ? MSG_PEEK : 0));
}

ssize_t sendPieces(SOCKET socket, const msghdr& message, bool dontWait) {
    return sendmsg(socket, &message, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
}

ssize_t receivePieces(SOCKET socket, msghdr& message, bool dontWait) {
    return recvmsg(socket, &message, dontWait ? MSG_DONTWAIT : 0);
}

}  // namespace qiro
