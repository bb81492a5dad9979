#include "tests/platform/raw_peer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/thread_state.h"

namespace qiro::testing {

using platform::FrameHeader;
using platform::FrameKind;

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

std::string onlySocket(const std::string& runtimeDir) {
    std::string folder = runtimeDir + "/sock";
    DIR* directory = opendir(folder.c_str());
    std::string found;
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

void sendFrame(int fd, FrameKind kind, uint32_t serial, uint32_t arg, const std::string& payload,
               uint32_t announced, int passedFd) {
    FrameHeader header{static_cast<uint32_t>(kind), serial, arg, announced};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += payload;
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    platform::DescriptorControl control;
    if (passedFd >= 0) {
        platform::attachDescriptor(message, control, passedFd);
    }
    ASSERT_EQ(sendmsg(fd, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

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
