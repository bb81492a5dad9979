// SPDX-License-Identifier: Apache-2.0
#include "clock.h"

#include <chrono>
#include <thread>

namespace photon {
namespace {

// Supplies the one process-wide clock: SystemClock reads and sleeps on std::chrono's steady clock,
// and currentClock returns whichever clock setCurrentClock last installed, falling back to the
// system clock when given null.
class SystemClock final : public Clock {
  public:
    uint64_t nowMs() override {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
    void sleepMs(uint64_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

SystemClock systemClock;
Clock* clockInUse = &systemClock;

}  // namespace

Clock& currentClock() {
    return *clockInUse;
}
void setCurrentClock(Clock* clock) {
    clockInUse = clock ? clock : &systemClock;
}

}  // namespace photon
