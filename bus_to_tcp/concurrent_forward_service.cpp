// SPDX-License-Identifier: Apache-2.0
#include "bus_to_tcp/concurrent_forward_service.h"

#include <new>

#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace qiro {
namespace {

// Posted to the loop's thread when a lane finishes, so its wait for a message ends. The message
// loop ignores it.
constexpr UINT kLaneDone = 0x8001;

}  // namespace

// The constructing thread is recorded as the loop thread, so the service must be built on the
// thread whose message loop delivers its requests.
ConcurrentForwardService::ConcurrentForwardService(uint32_t sid, uint32_t type, const char* host,
                                                   uint32_t remoteSid, ForwardLimits limits,
                                                   uint32_t lanes, const TlsContext* tls,
                                                   const std::string& tlsName)
    : Service(sid), type_(type), loopThread_(GetCurrentThreadId()) {
    // A lane that cannot be made stops the building. The service then runs with fewer lanes, and
    // with none every request gives BusError.
    lanes_.reserve(lanes);
    for (uint32_t i = 0; i < lanes; ++i) {
        std::unique_ptr<TcpForwardService> exchange(
            new (std::nothrow) TcpForwardService(sid, type, host, remoteSid, limits));
        if (exchange == nullptr || exchange->host == nullptr)
            break;
        // TLS is set on each exchange before its worker thread exists, so no lock is needed.
        if (tls != nullptr)
            exchange->useTls(*tls, tlsName);
        auto lane = std::unique_ptr<Lane>(new (std::nothrow) Lane(std::move(exchange)));
        if (lane == nullptr)
            break;
        try {
            // The worker keeps a raw lane pointer. The lane's heap address stays the same when its
            // unique_ptr moves into `lanes_`.
            lane->worker = std::thread([this, raw = lane.get()] { work(*raw); });
        } catch (const std::system_error&) {
            // No thread was started, and the unique_ptr destroys the lane on leaving the scope.
            break;
        }
        lanes_.push_back(std::move(lane));
    }
}

ConcurrentForwardService::~ConcurrentForwardService() {
    for (auto& lane : lanes_) {
        {
            std::lock_guard guard(lane->lock);
            // `stopping` is set under the lock, so the worker's wait predicate cannot miss it
            // between checking and sleeping.
            lane->stopping = true;
        }
        lane->changed.notify_all();
        lane->worker.join();
    }
}

std::string ConcurrentForwardService::destination() const {
    return lanes_.empty() ? std::string() : lanes_.front()->exchange->destination();
}

void ConcurrentForwardService::work(Lane& lane) {
    std::unique_lock guard(lane.lock);
    for (;;) {
        // `done` stays true after a call finishes until handleRequest clears `call`, so a finished
        // call is never run twice.
        lane.changed.wait(guard, [&] { return lane.stopping || (lane.call && !lane.done); });
        if (lane.stopping)
            return;
        Call& call = *lane.call;
        // The lock is let go during the exchange, so idleLane and waitUntilDone on the loop thread
        // are not blocked by a slow remote.
        guard.unlock();
        call.status = lane.exchange->handleRequest(call.code, call.data, call.length, call.reply,
                                                   call.replyLength);
        guard.lock();
        lane.done = true;
        // The loop's thread is woken with the lock let go, so that it does not wake only to wait
        // for the lock.
        guard.unlock();
        lane.changed.notify_all();
        // The posted message makes GetMessageA return in dispatchUntilDone, which then rereads
        // `done`.
        PostThreadMessageA(loopThread_, kLaneDone, 0, 0);
        guard.lock();
    }
}

// A lane counts as idle only once its call pointer is cleared. A lane whose call finished but
// whose result has not been collected is still busy.
ConcurrentForwardService::Lane* ConcurrentForwardService::idleLane() {
    for (auto& lane : lanes_) {
        std::lock_guard guard(lane->lock);
        if (lane->call == nullptr)
            return lane.get();
    }
    return nullptr;
}

bool ConcurrentForwardService::dispatchUntilDone(Lane& lane) {
    for (;;) {
        // The acquire load pairs with the worker's store of `done`, so `call.status` written
        // before it is visible here.
        if (lane.done.load(std::memory_order_acquire))
            return true;
        MSG message;
        // GetMessageA gives 0 when it takes WM_QUIT. The caller then waits on the lane without
        // dispatching.
        if (GetMessageA(&message, nullptr, 0, 0) == 0)
            return false;
        // Dispatching can deliver another request to this service, which runs nested on this same
        // stack.
        DispatchMessageA(&message);
    }
}

void ConcurrentForwardService::waitUntilDone(Lane& lane) {
    std::unique_lock guard(lane.lock);
    lane.changed.wait(guard, [&] { return lane.done.load(); });
}

CallStatus ConcurrentForwardService::handleRequest(uint32_t code, uint8_t* data, uint32_t length,
                                                   uint8_t* reply, uint32_t* replyLength) {
    Lane* lane = idleLane();
    if (lane == nullptr)
        return CallStatus::BusError;
    // The call lives on this stack frame, and the lane points at it only until the pointer is
    // cleared below.
    Call call{code, data, length, reply, replyLength};
    {
        std::lock_guard guard(lane->lock);
        lane->call = &call;
        lane->done = false;
    }
    lane->changed.notify_all();
    // `depth_` counts nested handleRequest frames. With 8 lanes, the eighth nested request waits
    // without dispatching, because no lane would be left for a ninth.
    ++depth_;
    // Further requests are taken while lanes are left for them, and not once a quit came.
    const bool dispatch = depth_ < lanes_.size() && !quitSeen_;
    bool done = false;
    if (dispatch) {
        done = dispatchUntilDone(*lane);
        // A consumed WM_QUIT stops every deeper frame from dispatching too.
        quitSeen_ = !done;
    }
    // This blocks the loop thread on the lane's condition variable alone, without dispatching
    // messages.
    if (!done)
        waitUntilDone(*lane);
    --depth_;
    {
        std::lock_guard guard(lane->lock);
        // Clearing the pointer frees the lane. The result stays readable because `call` is local
        // to this frame.
        lane->call = nullptr;
    }
    // The loop that called the outermost dispatch must still see the quit.
    if (depth_ == 0 && quitSeen_) {
        quitSeen_ = false;
        // This reposts the quit that an inner GetMessageA consumed, so the outermost message loop
        // still ends.
        PostQuitMessage(0);
    }
    return call.status;
}

}  // namespace qiro
