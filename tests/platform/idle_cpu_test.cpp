// SPDX-License-Identifier: Apache-2.0
// After a burst of calls both ends of a conversation go back to sleep, whatever they spun on
// while the calls came: an idle server process and a caller thread that waits in its message
// loop use no CPU.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/platform/child_process.h"

namespace qiro::testing {
namespace {

// Keeps the calling thread (or the process it is about to become) on `cpu` when it may run
// there, so that caller and server run on two CPUs and spin for each other while the calls come.
void pinTo(int cpu) {
    cpu_set_t allowed;
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_ISSET(0, &allowed) &&
        CPU_ISSET(1, &allowed)) {
        sched_setaffinity(0, sizeof only, &only);
    }
}

int64_t cpuNanoseconds(clockid_t clock) {
    timespec used{};
    if (clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
}

TEST_F(TransportTest, BothEndsUseNoCpuOnceTheCallsStop) {
    ChildProcess server = startServerProcess("QIRO 54", {}, [] { pinTo(1); });
    ASSERT_EQ(server.readLine().rfind("ready ", 0), 0u);
    std::promise<DWORD> burstDone;
    std::thread caller([&] {
        pinTo(0);
        Client client;
        HCONV conversation = client.connect("QIRO 54");
        bool fine = conversation != nullptr;
        for (int i = 0; i < 3000 && fine; ++i) {
            std::string data(40, 'x');
            fine = client.poke(conversation, data) == DMLERR_NO_ERROR;
        }
        burstDone.set_value(fine ? GetCurrentThreadId() : 0);
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            DispatchMessageA(&message);
        }
    });
    DWORD callerThread = burstDone.get_future().get();
    ASSERT_NE(callerThread, 0u) << "the calls failed";
    clockid_t serverClock;
    clockid_t callerClock;
    ASSERT_EQ(clock_getcpuclockid(server.pid(), &serverClock), 0);
    ASSERT_EQ(pthread_getcpuclockid(caller.native_handle(), &callerClock), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t serverBefore = cpuNanoseconds(serverClock);
    int64_t callerBefore = cpuNanoseconds(callerClock);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int64_t serverUsed = cpuNanoseconds(serverClock) - serverBefore;
    int64_t callerUsed = cpuNanoseconds(callerClock) - callerBefore;

    PostThreadMessageA(callerThread, WM_QUIT, 0, 0);
    caller.join();
    // A clock tick is 10 ms; sleeping ends use next to nothing, a spinning one the whole time.
    EXPECT_LT(serverUsed, 1000000) << "ns of CPU used by the idle server in 3 s";
    EXPECT_LT(callerUsed, 1000000) << "ns of CPU used by the idle caller in 3 s";
}

}  // namespace
}  // namespace qiro::testing
