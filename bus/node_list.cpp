// SPDX-License-Identifier: Apache-2.0
#include "bus/node_list.h"

namespace qiro {

ListNode::~ListNode() {
    unlink();
}

// Because of this check, unlink can safely run twice: after Service's destructor has unlinked a
// node, the later call from ListNode's destructor does nothing.
void ListNode::unlink() {
    if (owner == nullptr) {
        return;
    }
    // The call is virtual, so a derived list sees removals caused by destruction. The owner is
    // forgotten even when remove gives 0.
    owner->remove(this);
    owner = nullptr;
}

NodeList::~NodeList() {
    // Inside the base destructor the derived part is already gone, so only NodeList's own
    // operations run here. A derived list that needs its lock must empty itself in its own
    // destructor first.
    NodeList::clear();
}

int NodeList::insert(ListNode* node, ListNode* before) {
    if (node == nullptr || node->owner != nullptr) {
        return 0;
    }
    if (before != nullptr && before->owner != this) {
        return 0;
    }
    // `after` is the node that will precede the new one. When `before` is the head, `after` is
    // null and the node becomes the new head.
    ListNode* after = before != nullptr ? before->prev : tail;
    if (after != nullptr) {
        after->next = node;
    } else {
        head = node;
    }
    if (before != nullptr) {
        before->prev = node;
    } else {
        tail = node;
    }
    node->prev = after;
    node->next = before;
    node->owner = this;
    ++count;
    return 1;
}

int NodeList::remove(ListNode* node) {
    // The owner check also refuses a node of another list, so this list's head and tail are never
    // rewired by a stranger.
    if (node == nullptr || node->owner != this) {
        return 0;
    }
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        tail = node->prev;
    }
    node->next = nullptr;
    node->prev = nullptr;
    node->owner = nullptr;
    --count;
    return 1;
}

// Each destruction shortens the list only because the node's destructor unlinks it through
// this list's `remove`.
void NodeList::clear() {
    while (tail != nullptr) {
        delete tail;
    }
}

}  // namespace qiro
