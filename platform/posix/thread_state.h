// SPDX-License-Identifier: Apache-2.0
// The per-thread side of the message loop: the thread's queue of posted messages, its quit flag
// and wake descriptor, and the descriptors of the transport objects that it owns (listening
// sockets and conversations of its DDE instances), all waited on by one epoll set.
//
// Objects stay registered in the epoll set between waits, so a wait costs the same however many
// idle conversations the thread holds: only objects whose interest may have changed (those just
// made, just dispatched, or whose outbox just filled) are looked at again before the next wait.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/wait_spin.h"
#include "platform/win32_messages.h"

struct epoll_event;

namespace qiro::platform {

struct Instance;
struct QueueSlot;
struct ThreadState;

// Something the thread's wait watches. The object decides what it waits for and does the work
// when its descriptor is ready; it may be gone by then, which is why it is held weakly.
// Made, used and destroyed on its owning thread.
class Pollable : public std::enable_shared_from_this<Pollable> {
  public:
    Pollable();
    Pollable(const Pollable&) = delete;
    Pollable& operator=(const Pollable&) = delete;
    virtual ~Pollable();
    // The descriptor and events to wait for, or fd -1 when nothing is to be waited for now.
    virtual pollfd pollRequest() = 0;
    // Called on the owning thread when the wait reported `revents` for the descriptor.
    virtual void onReady(short revents) = 0;
    // Called on the owning thread once the deadline set with setDeadline() has passed.
    virtual void onDeadline() {}
    // For objects that watch shared memory as well as a descriptor: whether work shows there
    // now (a look without side effects), where the peer last ran (-1: unknown), and telling the
    // peer that the thread watches the memory (is awake and will look before it sleeps), or no
    // longer.
    virtual bool workInMemory() const { return false; }
    virtual int peerCpu() const { return -1; }
    virtual void announceSpinning(bool) {}

    // An expected object whose work has not shown for this long leaves the thread's watch while
    // other work keeps the thread awake: a caller about to call again does so well within it.
    static constexpr int64_t kQuietAfterNs = 50000;

    // Asks for pollRequest() to be read again before the thread's next wait.
    void refresh();
    // Takes the descriptor out of the wait; call before closing it.
    void forgetDescriptor();
    // One deadline per object; a new one replaces the old.
    void setDeadline(int64_t monotonicMsAt);
    void clearDeadline();

  protected:
    // Waited for as an edge: the object takes all the work there is on each report.
    void setEdgeTriggered() { edgeTriggered_ = true; }
    // Asks the thread to look at workInMemory() before its next sleep, and to spin on it for a
    // while when the peer may be running; the object says it is watched (announceSpinning) from
    // now until the thread goes to sleep, while the thread works too, so the peer need not ring
    // it. Forgotten once the thread sleeps.
    void expect();
    void stopExpecting();

  private:
    friend struct ThreadState;
    friend bool pollThread(ThreadState&, int, bool, bool*);

    ThreadState* state_;
    uint64_t token_ = 0;  // its key in the thread's table, 0 until first registered
    int watchedFd_ = -1;  // the descriptor in the epoll set, or -1
    uint32_t watchedEvents_ = 0;
    bool dirty_ = false;
    bool hasDeadline_ = false;
    bool edgeTriggered_ = false;
    bool expected_ = false;
    int64_t expectedAtNs_ = 0;  // when it was last expected
    std::multimap<int64_t, std::weak_ptr<Pollable>>::iterator deadline_;
};

// The message that tells DispatchMessageA to carry out the transport work that is ready.
constexpr UINT kTransportMessage = 0x03FE;

struct ThreadState {
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    ~ThreadState();

    // The calling thread's state, made on first use; null when it cannot be made.
    static ThreadState* current();
    // Only looks: null when the calling thread has none yet.
    static ThreadState* existing();

    DWORD threadId;
    QueueSlot* slot;
    int epollFd;

    std::mutex postedMutex;
    std::deque<MSG> posted;  // guarded by postedMutex; other threads post into it
    // How many messages `posted` holds: raised after a message went in, lowered after one came
    // out, so the loop looks at it without the lock and takes the lock only when it is not 0.
    std::atomic<size_t> postedCount{0};

    // The DDE instances that this thread owns, oldest first.
    std::vector<std::shared_ptr<Instance>> instances;

    // Work found ready by GetMessageA and carried out by the next DispatchMessageA. An event of
    // kDeadlinePassed means the object's deadline passed.
    std::vector<std::weak_ptr<Pollable>> readyTargets;
    std::vector<short> readyEvents;

    // How many times a wait has read an object's pollRequest(): a measure of what waits cost.
    uint64_t interestReads = 0;

    // How long the thread spins on the objects it expects work from before it sleeps.
    WaitSpin spin;

    // While work keeps showing in shared memory, the thread takes it without asking the kernel
    // about its descriptors, but still looks at them after this many rounds or this long,
    // whichever comes first, so that a peer's death, a new connection, a posted message's wake
    // or another conversation's socket is never kept waiting longer than that.
    static constexpr unsigned kRoundsBetweenDescriptorLooks = 64;
    static constexpr int64_t kNsBetweenDescriptorLooks = 50000;
    // How many times a wait has asked the kernel about the descriptors (a measure of system
    // calls per wait).
    uint64_t descriptorLooks = 0;

  private:
    friend class Pollable;
    friend bool pollThread(ThreadState&, int, bool, bool*);
    ThreadState(DWORD id, QueueSlot* slot, int epollFd)
        : threadId(id), slot(slot), epollFd(epollFd) {}
    // Registers what the objects marked by refresh() now wait for.
    void applyRefreshes();
    // Whether a wait must look at the descriptors although it expects work in memory. With
    // `workWaiting` the work is there already and the clock is not read (a read costs tens of
    // nanoseconds, on the path of that work): the time is the thread's most recent reading,
    // taken when it last expected work, spun or looked, which is at most one round old in a
    // steady exchange and at most kRoundsBetweenClockReads rounds old in any case.
    bool descriptorLookDue(bool workWaiting);
    // Asks the kernel which descriptors are ready, waiting up to `timeoutMs`; as epoll_wait.
    int lookAtDescriptors(epoll_event* events, int capacity, int timeoutMs);
    // Takes the expected objects whose work has not shown for a while off the watch, by the
    // thread's most recent reading of the clock.
    void dropQuietExpected();

    uint64_t lastToken_ = 0;
    std::unordered_map<uint64_t, std::weak_ptr<Pollable>> watched_;
    std::vector<Pollable*> dirty_;
    std::vector<Pollable*> refreshing_;  // the batch applyRefreshes() works through
    std::vector<Pollable*> expected_;
    // The room of the work a wait found ready, kept between waits so that a wait allocates
    // nothing; a nested wait (a callback's own) brings its own.
    std::vector<std::pair<std::weak_ptr<Pollable>, short>> readyRoom_;
    std::multimap<int64_t, std::weak_ptr<Pollable>> deadlines_;
    unsigned roundsSinceDescriptorLook_ = 0;
    int64_t lastDescriptorLookNs_ = 0;
    // The thread's latest reading of the monotonic clock, in nanoseconds, and how many rounds
    // that found work waiting have gone by since.
    int64_t recentNs_ = 0;
    unsigned roundsSinceClockRead_ = 0;
    static constexpr unsigned kRoundsBetweenClockReads = 8;
    void noteClockRead(int64_t now) {
        recentNs_ = now;
        roundsSinceClockRead_ = 0;
    }
};

constexpr short kDeadlinePassed = -1;
// The event of an object whose work showed in its shared memory (workInMemory()).
constexpr short kFoundInMemory = -2;

// Waits up to `timeoutMs` (-1: without limit), and no longer than the earliest deadline, for the
// thread's transport descriptors and its wake descriptor, and carries out the transport work
// that is ready at once when `dispatchNow`, else keeps it for DispatchMessageA. Returns false when
// the wait failed. Sets *woken when the wake descriptor fired (what woke it, a posted message or
// the quit flag, stays for GetMessageA to take).
bool pollThread(ThreadState& state, int timeoutMs, bool dispatchNow, bool* woken);

// Carries out work that pollThread kept.
void dispatchReady(ThreadState& state);

// Provided by the DDE side: the closing of the thread's instances when the thread ends.
void closeThreadInstances(ThreadState& state);

// Milliseconds of the monotonic clock.
int64_t monotonicMs();

// The deadline of a wait of `ms` milliseconds that starts now. The clock is read in whole
// milliseconds, cut short, so up to one has already passed of the current one: it is added, so
// that a wait asked to last 300 ms never ends after 299.
inline int64_t deadlineAfterMs(int64_t ms) {
    return monotonicMs() + ms + 1;
}

}  // namespace qiro::platform
