#include "raw_echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bus/message_header.h"

namespace qiro::bench {
namespace {

bool receiveAll(int fd, void* buffer, size_t count) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = recv(fd, bytes + done, count - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Header and body in one system call, as dtcpqiro sends a reply.
bool sendFrame(int fd, MessageHeader& header, std::vector<uint8_t>& body) {
    iovec parts[2] = {{&header, sizeof header}, {body.data(), body.size()}};
    const size_t total = sizeof header + body.size();
    const ssize_t sent = writev(fd, parts, body.empty() ? 1 : 2);
    if (sent == ssize_t(total))
        return true;
    // Rare for small frames: finish with plain sends.
    size_t done = sent > 0 ? size_t(sent) : 0;
    std::vector<uint8_t> rest(total);
    std::copy_n(reinterpret_cast<uint8_t*>(&header), sizeof header, rest.begin());
    std::copy(body.begin(), body.end(), rest.begin() + sizeof header);
    while (done < total) {
        const ssize_t n = send(fd, rest.data() + done, total - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void serveConnection(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    MessageHeader header{};
    std::vector<uint8_t> body;
    while (receiveAll(fd, &header, sizeof header)) {
        body.resize(header.lengthOrStatus);
        if (!receiveAll(fd, body.data(), body.size()))
            break;
        header.magic = kReplyMagic;
        header.capacityOrLength = header.lengthOrStatus;
        header.lengthOrStatus = 0;
        if (!sendFrame(fd, header, body))
            break;
    }
    close(fd);
}

[[noreturn]] void serve(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0)
            std::thread(serveConnection, fd).detach();
    }
}

}  // namespace

RawEchoServer::RawEchoServer() {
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
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("the raw echo server cannot start");
    if (pid_ == 0)
        serve(listener);
    close(listener);
}

RawEchoServer::~RawEchoServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace qiro::bench
