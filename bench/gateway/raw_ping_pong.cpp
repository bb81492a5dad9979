// SPDX-License-Identifier: Apache-2.0
#include "raw_ping_pong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace qiro::bench {
namespace {

// These round trips run before sampling starts and are never recorded.
constexpr int kWarmUp = 200;

// One loop serves both directions, because send and recv may each move only part of the bytes. A
// recv of 0 means the peer has closed, and false then ends the caller's loop.
bool moveAll(int fd, uint8_t* bytes, size_t count, bool sending) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = sending ? send(fd, bytes + done, count - done, MSG_NOSIGNAL)
                                  : recv(fd, bytes + done, count - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A connected TCP pair on loopback with TCP_NODELAY on both ends, as the gateways use.
void tcpPair(int ends[2]) {
    // Port 0 lets the kernel pick the port. A backlog of 1 is enough because exactly one connect
    // follows.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 1) != 0)
        throw std::runtime_error("cannot listen on loopback");
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    ends[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(ends[0], reinterpret_cast<sockaddr*>(&address), size) != 0)
        throw std::runtime_error("cannot connect on loopback");
    // The connect completes against the listen backlog before accept is called, so a single thread
    // can make both ends.
    ends[1] = accept(listener, nullptr, nullptr);
    close(listener);
    const int on = 1;
    for (int i = 0; i < 2; ++i)
        setsockopt(ends[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// This reads one whole message and writes it back. It stops when either step fails, for example
// when the other end closes.
void echoUntilClosed(int fd, size_t size) {
    std::vector<uint8_t> buffer(size);
    while (moveAll(fd, buffer.data(), size, false) && moveAll(fd, buffer.data(), size, true)) {
    }
}

// Passes each message from `in` on to `out` and the answer back, until either end closes.
void relayUntilClosed(int in, int out, size_t size) {
    // Only one message is in flight at a time, so one buffer holds both the request and the
    // answer.
    std::vector<uint8_t> buffer(size);
    while (moveAll(in, buffer.data(), size, false) && moveAll(out, buffer.data(), size, true) &&
           moveAll(out, buffer.data(), size, false) && moveAll(in, buffer.data(), size, true)) {
    }
}

// Starts `body` in a child process on `cpu` that keeps only the descriptors in `keep` of those in
// `all`.
template <typename Body>
pid_t startOn(int cpu, const std::vector<int>& all, const std::vector<int>& keep, Body body) {
    // The child closes every descriptor that is not in keep. Each socket end then stays open only
    // in the process that uses it, and a close anywhere reaches the next process as end of stream.
    const pid_t pid = fork();
    if (pid == 0) {
        runOn(cpu);
        for (int fd : all) {
            bool kept = false;
            for (int wanted : keep)
                kept = kept || wanted == fd;
            if (!kept)
                close(fd);
        }
        body();
        // _exit leaves the child without running the parent's atexit handlers or flushing its
        // copied stdio buffers.
        _exit(0);
    }
    if (pid < 0)
        throw std::runtime_error("cannot start a process of the raw chain");
    return pid;
}

// Times `count` round trips of `size` bytes on `fd`, after a warm-up.
std::vector<double> timeRoundTrips(int fd, size_t size, int count) {
    std::vector<uint8_t> message(size, 0x5A);
    std::vector<double> samples;
    // Each sample covers sending the message and receiving all of the echo. For example, a count
    // of 1000 runs 1200 round trips and returns 1000 samples in microseconds.
    for (int i = 0; i < kWarmUp + count; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        if (!moveAll(fd, message.data(), size, true) || !moveAll(fd, message.data(), size, false))
            throw std::runtime_error("raw round trip broke off");
        const auto end = std::chrono::steady_clock::now();
        if (i >= kWarmUp)
            samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    return samples;
}

}  // namespace

std::vector<double> rawRoundTrips(RawSocket kind, size_t size, int count, int echoCpu) {
    int ends[2];
    if (kind == RawSocket::TcpLoopback)
        tcpPair(ends);
    else if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        throw std::runtime_error("cannot make a Unix socket pair");
    // The child closes ends[0] so that its copy cannot keep the connection open after the parent
    // closes its own copy.
    const pid_t echo = fork();
    if (echo == 0) {
        runOn(echoCpu);
        close(ends[0]);
        echoUntilClosed(ends[1], size);
        _exit(0);
    }
    close(ends[1]);
    std::vector<double> samples = timeRoundTrips(ends[0], size, count);
    // Closing the last open copy of ends[0] lets the echo child's recv return 0, so the child
    // exits and waitpid can return.
    close(ends[0]);
    waitpid(echo, nullptr, 0);
    return samples;
}

std::vector<double> rawChainRoundTrips(size_t size, int count, int nearCpu, int farCpu) {
    int callerSide[2];
    int tcp[2];
    int serviceSide[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, callerSide) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, serviceSide) != 0)
        throw std::runtime_error("cannot make a Unix socket pair");
    tcpPair(tcp);
    // All six descriptors are listed. Each child keeps one or two of them, and this process keeps
    // only callerSide[0].
    const std::vector<int> all{callerSide[0], callerSide[1],  tcp[0],
                               tcp[1],        serviceSide[0], serviceSide[1]};
    const pid_t near = startOn(nearCpu, all, {callerSide[1], tcp[0]},
                               [&] { relayUntilClosed(callerSide[1], tcp[0], size); });
    const pid_t far = startOn(farCpu, all, {tcp[1], serviceSide[0]},
                              [&] { relayUntilClosed(tcp[1], serviceSide[0], size); });
    const pid_t echo =
        startOn(farCpu, all, {serviceSide[1]}, [&] { echoUntilClosed(serviceSide[1], size); });
    // Closing callerSide[0] later starts a chain of exits: the near relay's read fails and it
    // exits, which closes tcp[0]. The far relay then exits, closing serviceSide[0], and the echo
    // process ends in turn.
    for (int fd : all) {
        if (fd != callerSide[0])
            close(fd);
    }
    std::vector<double> samples = timeRoundTrips(callerSide[0], size, count);
    close(callerSide[0]);
    // All three children are waited for after that chain of closes has run its course.
    for (pid_t pid : {near, far, echo})
        waitpid(pid, nullptr, 0);
    return samples;
}

}  // namespace qiro::bench
