// SPDX-License-Identifier: Apache-2.0
// What the gateways need of the system's sockets where POSIX sockets and Winsock differ. The calls
// that are alike in both (socket, bind, listen, getsockname, setsockopt for the common options,
// getaddrinfo, inet_ntop, closesocket) are used directly; everything else goes through the
// functions below, implemented once in posix/ and once in windows/.
//
// Errors are reported the POSIX way everywhere: a function that fails sets errno to an errno
// value (ETIMEDOUT, ECONNRESET, EAGAIN, ...), translated from the Winsock error on Windows, so
// the callers' handling and messages are the same on both systems.
#pragma once

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <sys/types.h>
#include <cerrno>

// The two fields of POSIX's scatter/gather records that the transfer loops use.
struct iovec {
    void* iov_base;
    size_t iov_len;
};
struct msghdr {
    iovec* msg_iov;
    size_t msg_iovlen;
};

constexpr int SHUT_RD = SD_RECEIVE;
constexpr int SHUT_RDWR = SD_BOTH;
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/win32_sockets.h"
#endif

namespace qiro {

// The error of the socket call that failed last on this thread, as an errno value; errno is set
// to it as well.
int socketError();

// A system error (an errno value) as text, for the log.
const char* errorText(int error);

// True for the error of a receive whose time limit (setReceiveTimeout) passed.
bool isReceiveTimeout(int error);

// A getaddrinfo failure as text.
std::string resolverErrorText(int failure);

// What a failed accept means for the loop that called it.
enum class AcceptFailure {
    // The attempt of one peer failed (it gave up before it was accepted): accept the next.
    OneConnection,
    // The process is short of descriptors or memory for a moment: pause, then accept again.
    ShortOfResources,
    // The listener itself is broken.
    Listener,
};
AcceptFailure classifyAcceptFailure(int error);

// A TCP stream socket that child processes do not inherit; non-blocking when asked. The socket,
// or INVALID_SOCKET with errno set.
SOCKET openStreamSocket(int family, bool nonBlocking);

// Accepts a connection from a non-blocking listener as a blocking socket that child processes do
// not inherit. INVALID_SOCKET with errno set (EAGAIN when none is waiting).
SOCKET acceptConnection(SOCKET listener, sockaddr* peer, socklen_t* length);

bool setBlocking(SOCKET socket, bool blocking);

// Readies a socket that is to listen: a restarted gateway gets its port back at once, while
// connections of its former run linger (Linux needs SO_REUSEADDR for that, Windows does it on its
// own), and no other process can take the port from under it (Windows needs
// SO_EXCLUSIVEADDRUSE for that, Linux refuses on its own).
void claimPort(SOCKET listener);

// Shuts the socket down as shutdown does (SHUT_RD or SHUT_RDWR), so that a thread blocked in a
// receive on it returns, and any later receive returns without waiting.
void shutDownSocket(SOCKET socket, int how);

// Waits up to `waitMs` milliseconds (-1: no limit) for one of `entries` to be ready, as poll
// does: the count of ready entries, 0 when the time passed, -1 with errno set on failure.
int pollSockets(pollfd* entries, size_t count, int waitMs);

// Bounds every later receive on the socket to `waitMs` milliseconds without progress (0: no
// bound); such a receive then fails with EAGAIN or ETIMEDOUT.
bool setReceiveTimeout(SOCKET socket, int waitMs);

// The same for sends.
bool setSendTimeout(SOCKET socket, int waitMs);

// Turns on TCP keepalive with probes after a minute of silence, so a peer that vanished without
// closing (a machine switched off, a cable pulled) is noticed within a few minutes.
bool setKeepAlive(SOCKET socket);

// Connects a blocking stream socket, giving up after `waitMs` milliseconds (errno ETIMEDOUT).
// The socket is blocking again afterwards. Returns 0, or SOCKET_ERROR with errno set.
int connectWithin(SOCKET socket, const sockaddr* address, socklen_t length, int waitMs);

// One send or receive on a connected stream socket, as the system call does: the bytes moved
// (0 from a receive: the peer closed), or -1 with errno set. With `dontWait` the call fails with
// EAGAIN instead of blocking. Sends never raise SIGPIPE; `peek` leaves the bytes queued.
ssize_t sendSome(SOCKET socket, const void* bytes, size_t count, bool dontWait);
ssize_t receiveSome(SOCKET socket, void* buffer, size_t count, bool dontWait, bool peek = false);

// The same with the bytes gathered from, or scattered into, the pieces of `message`.
ssize_t sendPieces(SOCKET socket, const msghdr& message, bool dontWait);
ssize_t receivePieces(SOCKET socket, msghdr& message, bool dontWait);

}  // namespace qiro
