// SPDX-License-Identifier: Apache-2.0
// Fuzz target for a server's reading of a connection, fed as a hostile local peer would: any
// bytes, descriptors of shared memory of any size, sealed or not, passed anywhere in the stream,
// and a half-close at any point. The server must never crash, must end the connection once the
// peer has finished, and must keep nothing of it afterwards.
//
// The input is a list of steps; each begins with a byte whose value modulo 4 chooses it:
//   0  bytes: a 16-bit little-endian count, then that many bytes, written to the socket
//   1  memory: a flags byte (bit 0 sealed, bit 1 larger than the largest item), a 16-bit size
//      in KiB, then one byte written with the memfd passed alongside
//   2  the server runs what is ready
//   3  the peer ends its writing
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/dde_objects.h"
#include "platform/posix/thread_state.h"
#include "platform/server_limits.h"
#include "tests/platform/poke_answer.h"
#include "tests/platform/raw_peer.h"

namespace {

using namespace qiro::platform;

HDDEDATA serve(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
    return qiro::testing::answerPoke(type, data, qiro::testing::invertAll);
}

struct Server {
    DWORD instance = 0;
    std::string runtimeDir;
    std::string socketPath;
};

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    return remove(path);
}

// One serving instance for the whole run, on this thread, in a runtime directory of its own
// that is removed at exit (the object is never destroyed, so that the exit handler can use it).
Server& server() {
    static Server& made = *[] {
        auto* made = new Server;
        Server& result = *made;
        char pattern[] = "/tmp/qiro-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        setenv("QIRO_RUNTIME_DIR", pattern, 1);
        HSZ name = nullptr;
        if (DdeInitializeA(&result.instance, serve, APPCMD_FILTERINITS, 0) != DMLERR_NO_ERROR ||
            (name = DdeCreateStringHandleA(result.instance, "QIRO 1", CP_WINANSI)) == nullptr ||
            DdeNameService(result.instance, name, nullptr, DNS_REGISTER) == nullptr) {
            std::abort();
        }
        result.runtimeDir = pattern;
        result.socketPath = qiro::testing::onlySocket(pattern);
        // The instance ends with the thread's state, before exit handlers run.
        std::atexit(
            [] { nftw(server().runtimeDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); });
        return made;
    }();
    return made;
}

void runServer() {
    bool woken = false;
    pollThread(*ThreadState::existing(), 0, true, &woken);
}

// Reads what the server sent; true once it closed its end.
bool drainPeer(int fd) {
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
        if (got < 0) {
            return false;
        }
    }
}

// Writes all of `bytes`, letting the server read between tries; false when the server closed.
bool writeAll(int fd, const uint8_t* bytes, size_t count, int passed) {
    for (int tries = 0; tries < 1000; ++tries) {
        iovec part{const_cast<uint8_t*>(bytes), count};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        DescriptorControl control;
        if (passed >= 0) {
            attachDescriptor(message, control, passed);
        }
        ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<size_t>(sent);
            passed = -1;
        }
        if (count == 0) {
            return true;
        }
        runServer();
        if (drainPeer(fd)) {
            return false;
        }
    }
    return false;
}

int sharedMemory(uint8_t flags, uint16_t kibibytes) {
    size_t size = flags & 2 ? kMaxMappedBufferSize + (size_t{kibibytes} + 1) * 1024
                            : size_t{kibibytes} % 1025 * 1024;
    int memory = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0 || ftruncate(memory, static_cast<off_t>(size)) != 0) {
        std::abort();
    }
    if (flags & 1) {
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    }
    return memory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& served = server();
    int fd = qiro::testing::connectTo(served.socketPath);
    if (fd < 0) {
        std::abort();
    }
    bool open = true;  // until a write fails: the server closed, or the peer half-closed
    bool halfClosed = false;
    size_t at = 0;
    while (open && at < size) {
        uint8_t step = data[at++] % 4;
        if (step == 0 && size - at >= 2) {
            size_t count = data[at] | (size_t{data[at + 1]} << 8);
            at += 2;
            count = count < size - at ? count : size - at;
            open = halfClosed || writeAll(fd, data + at, count, -1);
            at += count;
        } else if (step == 1 && size - at >= 4) {
            int memory =
                sharedMemory(data[at], static_cast<uint16_t>(data[at + 1] | data[at + 2] << 8));
            open = halfClosed || writeAll(fd, data + at + 3, 1, memory);
            close(memory);
            at += 4;
        } else if (step == 2) {
            runServer();
            open = !drainPeer(fd);
        } else if (step == 3) {
            shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
    }
    // The peer has finished: the server must end the connection and keep nothing of it.
    shutdown(fd, SHUT_WR);
    bool closed = false;
    for (int rounds = 0; rounds < 1000 && !closed; ++rounds) {
        runServer();
        closed = drainPeer(fd);
    }
    close(fd);
    Instance* instance = findInstance(served.instance);
    if (!closed || instance == nullptr || !instance->servers.empty()) {
        std::abort();
    }
    return 0;
}
