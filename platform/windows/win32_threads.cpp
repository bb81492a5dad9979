// SPDX-License-Identifier: Apache-2.0
// Thread start on Windows: through the C run time, so that a thread may use it freely, detached
// at once (its handle closed), with the layer's small default stack reserved rather than
// committed.
#include "platform/win32_threads.h"

#include <process.h>

#include <new>

namespace {

constexpr unsigned kDefaultStackSize = 256 * 1024;

struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

unsigned __stdcall runThread(void* start) {
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    return copy.routine(copy.parameter);
}

}  // namespace

HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    if (security != nullptr || creationFlags != 0 || routine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* start = new (std::nothrow) ThreadStart{routine, parameter};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    unsigned id = 0;
    const unsigned size = stackSize == 0 ? kDefaultStackSize : unsigned(stackSize);
    uintptr_t handle =
        _beginthreadex(nullptr, size, runThread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (handle == 0) {
        delete start;
        return nullptr;
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    if (threadId != nullptr) {
        *threadId = id;
    }
    // The thread's id stands for it: never 0, and nothing is owed back for it.
    return reinterpret_cast<HANDLE>(uintptr_t(id));
}
