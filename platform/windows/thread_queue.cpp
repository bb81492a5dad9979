// SPDX-License-Identifier: Apache-2.0
// The thread message loop on Windows: posted messages and the transport's work share the
// thread's completion port, so GetMessageA sleeps in one wait until either comes.
#include <map>

#include "platform/server_limits.h"
#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

// A packet that only wakes the thread: a message was posted.
constexpr ULONG_PTR kWakeKey = 1;
// How long an ending thread waits for its cancelled operations to report back.
constexpr uint64_t kEndGraceMs = 2000;

std::mutex registryLock;
std::map<DWORD, ThreadQueue*>& registry() {
    static auto* queues = new std::map<DWORD, ThreadQueue*>;
    return *queues;
}

// The thread's queue is kept in a fiber-local slot, not in a thread_local variable: the compiler's
// emulated thread-local storage may be gone before other thread-local objects end (the bus ends a
// thread's instances from one), and a queue found missing then would be made afresh, leaving the
// thread's pipes open for good. The slot's callback ends the thread's instances and its port when
// the thread ends.
void WINAPI endQueue(void* queue) {
    delete static_cast<ThreadQueue*>(queue);
}

DWORD queueSlot() {
    static const DWORD slot = FlsAlloc(endQueue);
    return slot;
}

}  // namespace

ThreadQueue* ThreadQueue::current() {
    if (queueSlot() == FLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    if (auto* queue = static_cast<ThreadQueue*>(FlsGetValue(queueSlot()))) {
        return queue;
    }
    {
        // While the slot's callback ends the queue, the slot reads empty: the registry still
        // knows the queue until it is gone.
        std::lock_guard lock(registryLock);
        auto found = registry().find(GetCurrentThreadId());
        if (found != registry().end()) {
            return found->second;
        }
    }
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) {
        return nullptr;
    }
    auto* queue = new (std::nothrow) ThreadQueue(GetCurrentThreadId(), port);
    if (queue == nullptr) {
        CloseHandle(port);
        return nullptr;
    }
    try {
        std::lock_guard lock(registryLock);
        registry()[queue->threadId] = queue;
    } catch (...) {
        CloseHandle(port);
        delete queue;
        return nullptr;
    }
    if (!FlsSetValue(queueSlot(), queue)) {
        delete queue;
        return nullptr;
    }
    return queue;
}

bool ThreadQueue::post(DWORD threadId, const MSG& message) {
    std::lock_guard lock(registryLock);
    auto found = registry().find(threadId);
    if (found == registry().end()) {
        return false;
    }
    ThreadQueue& queue = *found->second;
    {
        std::lock_guard postedGuard(queue.postedLock_);
        try {
            queue.posted_.push_back(message);
        } catch (...) {
            return false;
        }
    }
    PostQueuedCompletionStatus(queue.port_, 0, kWakeKey, nullptr);
    return true;
}

ThreadQueue::~ThreadQueue() {
    while (!watched_.empty()) {
        unwatch(*watched_.back());
    }
    while (!instances.empty()) {
        std::shared_ptr<Instance> instance = instances.back();
        closeInstance(*this, *instance);
    }
    work_.clear();
    // The cancelled operations' packets still come; each releases the object it names. An
    // operation that does not end within the grace time leaves its object behind.
    const uint64_t giveUp = GetTickCount64() + kEndGraceMs;
    while (outstanding > 0 && GetTickCount64() < giveUp) {
        waitOnce(kEndGraceMs, false);
    }
    {
        std::lock_guard lock(registryLock);
        registry().erase(threadId);
    }
    CloseHandle(port_);
}

void ThreadQueue::waitOnce(DWORD timeoutMs, bool nested) {
    timeoutMs = endLateHandshakes(timeoutMs);
    if (!watchChannels(timeoutMs)) {
        takePacket(timeoutMs);
    }
    endLateHandshakes(0);
    if (nested) {
        runWork();
    }
}

bool ThreadQueue::takePacket(DWORD timeoutMs) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, timeoutMs);
    if (overlapped != nullptr) {
        --outstanding;
        auto* operation = static_cast<PortOperation*>(overlapped);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (operation->kind == PortOperation::Listen) {
            static_cast<ListenPoint*>(operation->owner)->completed(error);
        } else {
            static_cast<PipeEnd*>(operation->owner)->completed(operation, error, bytes);
        }
    }
    return ok || overlapped != nullptr;
}

void ThreadQueue::limitHandshake(const std::shared_ptr<ServerConnection>& connection) {
    try {
        handshakes_.push_back(
            {GetTickCount64() + uint64_t(serverLimits().handshakeMs), connection});
    } catch (...) {
        // Without room to remember its deadline, a connection is not taken on trust.
        connection->endSilent();
    }
}

DWORD ThreadQueue::endLateHandshakes(DWORD timeoutMs) {
    while (!handshakes_.empty()) {
        std::shared_ptr<ServerConnection> connection = handshakes_.front().connection.lock();
        if (connection == nullptr || connection->closed() || connection->frameReceived()) {
            handshakes_.pop_front();
            continue;
        }
        const uint64_t now = GetTickCount64();
        const uint64_t at = handshakes_.front().at;
        if (at > now) {
            return at - now < timeoutMs ? DWORD(at - now) : timeoutMs;
        }
        handshakes_.pop_front();
        connection->endSilent();
    }
    return timeoutMs;
}

bool ThreadQueue::takePosted(MSG* message) {
    std::lock_guard lock(postedLock_);
    if (posted_.empty()) {
        return false;
    }
    *message = posted_.front();
    posted_.pop_front();
    return true;
}

void ThreadQueue::addWork(const std::shared_ptr<ServerConnection>& connection) {
    try {
        work_.push_back(connection);
    } catch (...) {
        // Without room to remember it, the frame is carried out at once.
        connection->serve();
    }
}

bool ThreadQueue::runWork() {
    bool ran = false;
    // Taken out first: a callback that waits in a transaction of its own comes back here.
    std::vector<std::weak_ptr<ServerConnection>> waiting;
    waiting.swap(work_);
    std::vector<std::weak_ptr<ServerConnection>> later;
    for (auto& entry : waiting) {
        std::shared_ptr<ServerConnection> connection = entry.lock();
        if (connection == nullptr || !connection->hasWork()) {
            continue;
        }
        if (connection->instance->waiting) {
            try {
                later.push_back(connection);
            } catch (...) {
            }
            continue;
        }
        connection->serve();
        ran = true;
    }
    try {
        work_.insert(work_.begin(), later.begin(), later.end());
    } catch (...) {
    }
    return ran;
}

}  // namespace qiro::platform::win

using namespace qiro::platform::win;

namespace {

// Waits for the thread's next posted message or transport work. Work is returned as the
// transport's message for DispatchMessageA to carry out, or, with `runWork`, carried out here
// until a posted message or the quit comes.
BOOL nextMessage(MSG* message, bool runWork) {
    ThreadQueue* queue = ThreadQueue::current();
    if (queue == nullptr || message == nullptr) {
        return -1;
    }
    while (true) {
        if (queue->takePosted(message)) {
            return message->message != WM_QUIT;
        }
        if (queue->hasWork()) {
            if (runWork) {
                queue->runWork();
                continue;
            }
            *message = MSG{};
            message->message = kTransportMessage;
            return TRUE;
        }
        queue->waitOnce(INFINITE, false);
    }
}

}  // namespace

BOOL GetMessageA(MSG* message, HWND, UINT, UINT) {
    return nextMessage(message, false);
}

BOOL qiro::platform::GetPostedMessage(MSG* message) {
    return nextMessage(message, true);
}

LRESULT DispatchMessageA(const MSG* message) {
    if (message != nullptr && message->message == kTransportMessage) {
        if (ThreadQueue* queue = ThreadQueue::current()) {
            queue->runWork();
        }
    }
    return 0;
}

void PostQuitMessage(int exitCode) {
    MSG quit{};
    quit.message = WM_QUIT;
    quit.wParam = WPARAM(exitCode);
    if (ThreadQueue::current() != nullptr) {
        ThreadQueue::post(GetCurrentThreadId(), quit);
    }
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG posted{};
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    if (!ThreadQueue::post(threadId, posted)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}
