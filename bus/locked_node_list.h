// SPDX-License-Identifier: Apache-2.0
// The one list of the bus that several threads share (the instance registry) is a LockedNodeList.
#pragma once

#include "bus/node_list.h"
#include "platform/win32_threads.h"

namespace qiro {

// A NodeList whose operations are atomic with respect to each other. The lock is re-entrant:
// clearing holds it while each node's destruction comes back through `remove`.
class LockedNodeList : public NodeList {
  public:
    LockedNodeList();
    ~LockedNodeList() override;

    int insert(ListNode* node, ListNode* before) override;
    int remove(ListNode* node) override;
    void clear() override;

    // Holds the lock across several list operations (or a walk of the list).
    void enter() { EnterCriticalSection(&lock); }
    void leave() { LeaveCriticalSection(&lock); }

  protected:
    CRITICAL_SECTION lock;
};

}  // namespace qiro
