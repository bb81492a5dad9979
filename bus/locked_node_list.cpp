// SPDX-License-Identifier: Apache-2.0
#include "bus/locked_node_list.h"

namespace qiro {

LockedNodeList::LockedNodeList() {
    InitializeCriticalSection(&lock);
}

// The lock is held while the nodes are destroyed, so no other thread's insert or remove runs in
// between. Each node's destructor comes back through this class's remove, which takes the same
// re-entrant lock again on this thread.
LockedNodeList::~LockedNodeList() {
    EnterCriticalSection(&lock);
    NodeList::clear();
    LeaveCriticalSection(&lock);
    // The lock is deleted only after the list is empty, so the base destructor's own clear finds
    // no node and never calls remove.
    DeleteCriticalSection(&lock);
}

int LockedNodeList::insert(ListNode* node, ListNode* before) {
    EnterCriticalSection(&lock);
    int result = NodeList::insert(node, before);
    LeaveCriticalSection(&lock);
    return result;
}

int LockedNodeList::remove(ListNode* node) {
    EnterCriticalSection(&lock);
    int result = NodeList::remove(node);
    LeaveCriticalSection(&lock);
    return result;
}

void LockedNodeList::clear() {
    EnterCriticalSection(&lock);
    NodeList::clear();
    LeaveCriticalSection(&lock);
}

}  // namespace qiro
