// SPDX-License-Identifier: Apache-2.0
#include "bench/support/syscall_counter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// The unwrapped calls, which the counter itself uses: counting its own would recurse.
extern "C" {
// With the linker's --wrap, these names reach libc's own mmap and close.
void* __real_mmap(void* at, size_t length, int protection, int flags, int fd, off_t offset);
int __real_close(int fd);
}

namespace qiro::bench {

namespace {

// The environment variable through which started programs find the counter's file.
constexpr const char* kCounterVariable = "QIRO_BENCH_SYSCALL_COUNTER";
// One page holds the three 8-byte counters.
constexpr size_t kPage = 4096;

// The counters' places in the shared page.
enum Counter { kSystemCalls, kAllocations, kMutexLocks };

// The page that shareSystemCallCounter mapped. A forked child inherits both this value and the
// mapping.
std::atomic<std::atomic<uint64_t>*> mapped{nullptr};

// MAP_SHARED, so every process that maps the same file adds to the same counters.
std::atomic<uint64_t>* mapCounter(int fd) {
    void* page = __real_mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(page);
}

// The shared counter: made by shareSystemCallCounter in this process or an ancestor that
// forked it, or mapped on first use from the file the environment names; null when none.
std::atomic<uint64_t>* counter() {
    // This fast path covers this process or a forked child of the one that made the page.
    if (std::atomic<uint64_t>* shared = mapped.load(std::memory_order_relaxed)) {
        return shared;
    }
    // Looked up once per process, on the first call without a page of its own. A null result stays
    // for the life of the process.
    static std::atomic<uint64_t>* inherited = []() -> std::atomic<uint64_t>* {
        const char* path = std::getenv(kCounterVariable);
        // O_CLOEXEC keeps this descriptor out of programs started later. They reopen the file by
        // its path.
        int fd = path != nullptr ? open(path, O_RDWR | O_CLOEXEC) : -1;
        if (fd < 0) {
            return nullptr;
        }
        std::atomic<uint64_t>* page = mapCounter(fd);
        // The mapping outlives the descriptor. __real_close keeps this close from being counted.
        __real_close(fd);
        return page;
    }();
    return inherited;
}

uint64_t counted(Counter which) {
    std::atomic<uint64_t>* shared = counter();
    // Reads 0 when there is no counter, so callers need not check for one.
    return shared != nullptr ? shared[which].load() : 0;
}

}  // namespace

// A relaxed add suffices: each add is atomic, and only the totals are read later.
void count(Counter which) {
    if (std::atomic<uint64_t>* shared = counter()) {
        shared[which].fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {}  // namespace

bool shareSystemCallCounter() {
    // Kept open for the life of the process, so that the programs it starts can open it too.
    int fd = memfd_create("qiro-bench-system-calls", MFD_CLOEXEC);
    std::atomic<uint64_t>* page = nullptr;
    // Sizing the file to a page makes it mappable. Any failing step returns false with no counter
    // set.
    if (fd < 0 || ftruncate(fd, kPage) != 0 || (page = mapCounter(fd)) == nullptr) {
        return false;
    }
    // Another process opens the same memfd through this path, such as /proc/1234/fd/3. The path
    // resolves only while this process lives.
    std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    // Stored before setenv, so this process and its forks count even when setenv fails.
    mapped.store(page);
    return setenv(kCounterVariable, path.c_str(), 1) == 0;
}

uint64_t systemCallsCounted() {
    return counted(kSystemCalls);
}

uint64_t allocationsCounted() {
    return counted(kAllocations);
}

uint64_t mutexLocksCounted() {
    return counted(kMutexLocks);
}

}  // namespace qiro::bench

// The wrappers: each counts, then makes the call.
#define QIRO_COUNTED_AS(which, result, name, parameters, arguments) \
    result __real_##name parameters;                                \
    result __wrap_##name parameters {                               \
        qiro::bench::count(qiro::bench::which);                     \
        return __real_##name arguments;                             \
    }
// Each use declares __real_name and defines __wrap_name. Linked with --wrap=name, the program's
// calls of name reach the wrapper, which counts and then calls libc.
#define QIRO_COUNTED(result, name, parameters, arguments) \
    QIRO_COUNTED_AS(kSystemCalls, result, name, parameters, arguments)

extern "C" {
// The parameter list and the argument list of each entry must name the same values in the same
// order.
QIRO_COUNTED(int, epoll_wait, (int fd, epoll_event* events, int max, int timeout),
             (fd, events, max, timeout))
QIRO_COUNTED(int, epoll_ctl, (int fd, int op, int target, epoll_event* event),
             (fd, op, target, event))
QIRO_COUNTED(ssize_t, read, (int fd, void* bytes, size_t count), (fd, bytes, count))
QIRO_COUNTED(ssize_t, write, (int fd, const void* bytes, size_t count), (fd, bytes, count))
QIRO_COUNTED(ssize_t, readv, (int fd, const iovec* pieces, int count), (fd, pieces, count))
QIRO_COUNTED(ssize_t, writev, (int fd, const iovec* pieces, int count), (fd, pieces, count))
QIRO_COUNTED(ssize_t, recv, (int fd, void* bytes, size_t count, int flags),
             (fd, bytes, count, flags))
QIRO_COUNTED(ssize_t, send, (int fd, const void* bytes, size_t count, int flags),
             (fd, bytes, count, flags))
QIRO_COUNTED(ssize_t, recvmsg, (int fd, msghdr* message, int flags), (fd, message, flags))
QIRO_COUNTED(ssize_t, sendmsg, (int fd, const msghdr* message, int flags), (fd, message, flags))
QIRO_COUNTED(int, poll, (pollfd * fds, nfds_t count, int timeout), (fds, count, timeout))
QIRO_COUNTED(int, accept4, (int fd, sockaddr* address, socklen_t* length, int flags),
             (fd, address, length, flags))
QIRO_COUNTED(int, close, (int fd), (fd))
QIRO_COUNTED(void*, mmap,
             (void* at, size_t length, int protection, int flags, int fd, off_t offset),
             (at, length, protection, flags, fd, offset))
QIRO_COUNTED(int, munmap, (void* at, size_t length), (at, length))
QIRO_COUNTED(int, sched_yield, (), ())
QIRO_COUNTED_AS(kAllocations, void*, malloc, (size_t size), (size))
QIRO_COUNTED_AS(kAllocations, void*, calloc, (size_t count, size_t size), (count, size))
QIRO_COUNTED_AS(kAllocations, void*, realloc, (void* at, size_t size), (at, size))
QIRO_COUNTED_AS(kAllocations, void*, aligned_alloc, (size_t alignment, size_t size),
                (alignment, size))
QIRO_COUNTED_AS(kMutexLocks, int, pthread_mutex_lock, (pthread_mutex_t * mutex), (mutex))
QIRO_COUNTED_AS(kMutexLocks, int, pthread_mutex_trylock, (pthread_mutex_t * mutex), (mutex))
}

// The program's operator new goes through the wrapped malloc, so that the C++ library's
// allocations for the bus's containers are counted too.
void* operator new(size_t size) {
    // A zero-size request becomes 1 byte, so a successful new never returns null. Calling malloc
    // here goes through its wrapper and counts as an allocation.
    void* at = malloc(size == 0 ? 1 : size);
    if (at == nullptr) {
        // Failure throws, as a throwing operator new must.
        throw std::bad_alloc();
    }
    return at;
}

void* operator new[](size_t size) {
    // The array form forwards to the single form and is counted the same way.
    return operator new(size);
}

// The nothrow forms return null on failure instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}

// free is not wrapped, so releases are not counted; only allocations are.
void operator delete(void* at) noexcept {
    free(at);
}

void operator delete[](void* at) noexcept {
    free(at);
}

// The sized forms ignore the size, since free needs none.
void operator delete(void* at, size_t) noexcept {
    free(at);
}

void operator delete[](void* at, size_t) noexcept {
    free(at);
}

void operator delete(void* at, const std::nothrow_t&) noexcept {
    free(at);
}

void operator delete[](void* at, const std::nothrow_t&) noexcept {
    free(at);
}
