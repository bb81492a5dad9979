// SPDX-License-Identifier: Apache-2.0
#include "bus/sid_index.h"

#include <new>

#include "bus/endpoint.h"
#include "bus/service.h"

namespace qiro {

namespace {

// Entries are probed linearly from a sid's home; the table grows before it is half full, so a
// probe stays short whatever the sids are.
constexpr size_t kFirstCapacity = 16;

}  // namespace

SidIndex::~SidIndex() {
    delete[] entries_;
}

size_t SidIndex::home(uint32_t sid) const {
    // Multiplicative hashing spreads neighbouring sids, which programs often use, apart.
    uint64_t mixed = uint64_t(sid) * 0x9E3779B97F4A7C15ull;
    return size_t(mixed >> 32) & (capacity_ - 1);
}

SidIndex::Entry* SidIndex::find(uint32_t sid) const {
    if (capacity_ == 0) {
        return nullptr;
    }
    for (size_t i = home(sid);; i = (i + 1) & (capacity_ - 1)) {
        Entry& entry = entries_[i];
        if (!entry.used()) {
            return nullptr;
        }
        if (entry.sid == sid) {
            return &entry;
        }
    }
}

bool SidIndex::grow() {
    size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    Entry* fresh = new (std::nothrow) Entry[capacity]();
    if (fresh == nullptr) {
        return false;
    }
    Entry* old = entries_;
    size_t oldCapacity = capacity_;
    entries_ = fresh;
    capacity_ = capacity;
    for (size_t i = 0; i < oldCapacity; ++i) {
        if (old[i].used()) {
            size_t slot = home(old[i].sid);
            while (entries_[slot].used()) {
                slot = (slot + 1) & (capacity_ - 1);
            }
            entries_[slot] = old[i];
        }
    }
    delete[] old;
    return true;
}

SidIndex::Entry* SidIndex::findOrAdd(uint32_t sid) {
    if (Entry* entry = find(sid)) {
        return entry;
    }
    if ((used_ + 1) * 2 > capacity_ && !grow()) {
        return nullptr;
    }
    size_t slot = home(sid);
    while (entries_[slot].used()) {
        slot = (slot + 1) & (capacity_ - 1);
    }
    ++used_;
    entries_[slot] = Entry{sid, 0, nullptr, nullptr};
    return &entries_[slot];
}

void SidIndex::releaseIfEmpty(Entry* entry) {
    if (entry->used()) {
        return;
    }
    --used_;
    // Backward shift: each entry after the hole that could live in it moves in, so no probe
    // ever stops early at the hole.
    size_t hole = size_t(entry - entries_);
    for (size_t i = (hole + 1) & (capacity_ - 1); entries_[i].used();
         i = (i + 1) & (capacity_ - 1)) {
        size_t wanted = home(entries_[i].sid);
        // Whether `wanted` lies cyclically in (hole, i]: then the entry stays.
        bool staysPut = hole <= i ? (hole < wanted && wanted <= i) : (hole < wanted || wanted <= i);
        if (!staysPut) {
            entries_[hole] = entries_[i];
            entries_[i] = Entry{0, 0, nullptr, nullptr};
            hole = i;
        }
    }
}

Service* SidIndex::firstService(uint32_t sid) const {
    Entry* entry = find(sid);
    return entry != nullptr ? entry->firstService : nullptr;
}

Endpoint* SidIndex::endpoint(uint32_t sid) const {
    Entry* entry = find(sid);
    return entry != nullptr ? entry->endpoint : nullptr;
}

bool SidIndex::noteService(Service* service) {
    Entry* entry = findOrAdd(service->sid);
    if (entry == nullptr) {
        return false;
    }
    if (entry->serviceCount++ == 0) {
        entry->firstService = service;
        return true;
    }
    // Another service of the sid is listed: the new one comes first only when it was put in
    // ahead of it. Only a sid served twice pays this walk.
    for (ListNode* node = service->next; node != nullptr; node = node->next) {
        if (node == entry->firstService) {
            entry->firstService = service;
            break;
        }
    }
    return true;
}

void SidIndex::forgetService(Service* service) {
    Entry* entry = find(service->sid);
    if (entry == nullptr || entry->serviceCount == 0) {
        return;
    }
    if (--entry->serviceCount == 0) {
        entry->firstService = nullptr;
        releaseIfEmpty(entry);
        return;
    }
    if (entry->firstService != service) {
        return;
    }
    // The first one leaves: the next of the sid follows it in the list.
    for (ListNode* node = service->next; node != nullptr; node = node->next) {
        auto* next = static_cast<Service*>(node);
        if (next->sid == service->sid) {
            entry->firstService = next;
            return;
        }
    }
}

bool SidIndex::noteEndpoint(Endpoint* endpoint) {
    Entry* entry = findOrAdd(endpoint->sid);
    if (entry == nullptr) {
        return false;
    }
    entry->endpoint = endpoint;
    return true;
}

void SidIndex::forgetEndpoint(Endpoint* endpoint) {
    Entry* entry = find(endpoint->sid);
    if (entry != nullptr && entry->endpoint == endpoint) {
        entry->endpoint = nullptr;
        releaseIfEmpty(entry);
    }
}

}  // namespace qiro
