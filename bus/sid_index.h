// SPDX-License-Identifier: Apache-2.0
// An instance's index by sid, beside its services and endpoints lists: for each sid, the first
// service of the sid in list order, how many services of the sid the list holds, and the sid's
// endpoint. Looking a sid up, adding and removing cost the same with 40,000 sids as with ten,
// so that a call to the last service added costs what a call to the first does.
//
// The lists stay what they are (their order is the bus's); the index only mirrors them. It is
// kept by the instance's own operations, on the instance's thread. Only taking in a sid it does
// not hold yet may need memory; every other operation allocates nothing and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiro {

class Service;
class Endpoint;

class SidIndex {
  public:
    SidIndex() = default;
    SidIndex(const SidIndex&) = delete;
    SidIndex& operator=(const SidIndex&) = delete;
    ~SidIndex();

    // The first service of `sid` in list order, or null.
    Service* firstService(uint32_t sid) const;
    // The endpoint of `sid`, or null.
    Endpoint* endpoint(uint32_t sid) const;

    // Notes `service`, already linked into its list. False (nothing noted) when out of memory.
    bool noteService(Service* service);
    // Forgets `service` while it is still linked into its list, whose order tells which service
    // of the sid becomes the first one.
    void forgetService(Service* service);
    // Notes the sid's endpoint. False (nothing noted) when out of memory.
    bool noteEndpoint(Endpoint* endpoint);
    // Forgets the sid's endpoint when it is `endpoint`.
    void forgetEndpoint(Endpoint* endpoint);

  private:
    struct Entry {
        uint32_t sid;
        uint32_t serviceCount;
        Service* firstService;
        Endpoint* endpoint;
        bool used() const { return serviceCount != 0 || endpoint != nullptr; }
    };

    size_t home(uint32_t sid) const;
    Entry* find(uint32_t sid) const;
    // The entry of `sid`, made when missing; null when out of memory.
    Entry* findOrAdd(uint32_t sid);
    bool grow();
    // Frees an entry that no longer holds anything, keeping every other entry reachable.
    void releaseIfEmpty(Entry* entry);

    Entry* entries_ = nullptr;
    size_t capacity_ = 0;  // a power of two, or 0
    size_t used_ = 0;
};

}  // namespace qiro
