// SPDX-License-Identifier: Apache-2.0
#include "raw_echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bus/message_header.h"
#include "support/loopback.h"

namespace qiro::bench {
namespace {

bool sendAll(int fd, const uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = send(fd, bytes + done, count - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The reply is made in place in the request's frame and leaves in one send, as dtcpqiro sends a
// reply in one gathered write.
void serveConnection(int fd) {
    // Nagle's algorithm is turned off so that each reply leaves at once instead of waiting to join
    // later writes.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The buffer starts at the header's size, and each body is read in behind that slot so that
    // the header and the body can leave together in one send.
    std::vector<uint8_t> frame(sizeof(MessageHeader));
    MessageHeader header{};
    while (testing::receiveExactly(fd, &header, sizeof header)) {
        // The header slot stays at the front and the body follows it. For example, a 40-byte body
        // gives a frame of sizeof(MessageHeader) + 40 bytes.
        frame.resize(sizeof header + header.lengthOrStatus);
        if (!testing::receiveExactly(fd, frame.data() + sizeof header, header.lengthOrStatus))
            break;
        // The request header becomes the reply header: the body length moves into capacityOrLength
        // and lengthOrStatus becomes 0. The body bytes go back unchanged.
        header.magic = kReplyMagic;
        header.capacityOrLength = header.lengthOrStatus;
        header.lengthOrStatus = 0;
        // The header was read into its own variable, so it must be copied over the frame's first
        // bytes before the single send.
        std::memcpy(frame.data(), &header, sizeof header);
        if (!sendAll(fd, frame.data(), frame.size()))
            break;
    }
    close(fd);
}

// This runs in the forked child and never returns. Each accepted connection gets a detached
// thread, and a failed accept is simply tried again.
[[noreturn]] void serve(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0)
            std::thread(serveConnection, fd).detach();
    }
}

}  // namespace

RawEchoServer::RawEchoServer() {
    // The address keeps port 0, so the kernel picks a free port, which getsockname then reads
    // back.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, SOMAXCONN) != 0)
        throw std::runtime_error("the raw echo server cannot listen");
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The child inherits the listener and accepts on it, while the parent closes its own copy.
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("the raw echo server cannot start");
    if (pid_ == 0)
        serve(listener);
    close(listener);
}

// SIGKILL ends the child's endless accept loop, and waitpid reaps the child so that no zombie is
// left behind.
RawEchoServer::~RawEchoServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace qiro::bench
