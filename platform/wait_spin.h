// SPDX-License-Identifier: Apache-2.0
// How long a thread that expects an answer (or the next poke) in a shared-memory channel watches
// for it before it sleeps.
//
// Waking a sleeping thread on another CPU costs tens of microseconds; a thread that has just sent
// a poke (or just answered one) usually sees the next one far sooner than that when its peer runs
// on another CPU. So before a blocking wait such a thread watches its channels without sleeping
// for a short budget. The budget adapts: it doubles (up to its full budget, kMaxSpinNs unless
// set) when a spin pays and halves when it does not, down to kMinSpinNs and then to no spin at
// all, so a peer that answers slowly soon costs nothing. Now and then one spin runs, up to what
// pays, to find out whether spinning pays again: every kFirstProbeInterval waits at first, less
// often after each probe that did not pay. A thread whose peers last ran on its own CPU does not
// ask (the caller checks that, from the channel): such a peer could not run until the spin ended.
//
// What pays: by default a spin that finds its work within its budget. A process whose runnable
// threads outnumber the CPUs by design (a thread per connection) says so with
// setSpinsPayWithinNs(kPayingSpinNs): there a spin pays only when it finds work within about
// what a sleep and its wake-up cost. A later find is what a spin looks like when the peer waits
// for a CPU (perhaps the very one the spin holds) or the spinning thread is pre-empted, and every
// microsecond spun is taken from threads that had work to do. Where a thread has a CPU to itself
// a late find still pays, and a shorter limit there would put it to sleep behind every poke.
// Where a spin must outlast a sleeping peer's wake-up, which takes far longer than kMaxSpinNs on
// some systems, both its full budget and what pays can be set longer.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qiro::platform {

class WaitSpin {
  public:
    static constexpr int64_t kMaxSpinNs = 200000;
    static constexpr int64_t kMinSpinNs = 2000;
    // About what a sleep and the wake-up that ends it cost in CPU time, the waking side's
    // included: the longest spin that pays where threads outnumber the CPUs.
    static constexpr int64_t kPayingSpinNs = 20000;

    // The full budget of kMaxSpinNs, paying as the process has set (setSpinsPayWithinNs).
    WaitSpin();
    // `fullBudgetNs`: the longest spin; `payingSpinNs`: the longest spin that pays, which is also
    // the budget at first and in probes.
    WaitSpin(int64_t fullBudgetNs, int64_t payingSpinNs)
        : fullBudgetNs_(fullBudgetNs),
          payingSpinNs_(std::min(payingSpinNs, fullBudgetNs)),
          budgetNs_(payingSpinNs_) {}
    // How often a spin that lasts looks whether the thread's descriptors have work ready (a
    // system call, so not at every look): the longest a peer that rang waits for a spinning
    // thread.
    static constexpr int64_t kNsBetweenDescriptorLooks = 5000;

    // The nanoseconds to spin before the next blocking wait; 0 when spinning does not pay or
    // cannot help.
    int64_t budgetNs();
    // Tells how the spin just granted ended: whether it found work before its budget ran out,
    // and how long it lasted by the clock (time the thread was pre-empted included).
    void record(bool foundWork, int64_t spunNs);

  private:
    // Two peers that have both stopped spinning each sleep, and each one's wake-up comes too late
    // for the other: only a probe now and then gets them out of it.
    static constexpr int kFirstProbeInterval = 64;
    static constexpr int kLastProbeInterval = 1024;
    int probeInterval_ = kFirstProbeInterval;
    int spinsUntilProbe_ = kFirstProbeInterval;
    bool probing_ = false;
    int64_t fullBudgetNs_;
    int64_t payingSpinNs_;
    // A fresh thread has not seen a spin pay yet: it starts at what can pay, and grows from there
    // as spins do. Where connection threads come and go, each would otherwise spin away a few
    // hundred microseconds before its budget ran out.
    int64_t budgetNs_;
};

// The longest spin that pays for the WaitSpins this process makes from now on (by default
// kMaxSpinNs: any spin that finds its work). Set before the threads that spin are started.
void setSpinsPayWithinNs(int64_t ns);

// Nanoseconds of the monotonic clock.
int64_t monotonicNs();

// Tells the CPU that the thread busy-waits, so that it spends less power and hands its core's
// other hardware thread more room meanwhile.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace qiro::platform
