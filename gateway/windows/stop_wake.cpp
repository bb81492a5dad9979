// SPDX-License-Identifier: Apache-2.0
// The stop wake-up on Windows: WSAPoll waits on sockets only, so the wake-up is a UDP socket on
// the loopback address connected to itself, to which wakeStop sends one datagram.
#include "gateway/stop_wake.h"

namespace qiro {
namespace {

SOCKET wakeSocket = INVALID_SOCKET;

}  // namespace

bool openStopWake() {
    const SOCKET made = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    u_long nonBlocking = 1;
    if (bind(made, generic, length) != 0 || getsockname(made, generic, &length) != 0 ||
        connect(made, generic, length) != 0 || ioctlsocket(made, FIONBIO, &nonBlocking) != 0) {
        closesocket(made);
        return false;
    }
    wakeSocket = made;
    return true;
}

SOCKET stopWakeSocket() {
    return wakeSocket;
}

void wakeStop() {
    if (wakeSocket == INVALID_SOCKET)
        return;
    const int savedErrno = errno;
    const int savedError = WSAGetLastError();
    send(wakeSocket, "", 1, 0);
    WSASetLastError(savedError);
    errno = savedErrno;
}

}  // namespace qiro
