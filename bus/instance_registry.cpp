// SPDX-License-Identifier: Apache-2.0
#include "bus/instance_registry.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "bus/bus_instance.h"

namespace qiro {

namespace {

// The registry is never destroyed as a static object would be: threads that still run at
// program exit may take its lock after the exit handlers ran.
alignas(InstanceRegistry) unsigned char registryStorage[sizeof(InstanceRegistry)];
InstanceRegistry* registry = nullptr;
std::once_flag registryMade;
std::atomic<bool> shutdownDone{false};

void makeRegistry() {
    registry = new (registryStorage) InstanceRegistry();
    std::atexit(registryShutdown);
}

// Makes the registry before main runs.
const bool registryStarted = (registryStartup(), true);

}  // namespace

InstanceRegistry& instanceRegistry() {
    std::call_once(registryMade, makeRegistry);
    return *registry;
}

void registryStartup() {
    instanceRegistry();
}

namespace {

// The calling thread's last answer of findForCurrentThread: right while the registry's
// generation and the thread's id (which changes in a forked child) are those it was found with.
struct FoundInstance {
    uint64_t generation = 0;
    DWORD threadId = 0;
    BusInstance* instance = nullptr;
};

thread_local FoundInstance lastFound;

}  // namespace

int InstanceRegistry::insert(ListNode* node, ListNode* before) {
    enter();
    int result = LockedNodeList::insert(node, before);
    generation_.fetch_add(1, std::memory_order_release);
    leave();
    return result;
}

int InstanceRegistry::remove(ListNode* node) {
    enter();
    int result = LockedNodeList::remove(node);
    generation_.fetch_add(1, std::memory_order_release);
    leave();
    return result;
}

void InstanceRegistry::clear() {
    enter();
    LockedNodeList::clear();
    generation_.fetch_add(1, std::memory_order_release);
    leave();
}

BusInstance* InstanceRegistry::findForCurrentThread() {
    DWORD self = GetCurrentThreadId();
    uint64_t generation = generation_.load(std::memory_order_acquire);
    if (lastFound.generation == generation && lastFound.threadId == self) {
        return lastFound.instance;
    }
    BusInstance* found = nullptr;
    enter();
    // Read again under the lock: the answer found now belongs to this generation.
    generation = generation_.load(std::memory_order_relaxed);
    for (ListNode* node = head; node != nullptr; node = node->next) {
        auto* instance = static_cast<BusInstance*>(node);
        if (instance->threadId == self) {
            found = instance;
            break;
        }
    }
    leave();
    lastFound = FoundInstance{generation, self, found};
    return found;
}

void InstanceRegistry::destroyInstancesOf(DWORD threadId) {
    enter();
    // Each destruction unlinks its instance, taking the (re-entrant) lock again; only that node
    // leaves the list, so the one before it stays valid.
    ListNode* node = tail;
    while (node != nullptr) {
        ListNode* before = node->prev;
        if (static_cast<BusInstance*>(node)->threadId == threadId) {
            delete node;
        }
        node = before;
    }
    leave();
}

namespace {

// Ends the instances that a thread still owns when the thread ends, and for the thread that
// calls exit() when exit begins: thread-local objects end before the exit handlers run and in
// the reverse order of their making, and this one is made after the transport's state of the
// thread (in each instance's construction), so the instances go while DDE still works on the
// thread. A dead thread's instance is thus never left for a later thread with the same id.
struct ThreadEndGuard {
    ~ThreadEndGuard() {
        if (armed) {
            instanceRegistry().destroyInstancesOf(GetCurrentThreadId());
        }
    }
    bool armed = false;
};

thread_local ThreadEndGuard threadEndGuard;

}  // namespace

// The first use on a thread makes the guard, which arranges its destruction at thread end.
void armThreadEndGuard() {
    threadEndGuard.armed = true;
}

void registryShutdown() {
    if (shutdownDone.exchange(true)) {
        return;
    }
    instanceRegistry().destroyInstancesOf(GetCurrentThreadId());
}

}  // namespace qiro
