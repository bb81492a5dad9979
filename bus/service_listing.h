// SPDX-License-Identifier: Apache-2.0
// The services offered on the machine's bus, with what each says of itself.
#pragma once

#include <cstdint>

namespace qiro {

class BusInstance;

struct ListedService {
    uint32_t sid;
    long pid;
    // Whether the service answered the questions below; type and description are 0 and empty
    // when it did not.
    bool detailsKnown;
    uint32_t type;
    const char* description;
};

using ListedServiceVisitor = void (*)(void* context, const ListedService& service);

// Visits every sid's registrations in the order of the sids, the one that calls reach first.
// That one is asked its type (a call of code 0 with type 0, which a service of another type
// answers with WrongType and its type) and its description (code 0 with its type), each call
// waiting at most `timeoutMs`; the other registrations of a sid cannot be reached by a call and
// are listed without details. Returns false when the runtime directory cannot be read, with the
// reason in the thread's last error.
bool listServices(BusInstance& instance, uint32_t timeoutMs, ListedServiceVisitor visit,
                  void* context);

}  // namespace qiro
