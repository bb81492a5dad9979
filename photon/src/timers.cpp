// SPDX-License-Identifier: Apache-2.0
#include "timers.h"

#include <algorithm>
#include <vector>

#include "clock.h"

namespace photon {
namespace {

// Armed timers; a timer leaves the list when it is disarmed or destroyed.
std::vector<PtWidget*> armedTimers;

// Records the due time and enters the timer in the list only if absent, so each timer appears at
// most once and arming an armed timer just moves its due time.
void arm(PtWidget* timer, uint64_t due) {
    timer->timer.armed = true;
    timer->timer.due = due;
    if (std::find(armedTimers.begin(), armedTimers.end(), timer) == armedTimers.end()) {
        armedTimers.push_back(timer);
    }
}

// Removing a timer that is not in the list does nothing, so disarming twice, or forgetting a timer
// that never ran, changes nothing.
void disarm(PtWidget* timer) {
    timer->timer.armed = false;
    std::erase(armedTimers, timer);
}

}  // namespace

// Clearing waitingForRepeat makes later repeat changes wait for the next firing; e.g. 500 ms set
// at clock 1000 makes the timer due at 1500.
void setTimerInitial(PtWidget* timer, long milliseconds) {
    timer->timer.initial = milliseconds;
    timer->timer.waitingForRepeat = false;
    if (milliseconds <= 0) {
        disarm(timer);
        return;
    }
    arm(timer, currentClock().nowMs() + static_cast<uint64_t>(milliseconds));
}

void setTimerRepeat(PtWidget* timer, long milliseconds) {
    TimerState& state = timer->timer;
    state.repeat = milliseconds;
    // Before the first firing, or while disarmed, the new interval is only stored; fireDueTimers
    // reads it when the timer fires.
    if (!state.armed || !state.waitingForRepeat) {
        return;
    }
    if (milliseconds <= 0) {
        disarm(timer);
        return;
    }
    // Last firing 1000 and new interval 300: at clock 1200 it is due at 1300; at clock 1500 it is
    // due at once, at 1500.
    arm(timer,
        std::max(currentClock().nowMs(), state.lastFiring + static_cast<uint64_t>(milliseconds)));
}

void forgetTimer(PtWidget* timer) {
    disarm(timer);
}

// Scans every armed timer; empty when the list is empty.
std::optional<uint64_t> nextTimerDue() {
    std::optional<uint64_t> earliest;
    for (PtWidget* timer : armedTimers) {
        if (!earliest || timer->timer.due < *earliest) {
            earliest = timer->timer.due;
        }
    }
    return earliest;
}

int fireDueTimers() {
    uint64_t now = currentClock().nowMs();
    std::vector<PtWidget*> due;
    // Due timers are gathered first, because callbacks can add to or remove from armedTimers while
    // timers fire.
    for (PtWidget* timer : armedTimers) {
        if (timer->timer.due <= now) {
            due.push_back(timer);
        }
    }
    // Earlier due times fire first; std::sort is not stable, so timers with equal due times fire
    // in no fixed order.
    std::sort(due.begin(), due.end(),
              [](PtWidget* a, PtWidget* b) { return a->timer.due < b->timer.due; });
    int fired = 0;
    for (PtWidget* timer : due) {
        // A callback that ran before may have disarmed, rescheduled or destroyed this timer.
        bool stillArmed =
            std::find(armedTimers.begin(), armedTimers.end(), timer) != armedTimers.end();
        // A due time past now means an earlier callback in this pass rescheduled the timer, so it
        // waits for a later call.
        if (!stillArmed || timer->timer.due > now) {
            continue;
        }
        // Schedule the next firing before the callback runs, so that resources the callback
        // sets take effect from there.
        TimerState& state = timer->timer;
        state.waitingForRepeat = true;
        // Repeats count from this reading rather than from the due time, so a late pass shifts all
        // later firings instead of catching up.
        state.lastFiring = currentClock().nowMs();
        if (state.repeat > 0) {
            arm(timer, state.lastFiring + static_cast<uint64_t>(state.repeat));
        } else {
            disarm(timer);
        }
        invokeCallbacks(timer, Pt_CB_TIMER_ACTIVATE);
        ++fired;
    }
    return fired;
}

}  // namespace photon
