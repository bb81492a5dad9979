// SPDX-License-Identifier: Apache-2.0
// The bus threads that offer the imported sids. Each thread has a bus instance of its own and
// offers every imported sid on it; the bus spreads new callers over one process's registrations
// of a name, so callers are spread over the threads. A thread nests the calls it forwards (see
// importer.h), and a call nested above another holds that one's answer back until it ends: with
// callers on threads of their own, a quick call is never held back by a slow one of another
// caller. --max-forwarded is shared out among the threads, so that it stays a bound on the calls
// in flight at once.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bus/bus_instance.h"
#include "nats_bridge/bridge_settings.h"
#include "nats_bridge/importer.h"
#include "nats_bridge/reply_inbox.h"

namespace qiro::nats {

class ImportThreads {
  public:
    ImportThreads(natsConnection* connection, ReplyInbox& inbox, const BridgeSettings& settings,
                  int64_t requestCeiling);
    // Stops the threads it started.
    ~ImportThreads();
    ImportThreads(const ImportThreads&) = delete;
    ImportThreads& operator=(const ImportThreads&) = delete;

    // Offers the imported sids on `callingThreadInstance`, the calling thread's, which its
    // caller runs and ends, and starts the other threads, each offering them on an instance of
    // its own. False, logged, when a thread cannot offer them. Nothing when no sid is imported.
    bool start(BusInstance& callingThreadInstance);
    // Ends the threads it started, each once the calls it has under way are answered.
    void stop();

  private:
    // The share of --max-forwarded of thread `index` of `threads`: at least 1 while
    // threads <= --max-forwarded, and all shares add up to it.
    uint32_t shareOf(uint32_t index, uint32_t threads) const;
    void serve(ImportContext& context, std::promise<bool>& offered);

    natsConnection* const connection_;
    ReplyInbox& inbox_;
    const BridgeSettings& settings_;
    const int64_t requestCeiling_;
    std::vector<std::unique_ptr<ImportContext>> contexts_;
    std::vector<std::thread> threads_;
};

}  // namespace qiro::nats
