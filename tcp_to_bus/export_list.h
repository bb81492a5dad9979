// SPDX-License-Identifier: Apache-2.0
// The sids that dtcpqiro lets its peers call. An empty list exports every sid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/sid_range.h"
#include "tcp_to_bus/exchange.h"

namespace qiro {

class ExportList {
  public:
    // Adds "SID" or "FIRST-LAST" (decimal, 0 to 4294967295, FIRST not above LAST). False, with
    // `error` saying why (without the text itself), for anything else.
    bool add(const std::string& text, std::string& error);

    bool empty() const { return ranges_.empty(); }
    // True when the list is empty or one of its ranges holds `sid`.
    bool allows(uint32_t sid) const;

  private:
    std::vector<SidRange> ranges_;
};

// The bus as a peer may see it: calls to exported sids go through; any other sid gets NoService,
// with the type left as the request brought it, exactly as for a sid that nobody serves, so that
// trying sids one after another tells a peer nothing about the others.
class ExportedCalls final : public CallTarget {
  public:
    ExportedCalls(CallTarget& bus, const ExportList& exports) : bus_(bus), exports_(exports) {}

    CallStatus call(uint32_t sid, uint32_t* type, uint32_t code, BufferPiece* requestPieces,
                    uint32_t requestCount, BufferPiece* replyPieces, uint32_t replyCount,
                    uint32_t timeout) override;
    bool attach() override { return bus_.attach(); }
    void detach() override { bus_.detach(); }
    bool holdsResources() const override { return bus_.holdsResources(); }

  private:
    CallTarget& bus_;
    const ExportList& exports_;
};

}  // namespace qiro
