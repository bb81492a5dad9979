// SPDX-License-Identifier: Apache-2.0
// Signals handed to the application's signal procedures on the main loop.
#pragma once

#include <SDL.h>

namespace photon {

// Whether `event` carries a signal for the signal procedures; if so, calls them.
bool deliverSignalEvent(const SDL_Event& event);

// Forgets every signal procedure and gives their signals back their default action.
void forgetSignalProcs();

}  // namespace photon
