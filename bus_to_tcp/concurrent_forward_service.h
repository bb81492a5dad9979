// SPDX-License-Identifier: Apache-2.0
// The service that dqirotcp offers when forwarded calls may run side by side: each call goes out
// on a lane of its own, a worker thread with its own connection to the remote gateway (a
// TcpForwardService used as the exchange), so one slow remote call holds up no other caller.
//
// The bus answers a request on the thread that runs the instance's message loop, inside the
// dispatch of that request. While a lane carries a call, that thread goes on dispatching, so
// further requests arrive (nested in the first one's dispatch) and take further lanes, up to
// the bound; the last lane's call is waited for without dispatching, so nesting never goes
// deeper than the bound. A request dispatched inside another one returns first: a caller whose
// reply is in waits at most until the calls that arrived after it have ended, each of them
// bounded by the reply timeout.
//
// Lanes are taken lowest first, so a light load keeps using one connection; a lane connects
// when it first carries a call, as the single service does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/service.h"
#include "bus_to_tcp/tcp_forward_service.h"
#include "platform/win32_types.h"

namespace qiro {

class ConcurrentForwardService : public Service {
  public:
    // As TcpForwardService, with up to `lanes` (at least 1) calls under way at once. Null `tls`:
    // plain frames. Made on the thread that will run the instance's message loop.
    ConcurrentForwardService(uint32_t sid, uint32_t type, const char* host, uint32_t remoteSid,
                             ForwardLimits limits, uint32_t lanes, const TlsContext* tls,
                             const std::string& tlsName);
    // Ends the lanes' threads and closes their connections.
    ~ConcurrentForwardService() override;

    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override;
    uint32_t getType() override { return type_; }

    // Where requests go, for the log.
    std::string destination() const;
    // False when not even the first lane could be set up (no memory or no thread).
    bool ready() const { return !lanes_.empty(); }

  private:
    struct Call {
        uint32_t code;
        uint8_t* data;
        uint32_t length;
        uint8_t* reply;
        uint32_t* replyLength;
        CallStatus status = CallStatus::Ok;
    };
    struct Lane {
        explicit Lane(std::unique_ptr<TcpForwardService> exchange)
            : exchange(std::move(exchange)) {}
        std::unique_ptr<TcpForwardService> exchange;
        std::mutex lock;
        std::condition_variable changed;
        Call* call = nullptr;
        // Set under the lock; the loop's thread, dispatching, reads it without, so that it does
        // not contend for the lock with the worker that is taking the call.
        std::atomic<bool> done = false;
        bool stopping = false;
        std::thread worker;
    };

    void work(Lane& lane);
    // The lowest lane without a call, or null.
    Lane* idleLane();
    // Dispatches the thread's messages until `lane` has finished its call; false when a quit
    // message came meanwhile (it is posted again once the outermost call has returned).
    bool dispatchUntilDone(Lane& lane);
    void waitUntilDone(Lane& lane);

    uint32_t type_;
    DWORD loopThread_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    // Calls under way, each in a dispatch nested in the one before.
    uint32_t depth_ = 0;
    bool quitSeen_ = false;
};

}  // namespace qiro
