// SPDX-License-Identifier: Apache-2.0
// A thread's part in the QIRO bus: its DDE instance, the services it offers, its endpoints (one
// per sid it serves or calls) and the header record of its calls.
//
// An instance belongs to the thread that creates it: make it, use it and delete it on that
// thread only. It stands in the process-wide InstanceRegistry from construction to destruction,
// which is how the bus callback finds it. An instance whose DDE initialisation failed is still
// valid: `addService` refuses every service, `call` gives BusError, `run` still pumps messages.
//
// The three list operations of the services list are taken over: `insert`, `remove` and `clear`
// go through `addService`, `removeService` and `unregisterAll`, so every way a service enters or
// leaves the instance, its own destruction included, keeps the DDE names right.
#pragma once

#include <cstdint>

#include "bus/buffer_piece.h"
#include "bus/message_header.h"
#include "bus/node_list.h"
#include "bus/service.h"
#include "bus/sid_index.h"

namespace qiro {

class Endpoint;

// The time limit of a call whose timeout argument is 0.
constexpr uint32_t kDefaultCallTimeoutMs = 30000;

class BusInstance : public NodeList, public ListNode {
  public:
    // Use createInstance.
    BusInstance();
    // Unregisters everything, leaves the registry, ends the DDE instance, destroys what is left.
    ~BusInstance() override;

    // Takes `service` into the instance, before `before` (a service of this instance) or at the
    // end when `before` is null, and registers the name of its sid. Returns 1, after which the
    // instance owns the service; 0 when refused (service in a list already, `before` not ours,
    // no DDE instance, no name handle), and the service still belongs to the caller.
    virtual int addService(Service* service, Service* before);
    // Takes `service` out, then unregisters the name of its sid and drops the sid's endpoint.
    // The service belongs to the caller again. Returns 1; 0 when it was not ours (nothing
    // changed) or when its sid had no endpoint left (the service is removed all the same).
    virtual int removeService(Service* service);
    // Destroys every service and drops every endpoint, then unregisters every name of the
    // instance. Returns 0 without DDE instance (nothing done), else the result of the final
    // name-service call.
    virtual int unregisterAll();
    // One synchronous call of the service `sid`, blocking until the answer or `timeout` ms (0:
    // kDefaultCallTimeoutMs). The request is the concatenation of the request pieces; the reply
    // is spread over the reply pieces, whose lengths then tell what each received (status Ok
    // only). `*type` is sent and, with WrongType, receives the service's type. While it waits
    // the thread still serves pokes for its own instances. One call at a time per instance.
    virtual CallStatus call(uint32_t sid, uint32_t* type, uint32_t code, BufferPiece* requestPieces,
                            uint32_t requestCount, BufferPiece* replyPieces, uint32_t replyCount,
                            uint32_t timeout);
    // The thread's message loop, in which the instance's services answer. Ends when the thread
    // receives the quit message (see `stop`). Returns 1 when services are left, else 0.
    virtual int run();
    // Makes `run` return on the instance's thread, or its next `run` when it is not running:
    // from a service of the instance, from another thread or from a signal handler (it is
    // async-signal-safe: no lock, no allocation). Every loop of that thread ends with it.
    // Returns 1, or 0 when the thread has no message queue.
    int stop() const;

    // The first service in list order / the endpoint with that sid, or null.
    Service* findService(uint32_t sid);
    Endpoint* findEndpoint(uint32_t sid);
    // The endpoint of `sid`, made with its name handle if need be, with the name registered
    // (again) when `registerName` is set. Null when it cannot be made.
    Endpoint* openEndpoint(uint32_t sid, bool registerName);
    // Unregisters the name (when `unregisterName` is set), frees the name handle and destroys
    // the endpoint. Returns 1, or 0 for a null endpoint.
    int dropEndpoint(Endpoint* endpoint, bool unregisterName);

    // The services list's own operations, routed to the instance's versions above.
    int insert(ListNode* node, ListNode* before) final;
    int remove(ListNode* node) final;
    void clear() final;

    const uint32_t threadId;
    // The DDE instance id and the clipboard format of the bus's data items.
    uint32_t ddeInstance = 0;
    uint32_t dataFormat = 0;
    NodeList endpoints;
    MessageHeader header{};
    // Why DDE initialisation failed (empty when it did not): told again by every operation that
    // needs the bus.
    char unreachableReason[256] = "";

  private:
    // Services and endpoints by sid, kept beside the two lists by the operations above.
    SidIndex sids;
};

// A new instance for the calling thread, or null when out of memory. Destroy it with `delete` on
// the same thread. When its DDE initialisation fails (`ddeInstance` 0), the thread's last error
// (bus/last_error.h) tells why.
BusInstance* createInstance();

}  // namespace qiro
