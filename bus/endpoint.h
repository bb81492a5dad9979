// SPDX-License-Identifier: Apache-2.0
// The instance's hold on one sid: the DDE string handle of the sid's name and the cached
// conversation that calls to the sid use. One endpoint serves both the services of the sid and
// the calls to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/node_list.h"
#include "platform/ddeml.h"

namespace qiro {

class Endpoint : public ListNode {
  public:
    explicit Endpoint(uint32_t sid) : sid(sid) {}
    // Closes the conversation if one is open and frees the kept item, then unlinks. Does not free
    // `nameHandle`: BusInstance::dropEndpoint does that before it destroys an endpoint.
    ~Endpoint() override;

    const uint32_t sid;
    HSZ nameHandle = nullptr;
    HCONV conversation = nullptr;

    // The data item of the last call, kept for the next one while no call uses it: no
    // allocation per call, and an item in shared memory stays in the buffer the service holds.
    // Takes it (null when none is kept); the caller owns it then.
    HDDEDATA takeKeptItem();
    // Keeps `item`, `size` bytes long, when none is kept and the items kept in the process stay
    // within their bound, so that idle endpoints never pin much memory. True when kept: the
    // endpoint owns it then.
    bool keepItem(HDDEDATA item, uint64_t size);

  private:
    HDDEDATA keptItem_ = nullptr;
    uint64_t keptSize_ = 0;
};

// The longest name: "QIRO", a blank, ten digits.
constexpr size_t kSidNameMax = 15;

// Writes the DDE name of `sid` ("QIRO", a blank, the sid in decimal) with its NUL into `name`.
void makeSidName(uint32_t sid, char (&name)[kSidNameMax + 1]);

}  // namespace qiro
