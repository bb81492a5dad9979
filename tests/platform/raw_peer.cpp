// SPDX-License-Identifier: Apache-2.0
#include "tests/platform/raw_peer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/thread_state.h"

namespace qiro::testing {

using platform::FrameHeader;
using platform::FrameKind;

// The path is cut to one byte less than sun_path, so the zeroed address always keeps a terminator.
// Returns -1 when connect fails.
int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads runtimeDir/sock and skips names beginning with '.'. When several entries exist, the last
// one readdir returns wins. The result is empty when the folder cannot be opened or holds no such
// entry.
std::string onlySocket(const std::string& runtimeDir) {
    std::string folder = runtimeDir + "/sock";
    DIR* directory = opendir(folder.c_str());
    std::string found;
    // When opendir failed, the condition yields null, so the loop body never runs.
    while (dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        if (entry->d_name[0] != '.') {
            found = folder + "/" + entry->d_name;
        }
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return found;
}

namespace {

// The header's length field is `announced`, not the payload size, so a caller can send a cut-off
// or overlong frame. The whole frame goes in one sendmsg. The assertion fails the test unless that
// call takes every byte, and it returns from this function.
void sendFramePassing(int fd, FrameKind kind, uint32_t serial, uint32_t arg,
                      const std::string& payload, uint32_t announced, const int* passed,
                      int passedCount) {
    FrameHeader header{static_cast<uint32_t>(kind), serial, arg, announced};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += payload;
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // It is declared outside the branch so that the buffer the message points into lives until
    // sendmsg.
    platform::DescriptorControl control;
    if (passedCount > 0) {
        platform::attachDescriptors(message, control, passed, passedCount);
    }
    ASSERT_EQ(sendmsg(fd, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Waits until `fd` is readable, up to the deadline.
bool readableBefore(int fd, int64_t deadline) {
    // Returns false without polling once the deadline has passed.
    int64_t left = deadline - platform::monotonicMs();
    pollfd request{fd, POLLIN, 0};
    return left > 0 && poll(&request, 1, static_cast<int>(left)) == 1;
}

}  // namespace

void sendFrame(int fd, FrameKind kind, uint32_t serial, uint32_t arg, const std::string& payload,
               uint32_t announced, int passedFd) {
    // A passedFd of -1 turns into a descriptor count of 0.
    sendFramePassing(fd, kind, serial, arg, payload, announced, &passedFd, passedFd >= 0 ? 1 : 0);
}

void sendFrameWithDescriptors(int fd, FrameKind kind, uint32_t serial, uint32_t arg,
                              const std::string& payload, const std::vector<int>& passed) {
    // On too many descriptors, the fatal assertion returns from here before anything is sent.
    ASSERT_LE(passed.size(), size_t{platform::kMaxPassedDescriptors});
    sendFramePassing(fd, kind, serial, arg, payload, static_cast<uint32_t>(payload.size()),
                     passed.data(), static_cast<int>(passed.size()));
}

bool receiveFrame(int fd, int timeoutMs, FrameHeader* header, std::string* payload,
                  std::vector<int>* passed) {
    int64_t deadline = platform::monotonicMs() + timeoutMs;
    // The header comes with the descriptors; room for more than an honest peer passes.
    iovec part{header, sizeof *header};
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (!readableBefore(fd, deadline) || recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) !=
                                             static_cast<ssize_t>(sizeof *header)) {
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The count is the cmsg payload size divided by sizeof(int). Two descriptors give
            // (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int descriptor;
                // memcpy avoids assuming CMSG_DATA is aligned for int.
                std::memcpy(&descriptor, CMSG_DATA(c) + i * sizeof(int), sizeof descriptor);
                passed->push_back(descriptor);
            }
        }
    }
    // The payload is sized from the header's length. Each chunk waits against the same overall
    // deadline. End of file, an error or a timeout gives false, and descriptors already appended
    // stay in *passed.
    payload->assign(header->length, '\0');
    for (size_t filled = 0; filled < payload->size();) {
        ssize_t got = readableBefore(fd, deadline) ? recv(fd, payload->data() + filled,
                                                          payload->size() - filled, MSG_DONTWAIT)
                                                   : -1;
        if (got <= 0) {
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

// The name appears twice, each copy NUL-terminated. For "A" that is "A\0A\0", 4 bytes.
std::string connectPayload(const std::string& name) {
    return name + '\0' + name + '\0';
}

int connectedPeer(const std::string& runtimeDir, const std::string& name) {
    int fd = connectTo(onlySocket(runtimeDir));
    if (fd < 0) {
        return -1;
    }
    std::string names = connectPayload(name);
    sendFrame(fd, FrameKind::ConnectRequest, 1, 0, names, names.size());
    FrameHeader reply{};
    pollfd request{fd, POLLIN, 0};
    // Waits up to 10 s, then reads exactly one header. Only arg 1 counts as accepted. The reply's
    // kind is not checked, and any reply payload is left unread.
    if (poll(&request, 1, 10000) != 1 ||
        recv(fd, &reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) ||
        reply.arg != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool closedByServer(int fd, int timeoutMs) {
    int64_t deadline = platform::monotonicMs() + timeoutMs;
    char buffer[4096];
    // Each round polls with the time left and drops whatever it reads. It returns true on end of
    // file or ECONNRESET. A poll timeout, or a timeoutMs of 0 or less, gives false.
    for (int64_t left = timeoutMs; left > 0; left = deadline - platform::monotonicMs()) {
        pollfd request{fd, POLLIN, 0};
        if (poll(&request, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return true;
        }
    }
    return false;
}

}  // namespace qiro::testing
