// SPDX-License-Identifier: Apache-2.0
// Socket set-up, waits and transfers on Winsock.
//
// Winsock has no per-call "don't wait" flag: a transfer that must not block switches the socket
// to non-blocking mode around the one call. Sockets are made without handle inheritance, so a
// child process holds no connection open.
#include "gateway/socket_system.h"

#include <mstcpip.h>

#include <algorithm>

namespace qiro {
namespace {

constexpr size_t kMaxPieces = 4;

int fail() {
    socketError();
    return -1;
}

bool setTimeout(SOCKET socket, int option, int waitMs) {
    const DWORD timeout = DWORD(std::max(waitMs, 0));
    return setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&timeout),
                      sizeof timeout) == 0;
}

// Runs `transfer` with the socket non-blocking when `dontWait` says so; the socket is blocking
// again afterwards, and errno holds the transfer's error.
template <typename Transfer>
ssize_t withoutWaiting(SOCKET socket, bool dontWait, Transfer transfer) {
    if (dontWait && !setBlocking(socket, false))
        return -1;
    const int moved = transfer();
    const int error = moved == SOCKET_ERROR ? socketError() : 0;
    if (dontWait)
        setBlocking(socket, true);
    if (moved == SOCKET_ERROR) {
        errno = error;
        return -1;
    }
    return moved;
}

// Copies `message`'s pieces into Winsock's buffer records; false when there are too many.
bool toBuffers(const msghdr& message, WSABUF (&buffers)[kMaxPieces]) {
    if (message.msg_iovlen > kMaxPieces)
        return false;
    for (size_t i = 0; i < message.msg_iovlen; ++i) {
        buffers[i].buf = static_cast<char*>(message.msg_iov[i].iov_base);
        buffers[i].len = ULONG(std::min<size_t>(message.msg_iov[i].iov_len, ULONG(-1)));
    }
    return true;
}

}  // namespace

SOCKET openStreamSocket(int family, bool nonBlocking) {
    const SOCKET made = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) {
        socketError();
        return INVALID_SOCKET;
    }
    if (nonBlocking && !setBlocking(made, false)) {
        const int error = errno;
        closesocket(made);
        errno = error;
        return INVALID_SOCKET;
    }
    return made;
}

SOCKET acceptConnection(SOCKET listener, sockaddr* peer, socklen_t* length) {
    const SOCKET connection = accept(listener, peer, length);
    if (connection == INVALID_SOCKET) {
        socketError();
        return INVALID_SOCKET;
    }
    // An accepted socket takes the listener's non-blocking mode and inheritance; the connection
    // threads want it blocking and private.
    SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    if (!setBlocking(connection, true)) {
        const int error = errno;
        closesocket(connection);
        errno = error;
        return INVALID_SOCKET;
    }
    return connection;
}

bool setBlocking(SOCKET socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) == 0)
        return true;
    socketError();
    return false;
}

void claimPort(SOCKET listener) {
    const BOOL on = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

void shutDownSocket(SOCKET socket, int how) {
    shutdown(socket, how);
    // Winsock, unlike POSIX systems, leaves a receive already under way waiting after a local
    // shutdown (later ones fail at once): cancelling the socket's pending operations ends it.
    CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

int pollSockets(pollfd* entries, size_t count, int waitMs) {
    if (count == 0) {
        Sleep(waitMs < 0 ? INFINITE : DWORD(waitMs));
        return 0;
    }
    const int ready = WSAPoll(entries, ULONG(count), waitMs);
    return ready == SOCKET_ERROR ? fail() : ready;
}

bool setReceiveTimeout(SOCKET socket, int waitMs) {
    return setTimeout(socket, SO_RCVTIMEO, waitMs);
}

bool setSendTimeout(SOCKET socket, int waitMs) {
    return setTimeout(socket, SO_SNDTIMEO, waitMs);
}

bool setKeepAlive(SOCKET socket) {
    // Windows probes ten times, at the interval given, before it gives the connection up.
    tcp_keepalive settings{1, 60 * 1000, 10 * 1000};
    DWORD returned = 0;
    return WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
                    nullptr, nullptr) == 0;
}

int connectWithin(SOCKET socket, const sockaddr* address, socklen_t length, int waitMs) {
    if (!setBlocking(socket, false))
        return SOCKET_ERROR;
    int result = connect(socket, address, length);
    int error = result == 0 ? 0 : socketError();
    if (result != 0 && (error == EAGAIN || error == EINPROGRESS)) {
        // select rather than WSAPoll: older Windows versions' WSAPoll never reports a connect
        // that failed.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
        const int ready = select(0, nullptr, &writable, &failed, waitMs < 0 ? nullptr : &limit);
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready == SOCKET_ERROR) {
            error = socketError();
        } else if (FD_ISSET(socket, &failed)) {
            int outcome = 0;
            int size = sizeof outcome;
            getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &size);
            WSASetLastError(outcome != 0 ? outcome : WSAECONNREFUSED);
            error = socketError();
        } else {
            result = 0;
            error = 0;
        }
    }
    if (!setBlocking(socket, true))
        return SOCKET_ERROR;
    errno = error;
    return result == 0 ? 0 : SOCKET_ERROR;
}

ssize_t sendSome(SOCKET socket, const void* bytes, size_t count, bool dontWait) {
    const int length = int(std::min<size_t>(count, INT32_MAX));
    return withoutWaiting(socket, dontWait,
                          [&] { return send(socket, static_cast<const char*>(bytes), length, 0); });
}

ssize_t receiveSome(SOCKET socket, void* buffer, size_t count, bool dontWait, bool peek) {
    const int length = int(std::min<size_t>(count, INT32_MAX));
    return withoutWaiting(socket, dontWait, [&] {
        return recv(socket, static_cast<char*>(buffer), length, peek ? MSG_PEEK : 0);
    });
}

ssize_t sendPieces(SOCKET socket, const msghdr& message, bool dontWait) {
    WSABUF buffers[kMaxPieces];
    if (!toBuffers(message, buffers)) {
        errno = EINVAL;
        return -1;
    }
    return withoutWaiting(socket, dontWait, [&] {
        DWORD sent = 0;
        const int result =
            WSASend(socket, buffers, DWORD(message.msg_iovlen), &sent, 0, nullptr, nullptr);
        return result == 0 ? int(sent) : SOCKET_ERROR;
    });
}

ssize_t receivePieces(SOCKET socket, msghdr& message, bool dontWait) {
    WSABUF buffers[kMaxPieces];
    if (!toBuffers(message, buffers)) {
        errno = EINVAL;
        return -1;
    }
    return withoutWaiting(socket, dontWait, [&] {
        DWORD received = 0;
        DWORD flags = 0;
        const int result = WSARecv(socket, buffers, DWORD(message.msg_iovlen), &received, &flags,
                                   nullptr, nullptr);
        return result == 0 ? int(received) : SOCKET_ERROR;
    });
}

}  // namespace qiro
