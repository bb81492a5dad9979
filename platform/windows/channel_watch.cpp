// SPDX-License-Identifier: Apache-2.0
// How a thread watches the shared-memory channels it expects work from before it sleeps: it
// looks at their memory, spins on it within the thread's budget while a peer runs on another
// CPU, and only then sleeps on its completion port, where a peer's ring reaches it.
//
// A spin makes no call into the system on its rounds (under wine a call to the wine server costs
// microseconds on an idle machine and hundreds of them under load): only in a long spin does it
// look now and then whether a packet waits on the port, so that work that came by pipe, or a
// peer that is gone, waits no longer than that interval for a thread that spins.
#include <algorithm>

#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

// How often a spin that lasts looks at the thread's port. A look is a round trip to the wine
// server, which waits for the server process to be scheduled: measured 330 µs at load 9 on two
// CPUs. So a spin for an awake peer (at most 200 µs) never looks, and work that came by pipe
// waits at most that long; only a spin that outlasts a rung peer's wake-up looks now and then.
constexpr int64_t kNsBetweenPortLooks = 500000;
constexpr int kLooksBetweenClockReads = 32;
// How long the CPU a thread runs on is taken as known: asking costs a call into the system
// (measured 3 µs under wine, as much as a whole round trip through the channel), and a thread
// rarely moves.
constexpr uint64_t kCpuKnownForMs = 1;

}  // namespace

void ChannelWatch::closeChannel() {
    if (watcher != nullptr) {
        watcher->unwatch(*this);
    }
    channel.close();
}

void ThreadQueue::watch(ChannelWatch& end) {
    if (!end.channel.ready()) {
        return;
    }
    if (end.watcher == nullptr) {
        try {
            watched_.push_back(&end);
        } catch (...) {
            // Unwatched, the end is rung when its work comes.
            return;
        }
        end.watcher = this;
    }
    end.channel.announceSpinning(true);
}

void ThreadQueue::unwatch(ChannelWatch& end) {
    if (end.watcher == this) {
        watched_.erase(std::find(watched_.begin(), watched_.end(), &end));
        end.watcher = nullptr;
    }
    end.channel.announceSpinning(false);
}

// The ends whose work shows leave the watch (they watch again once it is done) and take it. A
// taken end's flag still says it is watched: its peer waits for its answer and has nothing to
// ring for meanwhile.
bool ThreadQueue::takeChannelWork() {
    std::vector<ChannelWatch*> ready;
    for (ChannelWatch* end : watched_) {
        if (end->channelWorkWaiting()) {
            try {
                ready.push_back(end);
            } catch (...) {
                break;
            }
        }
    }
    for (ChannelWatch* end : ready) {
        watched_.erase(std::find(watched_.begin(), watched_.end(), end));
        end->watcher = nullptr;
        end->takeChannelWork();
    }
    return !ready.empty();
}

int ThreadQueue::currentCpu() {
    uint64_t now = GetTickCount64();
    if (cpu_ < 0 || now - cpuReadAtMs_ >= kCpuKnownForMs) {
        cpu_ = int(GetCurrentProcessorNumber());
        cpuReadAtMs_ = now;
    }
    return cpu_;
}

bool ThreadQueue::spinOnWatched(DWORD timeoutMs) {
    int cpu = currentCpu();
    bool peerElsewhere = false;
    bool peerWakingUp = false;
    for (ChannelWatch* end : watched_) {
        peerElsewhere = peerElsewhere || end->channel.peerCpu() != cpu;
        peerWakingUp = peerWakingUp || end->rangPeer;
    }
    WaitSpin& spin = peerWakingUp ? afterRingSpin_ : spin_;
    int64_t budget = peerElsewhere ? spin.budgetNs() : 0;
    if (timeoutMs != INFINITE) {
        budget = std::min<int64_t>(budget, int64_t(timeoutMs) * 1000000);
    }
    if (budget <= 0) {
        return false;
    }
    auto workShows = [this] {
        for (ChannelWatch* end : watched_) {
            if (end->channelWorkWaiting()) {
                return true;
            }
        }
        return false;
    };
    // The clock is read only once the first looks found nothing: under wine a read is a call
    // into the system (about 0.3 µs), a sizeable part of a round trip that finds its answer at
    // once.
    bool found = false;
    int64_t start = 0;
    int64_t nextPortLook = 0;
    for (;;) {
        for (int i = 0; i < kLooksBetweenClockReads && !found; ++i) {
            found = workShows();
            cpuRelax();
        }
        if (found) {
            break;
        }
        int64_t now = monotonicNs();
        if (start == 0) {
            start = now;
            nextPortLook = start + kNsBetweenPortLooks;
        }
        if (now - start >= budget) {
            break;
        }
        if (now >= nextPortLook) {
            // Work that came by the port ends the spin without a verdict on spinning.
            if (takePacket(0)) {
                return true;
            }
            nextPortLook = monotonicNs() + kNsBetweenPortLooks;
        }
    }
    // A spin that found its work before the first clock read lasted next to nothing.
    spin.record(found, start == 0 ? 0 : monotonicNs() - start);
    return found && takeChannelWork();
}

bool ThreadQueue::watchChannels(DWORD timeoutMs) {
    if (watched_.empty()) {
        return false;
    }
    if (takeChannelWork() || (timeoutMs != 0 && spinOnWatched(timeoutMs))) {
        return true;
    }
    // On the way to sleep: the ends say they are no longer watched, then the thread looks at
    // them one last time. The end of watching and this last look are sequentially consistent,
    // as are a peer's publishing and its look at the flag: either the peer saw the flag set and
    // did not ring, and its work shows here now, or it rings.
    for (ChannelWatch* end : watched_) {
        end->channel.announceSpinning(false);
    }
    bool taken = takeChannelWork();
    for (ChannelWatch* end : watched_) {
        end->watcher = nullptr;
    }
    watched_.clear();
    return taken;
}

}  // namespace qiro::platform::win
