// SPDX-License-Identifier: Apache-2.0
#include "bench/transport/round_trip.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/ddeml.h"
#include "platform/posix/shared_pool.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace qiro::bench {

namespace {

// Monotonic nanoseconds. For example, 3 s and 5 ns give 3000000005.
uint64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Pinned allows CPU 0 only; unpinned allows every CPU in the set. The setting is inherited by
// processes forked afterwards.
void place(Placement placement) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (placement.pinned) {
        CPU_SET(0, &cpus);
    } else {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(cpu, &cpus);
        }
    }
    // A failure is fatal only when pinned, because an unpinned run may stay wherever it already
    // runs.
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0 && placement.pinned) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
}

// Loops because send and recv may move fewer bytes than asked. Returns false on an error or on end
// of stream (0), which ends the server's loop when the client closes.
bool transfer(int fd, char* data, size_t length, bool sending) {
    while (length > 0) {
        // With MSG_NOSIGNAL, a closed peer yields an error instead of SIGPIPE.
        ssize_t done = sending ? send(fd, data, length, MSG_NOSIGNAL) : recv(fd, data, length, 0);
        if (done <= 0) {
            return false;
        }
        data += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

int warmUpCount(int iterations) {
    // A tenth of the iterations, at most 1000. For example, 20000 gives 1000 and 1000 gives 100.
    return iterations / 10 < 1000 ? iterations / 10 : 1000;
}

}  // namespace

// A forked child echoes each message back with its first byte flipped. The parent times one send
// plus one full receive per round.
std::vector<uint64_t> rawSocketRoundTrips(size_t bytes, int iterations, Placement placement) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    // Socket buffers large enough for a whole megabyte, as the transport's large path needs none.
    int bufferSize = 4 * 1024 * 1024;
    for (int fd : pair) {
        // Failures are not checked, so the kernel's limits decide the final sizes.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    std::string buffer(bytes, '\7');
    pid_t server = fork();
    // The child gets its own copy of buffer through fork and echoes into it.
    if (server == 0) {
        close(pair[0]);
        place(placement);
        while (transfer(pair[1], buffer.data(), bytes, false)) {
            buffer[0] ^= 1;  // the same edit the transport's server makes
            if (!transfer(pair[1], buffer.data(), bytes, true)) {
                break;
            }
        }
        _exit(0);
    }
    close(pair[1]);
    place(placement);
    std::vector<uint64_t> times;
    times.reserve(static_cast<size_t>(iterations));
    // i starts at minus the warm-up count, so early rounds run but are not recorded. With 1000
    // iterations, 100 warm-up rounds precede 1000 timed ones.
    for (int i = -warmUpCount(iterations); i < iterations; ++i) {
        uint64_t start = nowNs();
        if (!transfer(pair[0], buffer.data(), bytes, true) ||
            !transfer(pair[0], buffer.data(), bytes, false)) {
            std::fprintf(stderr, "raw ping-pong broke\n");
            std::exit(1);
        }
        if (i >= 0) {
            times.push_back(nowNs() - start);
        }
    }
    // Closing makes the child's recv return 0, so it exits and can be reaped.
    close(pair[0]);
    waitpid(server, nullptr, 0);
    return times;
}

namespace {

constexpr const char* kServiceName = "QIRO 1";

// Accepts every connect. For any other call it flips bit 0 of the first byte in place and
// acknowledges, so the caller can tell that the data went through the server.
HDDEDATA flipFirstByte(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
    if (type == XTYP_CONNECT) {
        return reinterpret_cast<HDDEDATA>(TRUE);
    }
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(data, &size);
    if (bytes == nullptr) {
        return nullptr;
    }
    if (size > 0) {
        bytes[0] ^= 1;
    }
    DdeUnaccessData(data);
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(DDE_FACK));
}

// Set before the SIGTERM handler is installed, so the handler posts to the serving thread.
DWORD serverThread = 0;

// WM_QUIT makes GetMessageA return false and ends the serving loop.
void quitOnSignal(int) {
    PostThreadMessageA(serverThread, WM_QUIT, 0, 0);
}

// Runs in the forked child and never returns. Exit code 2 means DDE could not start, and 3 means
// the ready byte could not be written.
[[noreturn]] void serveUntilTerminated(int readyFd, Placement placement) {
    place(placement);
    DWORD instance = 0;
    if (DdeInitializeA(&instance, flipFirstByte, APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS,
                       0) != DMLERR_NO_ERROR) {
        _exit(2);
    }
    serverThread = GetCurrentThreadId();
    signal(SIGTERM, quitOnSignal);
    HSZ name = DdeCreateStringHandleA(instance, kServiceName, CP_WINANSI);
    DdeNameService(instance, name, nullptr, DNS_REGISTER);
    // The byte is written only after the name is registered, so the parent's connect can find the
    // service.
    char ready = 'r';
    if (write(readyFd, &ready, 1) != 1) {
        _exit(3);
    }
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0)) {
        DispatchMessageA(&message);
    }
    DdeUninitialize(instance);
    _exit(0);
}

// The client needs no callback of its own.
HDDEDATA noCallback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return nullptr;
}

}  // namespace

std::vector<uint64_t> transportRoundTrips(size_t bytes, int iterations, Placement placement,
                                          bool sharedMemory) {
    // Set before the fork, so the server uses the same choice. It is set back to true at the end.
    qiro::platform::setSharedMemoryEnabled(sharedMemory);
    int ready[2];
    if (pipe(ready) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        serveUntilTerminated(ready[1], placement);
    }
    close(ready[1]);
    char byte;
    // Blocks until the server has registered its name, or fails if the child exits first.
    if (read(ready[0], &byte, 1) != 1) {
        std::fprintf(stderr, "transport server did not start\n");
        std::exit(1);
    }
    close(ready[0]);
    place(placement);
    DWORD instance = 0;
    DdeInitializeA(&instance, noCallback, APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS, 0);
    UINT format = RegisterClipboardFormatA("QIRO");
    HSZ name = DdeCreateStringHandleA(instance, kServiceName, CP_WINANSI);
    HCONV conversation = DdeConnect(instance, name, name, nullptr);
    if (conversation == nullptr) {
        std::fprintf(stderr, "transport connect failed\n");
        std::exit(1);
    }
    std::string request(bytes, '\7');
    std::string reply(bytes, '\0');
    // The data handle is built in two parts: up to 24 bytes, then the rest appended at that
    // offset. For example, 40 bytes give 24 then 16, and 1048576 give 24 then 1048552.
    const size_t headerBytes = bytes < 24 ? bytes : 24;
    std::vector<uint64_t> times;
    times.reserve(static_cast<size_t>(iterations));
    for (int i = -warmUpCount(iterations); i < iterations; ++i) {
        uint64_t start = nowNs();
        HDDEDATA item =
            DdeCreateDataHandle(instance, reinterpret_cast<const BYTE*>(request.data()),
                                static_cast<DWORD>(headerBytes), 0, name, format, HDATA_APPOWNED);
        item = DdeAddData(item, reinterpret_cast<const BYTE*>(request.data()) + headerBytes,
                          static_cast<DWORD>(bytes - headerBytes), static_cast<DWORD>(headerBytes));
        HDDEDATA done = DdeClientTransaction(reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE,
                                             conversation, name, format, XTYP_POKE, 30000, nullptr);
        // The reply is read back from the handle that was sent. The check below expects the
        // server's flipped first byte in it.
        DWORD got =
            DdeGetData(item, reinterpret_cast<BYTE*>(reply.data()), static_cast<DWORD>(bytes), 0);
        DdeFreeDataHandle(item);
        // Any failure ends the process: no acknowledgement, a short read, or an unchanged first
        // byte.
        if (done == nullptr || got != bytes || reply[0] != (request[0] ^ 1)) {
            std::fprintf(stderr, "transport poke failed: error 0x%x\n", DdeGetLastError(instance));
            std::exit(1);
        }
        if (i >= 0) {
            times.push_back(nowNs() - start);
        }
    }
    DdeDisconnect(conversation);
    DdeFreeStringHandle(instance, name);
    DdeUninitialize(instance);
    // SIGTERM leads to quitOnSignal, which posts WM_QUIT, and the child exits. waitpid then reaps
    // it before the next measurement forks another.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // Restores the default for the measurements that follow.
    qiro::platform::setSharedMemoryEnabled(true);
    return times;
}

}  // namespace qiro::bench
