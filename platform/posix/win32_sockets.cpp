// SPDX-License-Identifier: Apache-2.0
#include "platform/win32_sockets.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

int WSAStartup(WORD versionRequested, WSADATA* data) {
    // The low byte is the major version and the high byte the minor, so 0x0101 is 1.1; anything
    // below 1.1 is refused.
    const BYTE major = versionRequested & 0xFF;
    const BYTE minor = versionRequested >> 8;
    if (major < 1 || (major == 1 && minor < 1))
        return WSAVERNOTSUPPORTED;
    // Ignored process-wide, so that writing to a socket whose peer has gone fails with EPIPE
    // rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = MAKEWORD(1, 1);
        data->wHighVersion = MAKEWORD(2, 2);
        std::strcpy(data->szDescription, "POSIX sockets");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() {
    return 0;
}

int closesocket(SOCKET socket) {
    return close(socket) == 0 ? 0 : SOCKET_ERROR;
}
