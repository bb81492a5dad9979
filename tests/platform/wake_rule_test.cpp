// SPDX-License-Identifier: Apache-2.0
// The thread's wait and the objects that watch shared memory: a peer that publishes work either
// sees the object still watched and does not ring, or rings, and a thread that goes to sleep
// clears the watched flag and then looks one last time, so no work is left unseen. And a thread
// kept busy by work in memory, which then skips its system calls, still looks at its
// descriptors within a bounded number of rounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/posix/shared_channel.h"
#include "platform/posix/thread_state.h"
#include "platform/wait_spin.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace qiro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose read end an object watches, closed with it.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        close(ends[0]);
        close(ends[1]);
    }
    void ring() const {
        char byte = 1;
        EXPECT_EQ(write(ends[1], &byte, 1), 1);
    }
    void drain() const {
        char bytes[64];
        while (read(ends[0], bytes, sizeof bytes) > 0) {
        }
    }
    int ends[2];
};

// One side of a channel, reduced to a counter that the peer publishes and a flag that says
// whether this side watches it. The race is made to happen every time: a look that finds
// nothing lets the peer poke before it returns, so the poke lands after the thread's look and
// before it clears its flag, and the peer, seeing the flag still set, does not ring.
class RacedChannel : public Pollable {
  public:
    pollfd pollRequest() override { return {bell.ends[0], POLLIN, 0}; }
    void onReady(short) override {
        bell.drain();
        taken = published.load(std::memory_order_seq_cst);
    }
    bool workInMemory() const override {
        uint32_t seen = published.load(std::memory_order_seq_cst);
        if (seen != taken) {
            return true;
        }
        if (pokeDue.exchange(false)) {
            peerMayPoke.store(true);
            auto deadline = Clock::now() + std::chrono::seconds(5);
            while (published.load() == seen && Clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        return false;
    }
    // The peer shares this thread's CPU: no spin, straight to the way to sleep.
    int peerCpu() const override { return currentCpu(); }
    void announceSpinning(bool on) override {
        watched.store(on ? 1 : 0, std::memory_order_seq_cst);
    }

    // What the thread does after it answered: it expects the next poke, which comes during its
    // next look.
    void expectNext() {
        pokeDue = true;
        expect();
    }
    // What the peer does: publish, then ring unless watched.
    void poke() {
        published.fetch_add(1, std::memory_order_seq_cst);
        if (watched.load(std::memory_order_seq_cst) == 0) {
            bell.ring();
        } else {
            ++unrung;
        }
    }

    Pipe bell;
    std::atomic<uint32_t> published{0};
    std::atomic<uint32_t> taken{0};
    std::atomic<uint32_t> watched{0};
    mutable std::atomic<bool> pokeDue{false};
    mutable std::atomic<bool> peerMayPoke{false};
    std::atomic<int> unrung{0};
};

TEST(WakeRule, APokeRacingTheWayToSleepIsSeenOrRung) {
    ThreadState* state = ThreadState::current();
    ASSERT_NE(state, nullptr);
    auto channel = std::make_shared<RacedChannel>();
    constexpr uint32_t kPokes = 50;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop.load()) {
            if (channel->peerMayPoke.exchange(false)) {
                channel->poke();
            }
            std::this_thread::yield();
        }
    });
    bool woken = false;
    ASSERT_TRUE(pollThread(*state, 0, true, &woken));  // the bell registered
    for (uint32_t i = 1; i <= kPokes; ++i) {
        channel->expectNext();
        auto deadline = Clock::now() + std::chrono::seconds(3);
        while (channel->taken.load() != i && Clock::now() < deadline &&
               pollThread(*state, 500, true, &woken)) {
        }
        if (channel->taken.load() != i) {
            ADD_FAILURE() << "poke " << i << " was neither rung nor seen";
            break;
        }
    }
    EXPECT_GT(channel->unrung.load(), 0) << "the peer saw the flag set and did not ring";
    stop = true;
    peer.join();
}

// Work that is always in memory, as a stream of pokes leaves it.
class EndlessWork : public Pollable {
  public:
    pollfd pollRequest() override { return {bell.ends[0], POLLIN, 0}; }
    void onReady(short) override {
        ++runs;
        expect();
    }
    bool workInMemory() const override { return true; }
    int peerCpu() const override { return -1; }
    void begin() { expect(); }
    Pipe bell;
    std::atomic<long> runs{0};
};

// A descriptor that becomes readable while the thread is busy.
class Doorbell : public Pollable {
  public:
    pollfd pollRequest() override { return {pipe.ends[0], POLLIN, 0}; }
    void onReady(short) override {
        pipe.drain();
        rung = true;
    }
    Pipe pipe;
    bool rung = false;
};

TEST(WakeRule, AThreadBusyWithWorkInMemoryStillSeesItsDescriptors) {
    ThreadState* state = ThreadState::current();
    ASSERT_NE(state, nullptr);
    auto work = std::make_shared<EndlessWork>();
    auto doorbell = std::make_shared<Doorbell>();
    bool woken = false;
    work->begin();
    ASSERT_TRUE(pollThread(*state, 0, true, &woken));  // both registered
    doorbell->pipe.ring();
    int rounds = 0;
    while (!doorbell->rung && rounds < 1000) {
        ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
        ++rounds;
    }
    EXPECT_TRUE(doorbell->rung);
    EXPECT_LE(rounds, int(ThreadState::kRoundsBetweenDescriptorLooks));
    // And while work keeps coming, the kernel is asked far less than once a round (a look is
    // due every 64 rounds, or sooner after a slow round).
    uint64_t looksBeforeRun = state->descriptorLooks;
    constexpr int kRun = 640;
    for (int i = 0; i < kRun; ++i) {
        ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
    }
    EXPECT_LT(state->descriptorLooks - looksBeforeRun, uint64_t(kRun / 2));
}

// Work that shows a moment after each round begins, as a peer's answer does in a steady
// exchange: not at the wait's first look at the memory, but at the next. Counts the rounds in
// which the thread asked the kernel about its descriptors after the work had shown, when the
// look delayed work that was waiting.
class AnswerInAMoment : public Pollable {
  public:
    explicit AnswerInAMoment(const ThreadState& state) : state_(state) {}
    pollfd pollRequest() override { return {bell.ends[0], POLLIN, 0}; }
    void onReady(short) override {
        if (shown_ && state_.descriptorLooks != looksWhenShown_) {
            ++looksOnThePath;
        }
        shown_ = false;
        looksAtMemory_ = 0;
        expect();
    }
    bool workInMemory() const override {
        if (!shown_ && ++looksAtMemory_ >= 2) {
            shown_ = true;
            looksWhenShown_ = state_.descriptorLooks;
        }
        return shown_;
    }
    int peerCpu() const override { return -1; }
    void begin() { expect(); }
    Pipe bell;
    int looksOnThePath = 0;

  private:
    const ThreadState& state_;
    mutable bool shown_ = false;
    mutable int looksAtMemory_ = 0;
    mutable uint64_t looksWhenShown_ = 0;
};

// The look at the descriptors that falls due in a steady exchange is taken while the thread
// waits for the peer's work, not once that work has come.
TEST(WakeRule, ADueLookAtTheDescriptorsIsTakenWhileThePeerWorks) {
    std::thread fresh([] {  // a thread of its own: a fresh spin budget
        ThreadState* state = ThreadState::current();
        ASSERT_NE(state, nullptr);
        auto exchange = std::make_shared<AnswerInAMoment>(*state);
        bool woken = false;
        ASSERT_TRUE(pollThread(*state, 0, true, &woken));  // registered
        exchange->begin();
        uint64_t looksBefore = state->descriptorLooks;
        constexpr int kRounds = 640;
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
        }
        EXPECT_GE(state->descriptorLooks - looksBefore,
                  uint64_t(kRounds / ThreadState::kRoundsBetweenDescriptorLooks))
            << "the descriptors must still be looked at";
        EXPECT_EQ(exchange->looksOnThePath, 0)
            << "rounds whose look waited until the work had come";
    });
    fresh.join();
}

// A conversation whose peer runs on the thread's own CPU and has nothing yet.
class PeerOnThisCpu : public Pollable {
  public:
    pollfd pollRequest() override { return {bell.ends[0], POLLIN, 0}; }
    void onReady(short) override { bell.drain(); }
    int peerCpu() const override { return currentCpu(); }
    void begin() { expect(); }
    Pipe bell;
};

// A thread that will not spin (its peer shares its CPU) sleeps at once: the look at the
// descriptors that falls due is the sleep itself, one system call, not a look and then a sleep.
TEST(WakeRule, AThreadThatWillNotSpinLooksAtItsDescriptorsOnlyAsItSleeps) {
    std::thread fresh([] {
        ThreadState* state = ThreadState::current();
        ASSERT_NE(state, nullptr);
        auto conversation = std::make_shared<PeerOnThisCpu>();
        bool woken = false;
        ASSERT_TRUE(pollThread(*state, 0, true, &woken));  // registered
        uint64_t looksBefore = state->descriptorLooks;
        constexpr int kRounds = 20;
        for (int i = 0; i < kRounds; ++i) {
            // Work of the thread's own between rounds makes a look due by the clock at each.
            int64_t until = monotonicNs() + 2 * ThreadState::kNsBetweenDescriptorLooks;
            while (monotonicNs() < until) {
                cpuRelax();
            }
            conversation->begin();
            ASSERT_TRUE(pollThread(*state, 1, true, &woken));
        }
        // A move to another CPU between two looks at the peer's may cost a round its spin.
        EXPECT_LE(state->descriptorLooks - looksBefore, uint64_t(kRounds + 2));
    });
    fresh.join();
}

// Work always waiting in memory whose rounds are slow and never expect anything anew: the
// thread takes no fresh clock reading through its objects.
class SlowUnexpectedWork : public Pollable {
  public:
    pollfd pollRequest() override { return {bell.ends[0], POLLIN, 0}; }
    void onReady(short) override {
        int64_t until = monotonicNs() + ThreadState::kNsBetweenDescriptorLooks / 2;
        while (monotonicNs() < until) {
            cpuRelax();
        }
    }
    bool workInMemory() const override { return true; }
    int peerCpu() const override { return -1; }
    void begin() { expect(); }
    Pipe bell;
};

// The time bound on the look at the descriptors holds when rounds are slow, not only the bound
// on rounds: a descriptor that becomes ready is seen within a few slow rounds.
TEST(WakeRule, SlowRoundsOfWorkInMemoryStillLookAtTheDescriptorsInTime) {
    std::thread fresh([] {
        ThreadState* state = ThreadState::current();
        ASSERT_NE(state, nullptr);
        auto work = std::make_shared<SlowUnexpectedWork>();
        auto doorbell = std::make_shared<Doorbell>();
        bool woken = false;
        work->begin();
        ASSERT_TRUE(pollThread(*state, 0, true, &woken));  // both registered
        doorbell->pipe.ring();
        unsigned rounds = 0;
        while (!doorbell->rung && rounds < ThreadState::kRoundsBetweenDescriptorLooks) {
            ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
            ++rounds;
        }
        // Each round takes half the time bound: the look is due after two or three of them,
        // and a reading of the clock is at most a few rounds old.
        EXPECT_LT(rounds, ThreadState::kRoundsBetweenDescriptorLooks / 2);
    });
    fresh.join();
}

// A conversation whose caller has gone quiet, counting the looks at its memory.
class QuietCaller : public Pollable {
  public:
    explicit QuietCaller(std::atomic<long>& looks) : looks_(looks) {}
    pollfd pollRequest() override { return {bell.ends[0], POLLIN, 0}; }
    void onReady(short) override { bell.drain(); }
    bool workInMemory() const override {
        ++looks_;
        return false;
    }
    int peerCpu() const override { return -1; }
    void announceSpinning(bool on) override { watched = on; }
    void begin() { expect(); }
    Pipe bell;
    bool watched = false;

  private:
    std::atomic<long>& looks_;
};

// A service that answered 500 callers once and now serves one busy caller: each round looks at
// the busy one, not at all 500, once the quiet ones have been quiet for a while; and those are
// told to ring again.
TEST(WakeRule, QuietCallersLeaveTheWatchWhileOneCallerKeepsTheThreadBusy) {
    ThreadState* state = ThreadState::current();
    ASSERT_NE(state, nullptr);
    std::atomic<long> looks{0};
    std::vector<std::shared_ptr<QuietCaller>> quiet;
    for (int i = 0; i < 500; ++i) {
        quiet.push_back(std::make_shared<QuietCaller>(looks));
        quiet.back()->begin();
    }
    auto busy = std::make_shared<EndlessWork>();
    busy->begin();
    bool woken = false;
    int64_t quietSince = monotonicNs();
    while (monotonicNs() - quietSince <= Pollable::kQuietAfterNs) {
        ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
    }
    ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
    long before = looks.load();
    constexpr int kRounds = 100;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
    }
    EXPECT_EQ(looks.load() - before, 0) << "looks at quiet callers in " << kRounds << " rounds";
    for (const auto& caller : quiet) {
        ASSERT_FALSE(caller->watched) << "a quiet caller must ring again";
    }
}

// A thread that spins on the conversation it expects work from while another rings: the spin
// ends when the ring arrives, without a verdict on spinning, so the thread takes the rung work
// soon and keeps its budget. Had it spun out its budget each round, the budget would halve
// each time (200 us to 6 us in five rounds). A round that the host pre-empts for longer than the
// budget may still cost a halving; two such are allowed.
TEST(WakeRule, ASpinEndsWhenAnotherConversationRings) {
    std::thread fresh([] {  // a thread of its own: a spin budget of its own
        ThreadState* state = ThreadState::current();
        ASSERT_NE(state, nullptr);
        // Spins that paid have grown the budget to the most, as in a steady exchange.
        while (state->spin.budgetNs() < WaitSpin::kMaxSpinNs) {
            state->spin.record(true, 0);
        }
        std::atomic<long> looks{0};
        auto expected = std::make_shared<QuietCaller>(looks);
        auto doorbell = std::make_shared<Doorbell>();
        bool woken = false;
        ASSERT_TRUE(pollThread(*state, 0, true, &woken));  // both registered
        for (int round = 0; round < 5; ++round) {
            doorbell->rung = false;
            doorbell->pipe.ring();
            expected->begin();
            ASSERT_TRUE(pollThread(*state, 1000, true, &woken));
            EXPECT_TRUE(doorbell->rung) << "round " << round;
        }
        EXPECT_GE(state->spin.budgetNs(), WaitSpin::kMaxSpinNs / 4);
    });
    fresh.join();
}

// A loop that carries out the transport's work itself, as a serving thread's does, still
// delivers what is posted to it while the work never stops coming, and ends with the quit.
TEST(WakeRule, ALoopThatCarriesOutWorkItselfStillDeliversPostedMessages) {
    constexpr UINT kUserMessage = 0x0400;
    std::atomic<DWORD> loopThread{0};
    std::atomic<EndlessWork*> work{nullptr};
    std::vector<MSG> delivered;
    BOOL last = TRUE;
    std::thread loop([&] {
        ASSERT_NE(ThreadState::current(), nullptr);  // before the object, which joins its wait
        auto endless = std::make_shared<EndlessWork>();
        endless->begin();
        work = endless.get();
        loopThread = GetCurrentThreadId();
        MSG message;
        while ((last = GetPostedMessage(&message)) > 0) {
            delivered.push_back(message);
        }
    });
    while (loopThread.load() == 0) {
        std::this_thread::yield();
    }
    // The loop is busy with work before anything is posted.
    while (work.load()->runs.load() < 1000) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(PostThreadMessageA(loopThread, kUserMessage, 5, 6));
    EXPECT_TRUE(PostThreadMessageA(loopThread, WM_QUIT, 0, 0));
    loop.join();
    EXPECT_EQ(last, FALSE);
    ASSERT_EQ(delivered.size(), 1u) << "only the posted message is delivered, no transport work";
    EXPECT_EQ(delivered[0].message, kUserMessage);
    EXPECT_EQ(delivered[0].wParam, 5u);
}

}  // namespace
}  // namespace qiro::platform
