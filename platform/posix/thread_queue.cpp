// SPDX-License-Identifier: Apache-2.0
// The thread message queue: posted messages, the quit flag and the transport's ready work.
//
// Each thread that uses its queue claims a QueueSlot: an entry of a list that only ever grows and
// whose entries are reused, never freed, so that a signal handler can walk it, find a thread by
// id and post the quit message with nothing but atomic operations and a write() to the slot's
// eventfd. The eventfd belongs to the thread that holds the slot and is closed when that thread
// ends; a poster announces itself in the slot's `posters` count before it looks at the owner, and
// the ending thread waits for that count to drop before closing, so a write never reaches a
// descriptor number that has been closed and given to something else.
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <unordered_map>

#include "platform/posix/shared_channel.h"
#include "platform/posix/thread_state.h"
#include "platform/win32_threads.h"

namespace qiro::platform {

// Owner values besides thread ids: free, being set up, inherited by a forked child.
constexpr DWORD kFreeSlot = 0;
constexpr DWORD kClaimingSlot = 0xFFFFFFFE;
constexpr DWORD kInheritedSlot = 0xFFFFFFFF;

struct QueueSlot {
    std::atomic<DWORD> owner{kFreeSlot};
    std::atomic<int> posters{0};
    std::atomic<int> quitPending{0};
    std::atomic<intptr_t> exitCode{0};
    std::atomic<int> wakeFd{-1};
    QueueSlot* next = nullptr;  // set before the slot is published, never changed after
};

namespace {

std::atomic<QueueSlot*> slotList{nullptr};
// Never destroyed: threads may still post while the program exits.
std::mutex& threadsMutex = *new std::mutex;
auto& threadsById = *new std::unordered_map<DWORD, ThreadState*>;

// The epoll key of the wake descriptor; objects get keys from 1 up.
constexpr uint64_t kWakeToken = 0;

void drainWake(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

void wake(int fd) {
    uint64_t one = 1;
    int saved = errno;
    // A full counter means a wake-up is pending already; nothing else can go wrong here.
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

// Gives the slot an eventfd and then to `threadId`; false (slot freed) when none can be had.
bool equipSlot(QueueSlot* slot, DWORD threadId) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        slot->owner.store(kFreeSlot);
        return false;
    }
    slot->wakeFd.store(fd);
    slot->quitPending.store(0);
    slot->owner.store(threadId);
    return true;
}

QueueSlot* claimSlot(DWORD threadId) {
    for (QueueSlot* slot = slotList.load(std::memory_order_acquire); slot != nullptr;
         slot = slot->next) {
        DWORD free = kFreeSlot;
        if (slot->owner.compare_exchange_strong(free, kClaimingSlot)) {
            return equipSlot(slot, threadId) ? slot : nullptr;
        }
    }
    auto* slot = new (std::nothrow) QueueSlot;
    if (slot == nullptr) {
        return nullptr;
    }
    slot->owner.store(kClaimingSlot);
    if (!equipSlot(slot, threadId)) {
        delete slot;
        return nullptr;
    }
    QueueSlot* head = slotList.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!slotList.compare_exchange_weak(head, slot, std::memory_order_release,
                                             std::memory_order_relaxed));
    return slot;
}

// Hands the slot back and closes its eventfd once no poster can still be writing to it.
void releaseSlot(QueueSlot* slot) {
    slot->owner.store(kClaimingSlot);
    while (slot->posters.load() != 0) {
        sched_yield();
    }
    close(slot->wakeFd.exchange(-1));
    slot->owner.store(kFreeSlot);
}

// Async-signal-safe: atomics and write() only. Wakes thread `threadId` after `mark` has set what
// the wake-up is for; false when the thread has no queue.
template <typename Mark>
bool wakeThread(DWORD threadId, Mark mark) {
    for (QueueSlot* slot = slotList.load(std::memory_order_acquire); slot != nullptr;
         slot = slot->next) {
        slot->posters.fetch_add(1);
        bool found = slot->owner.load() == threadId;
        if (found) {
            mark(*slot);
            wake(slot->wakeFd.load());
        }
        slot->posters.fetch_sub(1);
        if (found) {
            return true;
        }
    }
    return false;
}

thread_local std::unique_ptr<ThreadState> currentState;

// A forked child inherits the state of the thread that forked, with the instances, sockets and
// registrations of the parent, and the parent's queue slots. None of them is the child's: it
// forgets them without closing or unregistering anything, and starts afresh on its first use of
// the queue.
void forgetStateInChild() {
    ThreadState* inherited = currentState.release();
    (void)inherited;
    for (QueueSlot* slot = slotList.load(); slot != nullptr; slot = slot->next) {
        slot->owner.store(kInheritedSlot);
    }
}

const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetStateInChild);

bool watchWake(int epollFd, int wakeFd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeToken;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) == 0;
}

}  // namespace

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ThreadState* ThreadState::existing() {
    return currentState.get();
}

ThreadState* ThreadState::current() {
    if (currentState) {
        return currentState.get();
    }
    DWORD id = GetCurrentThreadId();
    QueueSlot* slot = claimSlot(id);
    if (slot == nullptr) {
        return nullptr;
    }
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || !watchWake(epollFd, slot->wakeFd.load())) {
        if (epollFd >= 0) {
            close(epollFd);
        }
        releaseSlot(slot);
        return nullptr;
    }
    auto* state = new (std::nothrow) ThreadState(id, slot, epollFd);
    if (state == nullptr) {
        close(epollFd);
        releaseSlot(slot);
        return nullptr;
    }
    try {
        std::lock_guard lock(threadsMutex);
        threadsById[id] = state;
    } catch (...) {
        delete state;
        return nullptr;
    }
    currentState.reset(state);
    return state;
}

ThreadState::~ThreadState() {
    closeThreadInstances(*this);
    {
        std::lock_guard lock(threadsMutex);
        threadsById.erase(threadId);
    }
    // Objects that outlive the thread's state (held elsewhere) must not reach back into it.
    for (auto& [token, weak] : watched_) {
        if (auto object = weak.lock()) {
            object->state_ = nullptr;
        }
    }
    for (Pollable* object : dirty_) {
        object->state_ = nullptr;
    }
    for (auto& [when, weak] : deadlines_) {
        if (auto object = weak.lock()) {
            object->state_ = nullptr;
        }
    }
    for (Pollable* object : expected_) {
        object->expected_ = false;
        object->state_ = nullptr;
    }
    close(epollFd);
    releaseSlot(slot);
}

Pollable::Pollable() : state_(ThreadState::existing()) {
    // Registered at the thread's next wait, when the object is owned by a shared_ptr.
    refresh();
}

namespace {

// Notes an object once in one of its thread's lists (`noted` says whether it is there). Without
// room to note it, it stays out: the caller's fallback covers that.
void noteOnce(std::vector<Pollable*>& list, Pollable* object, bool& noted) {
    if (noted) {
        return;
    }
    try {
        list.push_back(object);
        noted = true;
    } catch (...) {
    }
}

void takeOut(std::vector<Pollable*>& list, Pollable* object, bool& noted) {
    if (!noted) {
        return;
    }
    auto found = std::find(list.begin(), list.end(), object);
    if (found != list.end()) {
        list.erase(found);
    }
    noted = false;
}

}  // namespace

Pollable::~Pollable() {
    forgetDescriptor();
    clearDeadline();
    stopExpecting();
    if (state_ != nullptr) {
        takeOut(state_->dirty_, this, dirty_);
        if (token_ != 0) {
            state_->watched_.erase(token_);
        }
    }
}

void Pollable::refresh() {
    // Not noted for want of room, the object is looked at after its next event instead.
    if (state_ != nullptr) {
        noteOnce(state_->dirty_, this, dirty_);
    }
}

void Pollable::expect() {
    // Not noted for want of room, its work is found through its descriptor only: the peer must
    // then ring, so the object says it is watched only once it is noted.
    if (state_ != nullptr) {
        noteOnce(state_->expected_, this, expected_);
        if (expected_) {
            expectedAtNs_ = monotonicNs();
            state_->noteClockRead(expectedAtNs_);
            announceSpinning(true);
        }
    }
}

void Pollable::stopExpecting() {
    if (state_ != nullptr) {
        takeOut(state_->expected_, this, expected_);
    }
}

void Pollable::forgetDescriptor() {
    if (watchedFd_ >= 0 && state_ != nullptr) {
        epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, watchedFd_, nullptr);
    }
    watchedFd_ = -1;
    watchedEvents_ = 0;
}

void Pollable::setDeadline(int64_t monotonicMsAt) {
    clearDeadline();
    if (state_ == nullptr) {
        return;
    }
    try {
        deadline_ = state_->deadlines_.emplace(monotonicMsAt, weak_from_this());
        hasDeadline_ = true;
    } catch (...) {
        // Out of memory: the deadline is not kept; the caller's object simply lives on.
    }
}

void Pollable::clearDeadline() {
    if (hasDeadline_ && state_ != nullptr) {
        state_->deadlines_.erase(deadline_);
    }
    hasDeadline_ = false;
}

void ThreadState::applyRefreshes() {
    // The two lists trade places, so neither gives up its room: no allocation per wait.
    std::vector<Pollable*>& batch = refreshing_;
    batch.swap(dirty_);
    for (Pollable* object : batch) {
        object->dirty_ = false;
        ++interestReads;
        pollfd request = object->pollRequest();
        uint32_t events = 0;
        if (request.fd >= 0) {
            events = (request.events & POLLIN ? uint32_t{EPOLLIN} : 0u) |
                     (request.events & POLLOUT ? uint32_t{EPOLLOUT} : 0u);
        }
        if (events != 0 && object->edgeTriggered_) {
            events |= EPOLLET;
        }
        if (events == 0) {
            // Nothing to wait for: out of the set, or hang-ups would be reported without end.
            object->forgetDescriptor();
            continue;
        }
        if (request.fd == object->watchedFd_ && events == object->watchedEvents_) {
            continue;
        }
        if (object->token_ == 0) {
            try {
                object->token_ = ++lastToken_;
                watched_.emplace(object->token_, object->weak_from_this());
            } catch (...) {
                object->token_ = 0;
                object->refresh();
                continue;
            }
        }
        epoll_event event{};
        event.events = events;
        event.data.u64 = object->token_;
        int operation = EPOLL_CTL_ADD;
        if (object->watchedFd_ == request.fd) {
            operation = EPOLL_CTL_MOD;
        } else {
            object->forgetDescriptor();
        }
        if (epoll_ctl(epollFd, operation, request.fd, &event) == 0) {
            object->watchedFd_ = request.fd;
            object->watchedEvents_ = events;
        } else {
            object->refresh();  // out of kernel memory: tried again before the next wait
        }
    }
    batch.clear();
}

int ThreadState::lookAtDescriptors(epoll_event* events, int capacity, int timeoutMs) {
    ++descriptorLooks;
    roundsSinceDescriptorLook_ = 0;
    int count = epoll_wait(epollFd, events, capacity, timeoutMs);
    lastDescriptorLookNs_ = monotonicNs();
    noteClockRead(lastDescriptorLookNs_);
    return count;
}

bool ThreadState::descriptorLookDue(bool workWaiting) {
    if (++roundsSinceDescriptorLook_ >= kRoundsBetweenDescriptorLooks) {
        return true;
    }
    // A reading that a few rounds have not renewed (work that came without being expected) is
    // renewed all the same, so the time bound holds however the thread's work comes.
    if (!workWaiting || ++roundsSinceClockRead_ > kRoundsBetweenClockReads) {
        noteClockRead(monotonicNs());
    }
    return recentNs_ - lastDescriptorLookNs_ >= kNsBetweenDescriptorLooks;
}

// While work keeps showing in memory the thread does not sleep, and each round looks at every
// object it expects work from. So an object whose work has not come for a while leaves the
// list, the way it would on the way to sleep (its flag cleared, then a last look): each round
// then costs what the busy conversations need, however many callers are connected, and a quiet
// one's peer rings when its work comes.
void ThreadState::dropQuietExpected() {
    int64_t now = recentNs_;
    size_t kept = 0;
    for (Pollable* object : expected_) {
        if (now - object->expectedAtNs_ > Pollable::kQuietAfterNs && !object->workInMemory()) {
            object->announceSpinning(false);
            if (!object->workInMemory()) {
                object->expected_ = false;
                continue;
            }
            object->announceSpinning(true);
        }
        expected_[kept++] = object;
    }
    expected_.resize(kept);
}

namespace {

bool workInMemory(const std::vector<Pollable*>& objects) {
    for (Pollable* object : objects) {
        if (object->workInMemory()) {
            return true;
        }
    }
    return false;
}

void announceSpinning(const std::vector<Pollable*>& objects, bool spinning) {
    for (Pollable* object : objects) {
        object->announceSpinning(spinning);
    }
}

// Whether any of the thread's descriptors has an event ready, without taking it: an epoll set is
// itself readable while it holds ready events, and looking so leaves edge-triggered events for
// the wait that takes them.
bool descriptorsReady(int epollFd) {
    pollfd set{epollFd, POLLIN, 0};
    return poll(&set, 1, 0) > 0;
}

// How long the thread may watch the memory of the objects it expects work from before it
// sleeps: the thread's spin budget, and only when some peer last ran on another CPU (a peer on
// this one could not run meanwhile). A budget granted is either spun or, when other work
// showed before the spin began, left without a verdict.
int64_t spinBudget(WaitSpin& spin, const std::vector<Pollable*>& objects) {
    int cpu = currentCpu();
    bool peerElsewhere = false;
    for (Pollable* object : objects) {
        peerElsewhere = peerElsewhere || object->peerCpu() != cpu;
    }
    return peerElsewhere ? spin.budgetNs() : 0;
}

// Watches the memory of the objects the thread expects work from, without sleeping, for up to
// `budget` ns; true when work showed. The objects say they are watched from the moment they are
// expected, so the peers do not ring meanwhile; others that are not watched ring, so a spin that
// lasts looks at the descriptors now and then and ends, without a verdict on spinning, when one
// is ready: work that rang then waits no longer than that, and a spin never burns its budget
// while other work waits.
bool spinOnExpected(WaitSpin& spin, int64_t budget, const std::vector<Pollable*>& objects,
                    int epollFd, int64_t* lastClockRead) {
    constexpr int kLooksBetweenClockReads = 32;
    bool found = false;
    int64_t start = monotonicNs();
    int64_t nextDescriptorLook = start + WaitSpin::kNsBetweenDescriptorLooks;
    for (;;) {
        for (int i = 0; i < kLooksBetweenClockReads && !found; ++i) {
            found = workInMemory(objects);
            cpuRelax();
        }
        int64_t now = monotonicNs();
        *lastClockRead = now;
        if (found || now - start >= budget) {
            break;
        }
        if (now >= nextDescriptorLook) {
            if (descriptorsReady(epollFd)) {
                return false;
            }
            nextDescriptorLook = now + WaitSpin::kNsBetweenDescriptorLooks;
        }
    }
    spin.record(found, monotonicNs() - start);
    return found;
}

// On the way to sleep: the objects say they are no longer watched, then the thread looks at
// them one last time. The end of watching and this last look are sequentially consistent, as
// are a peer's publishing and its look at the flag: either the peer saw the flag set and did
// not ring, and its work shows here now, or it rings. True when work showed; the objects then
// stay watched.
bool lastLookBeforeSleep(const std::vector<Pollable*>& objects) {
    announceSpinning(objects, false);
    if (!workInMemory(objects)) {
        return false;
    }
    announceSpinning(objects, true);
    return true;
}

// Does an object's ready work; what it waits for may have changed with it.
void runReady(Pollable& object, short revents) {
    if (revents == kDeadlinePassed) {
        object.onDeadline();
    } else {
        object.onReady(revents);
    }
    object.refresh();
}

}  // namespace

bool pollThread(ThreadState& state, int timeoutMs, bool dispatchNow, bool* woken) {
    constexpr int kMaxEvents = 64;
    state.applyRefreshes();
    if (!state.deadlines_.empty()) {
        int64_t untilDeadline = state.deadlines_.begin()->first - monotonicMs();
        int capped = untilDeadline < 0         ? 0
                     : untilDeadline > 1000000 ? 1000000
                                               : static_cast<int>(untilDeadline);
        if (timeoutMs < 0 || capped < timeoutMs) {
            timeoutMs = capped;
        }
    }
    // Work already in shared memory, or showing there within the spin, is taken with whatever
    // the descriptors have ready now; otherwise the thread sleeps, and its peers ring it.
    epoll_event events[kMaxEvents];
    int count = 0;
    bool inMemory = false;
    bool sleeping = true;
    bool lookDue = true;
    if (!state.expected_.empty()) {
        inMemory = workInMemory(state.expected_);
        lookDue = state.descriptorLookDue(inMemory);
        int64_t budget = !inMemory && timeoutMs != 0 ? spinBudget(state.spin, state.expected_) : 0;
        // A look at the descriptors that falls due while the thread is about to spin for its
        // peer's work is taken first: the system call then overlaps the peer's work instead of
        // delaying work that has already come. In a steady exchange the work is seldom there
        // at the first look, so the look seldom lands on the path of a call. A thread about to
        // sleep looks as it sleeps.
        if (budget > 0 && lookDue) {
            count = state.lookAtDescriptors(events, kMaxEvents, 0);
            if (count < 0) {
                return errno == EINTR;
            }
            lookDue = false;
        }
        if (!inMemory && count == 0) {
            if (budget > 0) {
                inMemory = spinOnExpected(state.spin, budget, state.expected_, state.epollFd,
                                          &state.recentNs_);
                state.roundsSinceClockRead_ = 0;  // the spin read the clock
            }
            inMemory = inMemory || lastLookBeforeSleep(state.expected_);
        }
        sleeping = !inMemory && count == 0;
        if (sleeping) {
            // Each object's flag is down already.
            for (Pollable* object : state.expected_) {
                object->expected_ = false;
            }
            state.expected_.clear();
        } else {
            // Awake with work: the objects stay watched, their flags up.
            inMemory = inMemory || workInMemory(state.expected_);
            state.dropQuietExpected();
        }
    }
    if (sleeping || lookDue) {
        count = state.lookAtDescriptors(events, kMaxEvents, sleeping ? timeoutMs : 0);
        if (count < 0) {
            return errno == EINTR;
        }
    }
    // Takes the kept room; a nested wait of a callback run below finds it gone and makes its own.
    std::vector<std::pair<std::weak_ptr<Pollable>, short>> ready;
    ready.swap(state.readyRoom_);
    // Gives the room back for the next wait, emptied, unless a nested wait gave its own back.
    auto keepRoom = [&] {
        ready.clear();
        if (state.readyRoom_.capacity() < ready.capacity()) {
            state.readyRoom_.swap(ready);
        }
    };
    try {
        if (inMemory) {
            for (Pollable* object : state.expected_) {
                if (object->workInMemory()) {
                    ready.emplace_back(object->weak_from_this(), kFoundInMemory);
                }
            }
        }
        for (int i = 0; i < count; ++i) {
            uint64_t token = events[i].data.u64;  // copied: the event record is packed
            if (token == kWakeToken) {
                drainWake(state.slot->wakeFd.load());
                *woken = true;
                continue;
            }
            auto found = state.watched_.find(token);
            if (found == state.watched_.end()) {
                continue;
            }
            uint32_t got = events[i].events;
            auto revents =
                static_cast<short>((got & EPOLLIN ? POLLIN : 0) | (got & EPOLLOUT ? POLLOUT : 0) |
                                   (got & EPOLLHUP ? POLLHUP : 0) | (got & EPOLLERR ? POLLERR : 0));
            ready.emplace_back(found->second, revents);
        }
        int64_t now = state.deadlines_.empty() ? 0 : monotonicMs();
        while (!state.deadlines_.empty() && state.deadlines_.begin()->first <= now) {
            auto first = state.deadlines_.begin();
            if (auto object = first->second.lock()) {
                object->hasDeadline_ = false;
            }
            ready.emplace_back(std::move(first->second), kDeadlinePassed);
            state.deadlines_.erase(first);
        }
        if (!dispatchNow) {
            for (auto& [target, revents] : ready) {
                state.readyTargets.push_back(std::move(target));
                state.readyEvents.push_back(revents);
            }
            keepRoom();
            return true;
        }
    } catch (...) {
        keepRoom();
        return false;
    }
    for (auto& [target, revents] : ready) {
        if (auto object = target.lock()) {
            runReady(*object, revents);
        }
    }
    keepRoom();
    return true;
}

void dispatchReady(ThreadState& state) {
    std::vector<std::weak_ptr<Pollable>> targets;
    std::vector<short> events;
    targets.swap(state.readyTargets);
    events.swap(state.readyEvents);
    for (size_t i = 0; i < targets.size(); ++i) {
        if (auto object = targets[i].lock()) {
            runReady(*object, events[i]);
        }
    }
    // Their room goes back for the next wait, unless a nested loop queued work meanwhile.
    if (state.readyTargets.empty()) {
        targets.clear();
        events.clear();
        state.readyTargets.swap(targets);
        state.readyEvents.swap(events);
    }
}

}  // namespace qiro::platform

using qiro::platform::ThreadState;

namespace qiro::platform {
namespace {

// Takes the first posted message (TRUE) or the quit message (FALSE) into `message`; -1 when
// neither is pending. The count is read without the lock, which is taken only for a message.
// The quit comes only once no message is left. A poster raises the count before the quit flag,
// so the flag is read first: once it is seen set, the count read after it shows every message
// posted before the quit, and none of them is lost behind it.
BOOL takePostedOrQuit(ThreadState& state, MSG* message) {
    bool quitSeen = state.slot->quitPending.load() != 0;
    if (state.postedCount.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(state.postedMutex);
        *message = state.posted.front();
        state.posted.pop_front();
        state.postedCount.fetch_sub(1, std::memory_order_release);
        return TRUE;
    }
    if (quitSeen && state.slot->quitPending.exchange(0) != 0) {
        *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(state.slot->exitCode.load()), 0,
                       static_cast<DWORD>(monotonicMs())};
        return FALSE;
    }
    return -1;
}

// Waits for the thread's next work; when the wait fails (out of memory or descriptors) waits a
// little rather than spin.
void waitForWork(ThreadState& state, bool dispatchNow) {
    bool woken = false;
    if (!pollThread(state, -1, dispatchNow, &woken)) {
        poll(nullptr, 0, 10);
    }
}

}  // namespace

BOOL GetPostedMessage(MSG* message) {
    ThreadState* state = ThreadState::current();
    if (state == nullptr || message == nullptr) {
        return -1;
    }
    for (;;) {
        BOOL taken = takePostedOrQuit(*state, message);
        if (taken != -1) {
            return taken;
        }
        if (!state->readyTargets.empty()) {
            dispatchReady(*state);  // left by a GetMessageA of the same thread
            continue;
        }
        waitForWork(*state, true);
    }
}

}  // namespace qiro::platform

BOOL GetMessageA(MSG* message, HWND, UINT, UINT) {
    ThreadState* state = ThreadState::current();
    if (state == nullptr || message == nullptr) {
        return -1;
    }
    for (;;) {
        BOOL taken = qiro::platform::takePostedOrQuit(*state, message);
        if (taken != -1) {
            return taken;
        }
        if (!state->readyTargets.empty()) {
            *message = MSG{nullptr, qiro::platform::kTransportMessage, 0, 0,
                           static_cast<DWORD>(qiro::platform::monotonicMs())};
            return TRUE;
        }
        qiro::platform::waitForWork(*state, false);
    }
}

LRESULT DispatchMessageA(const MSG* message) {
    if (message == nullptr || message->message != qiro::platform::kTransportMessage) {
        return 0;
    }
    if (ThreadState* state = ThreadState::existing()) {
        qiro::platform::dispatchReady(*state);
    }
    return 0;
}

void PostQuitMessage(int exitCode) {
    if (ThreadState* state = ThreadState::current()) {
        state->slot->exitCode.store(exitCode);
        state->slot->quitPending.store(1);
        qiro::platform::wake(state->slot->wakeFd.load());
    }
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUIT) {
        // Async-signal-safe path: no lock, no allocation.
        return qiro::platform::wakeThread(threadId,
                                          [&](qiro::platform::QueueSlot& slot) {
                                              slot.exitCode.store(static_cast<intptr_t>(wParam));
                                              slot.quitPending.store(1);
                                          })
                   ? TRUE
                   : FALSE;
    }
    if (threadId == GetCurrentThreadId() && ThreadState::current() == nullptr) {
        return FALSE;  // posting to oneself makes one's queue, as any use of it does
    }
    try {
        std::lock_guard lock(qiro::platform::threadsMutex);
        auto found = qiro::platform::threadsById.find(threadId);
        if (found == qiro::platform::threadsById.end()) {
            return FALSE;
        }
        ThreadState* state = found->second;
        {
            std::lock_guard queueLock(state->postedMutex);
            state->posted.push_back(MSG{nullptr, message, wParam, lParam,
                                        static_cast<DWORD>(qiro::platform::monotonicMs())});
            state->postedCount.fetch_add(1, std::memory_order_release);
        }
        qiro::platform::wake(state->slot->wakeFd.load());
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
