// SPDX-License-Identifier: Apache-2.0
#include "bus/endpoint.h"

#include <atomic>
#include <cstdio>

namespace qiro {

Endpoint::~Endpoint() {
    if (conversation != nullptr) {
        DdeDisconnect(conversation);
        conversation = nullptr;
    }
    // takeKeptItem gives the item's bytes back to the process-wide count before the item is freed,
    // so the shared budget shrinks with each destroyed endpoint.
    DdeFreeDataHandle(takeKeptItem());
}

namespace {

// What the kept items of all endpoints of the process may hold together, and one of them.
constexpr uint64_t kMaxKeptBytes = 16u * 1024 * 1024;
constexpr uint64_t kMaxKeptItemBytes = 2u * 1024 * 1024;
std::atomic<uint64_t> keptBytes{0};

}  // namespace

HDDEDATA Endpoint::takeKeptItem() {
    HDDEDATA item = keptItem_;
    if (item != nullptr) {
        keptBytes.fetch_sub(keptSize_, std::memory_order_relaxed);
        keptItem_ = nullptr;
        keptSize_ = 0;
    }
    return item;
}

bool Endpoint::keepItem(HDDEDATA item, uint64_t size) {
    // Each endpoint keeps at most one item; a second one, or one over 2 MiB, is refused, and the
    // caller keeps ownership.
    if (keptItem_ != nullptr || size > kMaxKeptItemBytes) {
        return false;
    }
    // fetch_add returns the total before this item: with 15 MiB kept, a 2 MiB item makes 17 MiB,
    // over the 16 MiB bound, so the reservation is undone.
    if (keptBytes.fetch_add(size, std::memory_order_relaxed) + size > kMaxKeptBytes) {
        keptBytes.fetch_sub(size, std::memory_order_relaxed);
        return false;
    }
    keptItem_ = item;
    keptSize_ = size;
    return true;
}

void makeSidName(uint32_t sid, char (&name)[kSidNameMax + 1]) {
    // For sid 4294967295 the name is "QIRO", a blank and ten digits, 15 characters, exactly
    // kSidNameMax.
    std::snprintf(name, sizeof name, "%s %lu", "QIRO", static_cast<unsigned long>(sid));
}

}  // namespace qiro
