// SPDX-License-Identifier: Apache-2.0
// The importing half of qiro-nats: a service on the local bus for each imported sid, which
// forwards every call it gets to the cluster as a NATS request on "<prefix>.<sid>" and answers
// with what comes back.
//
// No responder for the subject gives NoService at once, no reply within the time limit gives
// Timeout, and a reply that does not answer this very call (no usable status, another call's
// token, more data than the caller's room) gives BusError. A request that does not fit the
// server's largest payload gives BadRequest without being sent.
//
// The imported sids are offered on several bus threads (import_threads.h), among which the bus
// spreads the callers. The bus hands a thread's calls to it one at a time, inside the dispatch
// of each. So while a forwarded call waits for its reply, the thread goes on dispatching: further
// calls arrive, nested in the first one's dispatch, and are forwarded too, up to the thread's
// share of --max-forwarded at once; beyond that the newest call is waited for without
// dispatching. A call dispatched inside
// another returns first, so once a call's reply is in, no call above it takes further work: its
// caller waits at most until the calls that came after it have ended, each bounded by the time
// limit.
//
// The caller's type is checked on the local bus against the type the service last reported:
// at first the type given by --type, and after a WrongType from the cluster the service's type
// that came with it, so that a caller who retries with that type is served.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/service.h"
#include "nats_bridge/bridge_settings.h"
#include "nats_bridge/reply_inbox.h"

namespace qiro::nats {

// What the imported services of one bus thread share: the connection, the inbox of their
// replies and how deeply their calls are nested.
struct ImportContext {
    ImportContext(natsConnection* connection, ReplyInbox& inbox, const BridgeSettings& settings,
                  int64_t requestCeiling, uint32_t maxForwarded)
        : connection(connection),
          inbox(inbox),
          settings(settings),
          requestCeiling(requestCeiling),
          maxForwarded(maxForwarded) {}

    natsConnection* const connection;
    ReplyInbox& inbox;
    const BridgeSettings& settings;
    // The largest request that fits a NATS message beside its headers.
    const int64_t requestCeiling;
    // This thread's share of --max-forwarded: the calls it forwards at once.
    const uint32_t maxForwarded;
    // The bus thread, which the inbox wakes when one of its calls is done.
    DWORD busThread = 0;
    // The calls of this thread that are done and not yet closed.
    std::atomic<size_t> doneUnclosed{0};
    // The calls under way on the thread, outermost first: each one's dispatch holds the next.
    std::vector<uint64_t> nested;
    // A quit message met while dispatching inside a call, to be posted again once the
    // outermost call has returned, so the message loop sees it.
    bool quitSeen = false;
};

class ImportedService : public Service {
  public:
    ImportedService(uint32_t sid, ImportContext& context);

    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override;
    uint32_t getType() override { return type_; }

  private:
    // Waits until `call` of the inbox is done, dispatching further calls meanwhile while the
    // nesting bound allows.
    void waitForReply(uint64_t call);

    ImportContext& context_;
    const std::string subject_;
    uint32_t type_;
};

// A token that no other call of this process, nor of another bridge, carries.
std::string newCallToken();

}  // namespace qiro::nats
