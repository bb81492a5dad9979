// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/shared_channel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qiro::platform {

namespace {

constexpr size_t kChannelBytes = (sizeof(ChannelLayout) + 4095) / 4096 * 4096;
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// A side reads its bell once in this many wake-ups when every ring is seen as an edge anyway. A
// wake-up takes the rings that came since the last one, a few at most, so the pipe (64 KiB)
// never fills and a ring never fails for want of room.
constexpr unsigned kWakesBetweenDrains = 64;

ChannelLayout* mapLayout(int fd) {
    void* address = mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : static_cast<ChannelLayout*>(address);
}

// A pipe whose write end this side keeps and whose read end goes to the peer.
bool makeBell(int* readEnd, int* writeEnd) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return true;
}

// The peer's read end of a bell, opened afresh: the descriptor passed shares its file status
// flags with the peer, which could make our reads block; a fresh open of the same pipe has flags
// of its own. -1 when `fd` is not the read end of a pipe.
int openBellForWatching(int fd) {
    struct stat info;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || flags < 0 ||
        (flags & O_ACCMODE) != O_RDONLY) {
        return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void drainBell(int fd) {
    char bytes[4096];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

// Whether the kernel reports each write to a pipe as a new edge to an edge-triggered epoll set,
// even when the pipe holds bytes already. Then a bell needs no read on every wake.
bool everyRingIsAnEdge() {
    static const bool result = [] {
        int readEnd = -1;
        int writeEnd = -1;
        int epollFd = epoll_create1(EPOLL_CLOEXEC);
        bool edges = false;
        if (epollFd >= 0 && makeBell(&readEnd, &writeEnd)) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLET;
            char byte = 1;
            edges = epoll_ctl(epollFd, EPOLL_CTL_ADD, readEnd, &event) == 0 &&
                    write(writeEnd, &byte, 1) == 1 && epoll_wait(epollFd, &event, 1, 0) == 1 &&
                    write(writeEnd, &byte, 1) == 1 && epoll_wait(epollFd, &event, 1, 0) == 1;
        }
        for (int fd : {readEnd, writeEnd, epollFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return edges;
    }();
    return result;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
char channelSynchronization;
#endif

bool fastPathEnabled() {
    static const bool enabled = [] {
        const char* setting = std::getenv("QIRO_FAST_PATH");
        return setting == nullptr || std::strcmp(setting, "off") != 0;
    }();
    return enabled;
}

int currentCpu() {
    return sched_getcpu();
}

bool SharedChannel::create(int* memoryFd, int* serverBellFd) {
    int fd = memfd_create("qiro-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return false;
    }
    if (ftruncate(fd, kChannelBytes) != 0 || fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0 ||
        (layout_ = mapLayout(fd)) == nullptr || !makeBell(&ringReaderFd_, &ringFd_)) {
        ::close(fd);
        close();
        return false;
    }
    // Fresh memory is zero, which would say that both sides ran on CPU 0.
    layout_->client.cpu.store(-1, std::memory_order_relaxed);
    layout_->server.cpu.store(-1, std::memory_order_relaxed);
    own_ = &layout_->client;
    peer_ = &layout_->server;
    *memoryFd = fd;
    *serverBellFd = ringReaderFd_;
    return true;
}

bool SharedChannel::adopt(int memoryFd, int requestBellFd, int* clientBellFd) {
    struct stat info;
    int seals = fcntl(memoryFd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
        fstat(memoryFd, &info) != 0 || static_cast<uint64_t>(info.st_size) != kChannelBytes) {
        return false;
    }
    if ((watchFd_ = openBellForWatching(requestBellFd)) < 0 ||
        (layout_ = mapLayout(memoryFd)) == nullptr || !makeBell(&ringReaderFd_, &ringFd_)) {
        close();
        return false;
    }
    own_ = &layout_->server;
    peer_ = &layout_->client;
    *clientBellFd = ringReaderFd_;
    return true;
}

bool SharedChannel::watchAnswerBell(int bellFd) {
    watchFd_ = openBellForWatching(bellFd);
    return watchFd_ >= 0;
}

void SharedChannel::close() {
    if (layout_ != nullptr) {
        munmap(layout_, kChannelBytes);
        layout_ = nullptr;
        own_ = nullptr;
        peer_ = nullptr;
    }
    for (int* fd : {&ringFd_, &ringReaderFd_, &watchFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void SharedChannel::takeFrom(SharedChannel& other) {
    close();
    std::swap(layout_, other.layout_);
    std::swap(own_, other.own_);
    std::swap(peer_, other.peer_);
    std::swap(ringFd_, other.ringFd_);
    std::swap(ringReaderFd_, other.ringReaderFd_);
    std::swap(watchFd_, other.watchFd_);
    std::swap(wakesSinceDrain_, other.wakesSinceDrain_);
}

void SharedChannel::announceSpinning(bool spinning) {
    uint32_t value = spinning ? 1 : 0;
    // Only this side writes its flag, so a relaxed look tells whether a store would change it.
    if (own_ != nullptr && own_->spinning.load(std::memory_order_relaxed) != value) {
        own_->spinning.store(value, std::memory_order_seq_cst);
    }
}

int SharedChannel::peerCpu() const {
    return peer_ != nullptr ? peer_->cpu.load(std::memory_order_relaxed) : -1;
}

void SharedChannel::ringUnlessSpinning() {
    int cpu = currentCpu();
    if (own_->cpu.load(std::memory_order_relaxed) != cpu) {
        own_->cpu.store(cpu, std::memory_order_relaxed);
    }
    // The publishing store and this load, like a side's end of spinning and its last look at the
    // channel, are sequentially consistent: either this side sees the peer still spinning, or
    // the peer's last look sees what was just published.
    if (peer_->spinning.load(std::memory_order_seq_cst) != 0) {
        return;
    }
    char byte = 1;
    // A full pipe (a peer that never reads) means a ring is pending already.
    ssize_t ignored = write(ringFd_, &byte, 1);
    (void)ignored;
}

void SharedChannel::noteWake() {
    if (!everyRingIsAnEdge() || ++wakesSinceDrain_ >= kWakesBetweenDrains) {
        wakesSinceDrain_ = 0;
        drainBell(watchFd_);
    }
}

}  // namespace qiro::platform
