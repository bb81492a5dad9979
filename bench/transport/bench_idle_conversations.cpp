// SPDX-License-Identifier: Apache-2.0
// Calls per second of an echo service while many conversations stay idle, beside the same with
// none: once with the idle conversations held open to the serving thread (as a gateway's
// connection threads hold theirs after one call each), once held by the calling thread itself.
// A wait that looked at every conversation would slow down with their number.
//
// Usage: bench_idle_conversations [idle] [seconds]   (default 2000 idle, 2 s per measurement)
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/ddeml.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kFlags = APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS | CBF_SKIP_CONNECT_CONFIRMS;
constexpr const char* kName = "QIRO 9";

HDDEDATA echo(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    // Every connect is welcome; every poke is answered as it came.
    return reinterpret_cast<HDDEDATA>(
        static_cast<uintptr_t>(type == XTYP_CONNECT ? TRUE : DDE_FACK));
}

HDDEDATA noCallback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return nullptr;
}

// An echo service on a thread of its own, until stop().
class Service {
  public:
    Service() : thread_([this] { run(); }) { threadId_ = started_.get_future().get(); }
    void stop() {
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

  private:
    void run() {
        DWORD instance = 0;
        DdeInitializeA(&instance, echo, kFlags, 0);
        HSZ name = DdeCreateStringHandleA(instance, kName, CP_WINANSI);
        bool ok =
            name != nullptr && DdeNameService(instance, name, nullptr, DNS_REGISTER) != nullptr;
        started_.set_value(GetCurrentThreadId());
        MSG message;
        while (ok && GetMessageA(&message, nullptr, 0, 0)) {
            DispatchMessageA(&message);
        }
        DdeUninitialize(instance);
    }
    std::promise<DWORD> started_;
    DWORD threadId_ = 0;
    std::thread thread_;
};

// Opens `count` conversations on the calling thread's new instance; false when one fails.
bool openIdle(DWORD* instance, int count) {
    if (DdeInitializeA(instance, noCallback, kFlags, 0) != DMLERR_NO_ERROR) {
        return false;
    }
    HSZ name = DdeCreateStringHandleA(*instance, kName, CP_WINANSI);
    for (int i = 0; i < count; ++i) {
        if (DdeConnect(*instance, name, name, nullptr) == nullptr) {
            return false;
        }
    }
    return true;
}

// Calls per second through one conversation of the calling thread, with `idleHere` idle
// conversations held by the same thread.
double callsPerSecond(int idleHere, double seconds) {
    DWORD idleInstance = 0;
    if (idleHere > 0 && !openIdle(&idleInstance, idleHere)) {
        std::fprintf(stderr, "could not open %d idle conversations\n", idleHere);
        std::exit(1);
    }
    DWORD instance = 0;
    DdeInitializeA(&instance, noCallback, kFlags, 0);
    HSZ name = DdeCreateStringHandleA(instance, kName, CP_WINANSI);
    HCONV conversation = DdeConnect(instance, name, name, nullptr);
    UINT format = RegisterClipboardFormatA("QIRO");
    BYTE bytes[40] = {};
    int64_t calls = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (int i = 0; i < 100; ++i, ++calls) {
            HDDEDATA item = DdeCreateDataHandle(instance, bytes, sizeof bytes, 0, nullptr, format,
                                                HDATA_APPOWNED);
            if (DdeClientTransaction(reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE,
                                     conversation, name, format, XTYP_POKE, 5000,
                                     nullptr) == nullptr) {
                std::fprintf(stderr, "call failed: %#x\n", DdeGetLastError(instance));
                std::exit(1);
            }
            DdeFreeDataHandle(item);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    DdeUninitialize(instance);
    if (idleInstance != 0) {
        DdeUninitialize(idleInstance);
    }
    return static_cast<double>(calls) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 2000;
    double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    if (idle < 1 || seconds <= 0) {
        std::fprintf(stderr, "Use: bench_idle_conversations [idle] [seconds]\n");
        return 2;
    }
    // Each conversation takes a descriptor at both ends, all in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(2 * idle + 64)) {
        std::fprintf(stderr, "needs %d descriptors, the limit is %lu\n", 2 * idle + 64,
                     static_cast<unsigned long>(limit.rlim_cur));
        return 1;
    }
    // A private runtime directory, so the benchmark neither sees nor disturbs other users of it.
    char directory[] = "/tmp/qiro-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("QIRO_RUNTIME_DIR", directory, 1);
    Service service;
    std::printf("40-byte calls per second through one conversation, %.1f s each\n", seconds);
    std::printf("no idle conversation                     %9.0f\n", callsPerSecond(0, seconds));
    double atCaller = callsPerSecond(idle, seconds);
    std::printf("%5d idle, held by the calling thread    %9.0f\n", idle, atCaller);
    // Held by another thread: only the serving thread has them among its connections.
    std::promise<bool> opened;
    std::promise<void> finished;
    std::thread holder([&] {
        DWORD held = 0;
        opened.set_value(openIdle(&held, idle));
        finished.get_future().wait();
        DdeUninitialize(held);
    });
    if (!opened.get_future().get()) {
        std::fprintf(stderr, "could not open %d idle conversations\n", idle);
        std::exit(1);
    }
    std::printf("%5d idle, held open to the service      %9.0f\n", idle,
                callsPerSecond(0, seconds));
    finished.set_value();
    holder.join();
    service.stop();
    nftw(
        directory, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}
