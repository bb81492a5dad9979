// SPDX-License-Identifier: Apache-2.0
// DDE instances on Windows: made and ended on their thread, registering names as named pipes.
#include <algorithm>
#include <atomic>

#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

// The counter is shared by every thread and is atomic because instances may be created on several
// threads at once; 0 means no instance.
std::atomic<DWORD> lastInstanceId{0};

}  // namespace

// Searches only the calling thread's queue, so an id works only on the thread that created it; any
// other thread gets null.
std::shared_ptr<Instance> findInstance(DWORD id) {
    ThreadQueue* queue = ThreadQueue::current();
    if (queue == nullptr || id == 0) {
        return nullptr;
    }
    for (const auto& instance : queue->instances) {
        if (instance->id == id) {
            return instance;
        }
    }
    return nullptr;
}

// Marks the instance closed first, so answers that are still pending see it and skip its callback.
// Listeners are closed and their registry notes forgotten, every server and client pipe is closed,
// and leftover string handles are deleted. Last, the instance leaves the queue's list; the
// caller's shared_ptr keeps it alive until the caller returns.
void closeInstance(ThreadQueue& queue, Instance& instance) {
    instance.closed = true;
    for (auto& listener : instance.listeners) {
        listener->close();
        forgetRegistration(listener->name, instance.id);
    }
    instance.listeners.clear();
    // Closing ends what each end holds; their objects go when their last packet came.
    for (auto& server : instance.servers) {
        server->close();
    }
    instance.servers.clear();
    for (auto& client : instance.clients) {
        if (client->pipe != nullptr) {
            client->pipe->close();
        }
    }
    instance.clients.clear();
    for (StringHandle* string : instance.strings) {
        string->magic = 0;
        delete string;
    }
    instance.strings.clear();
    auto& list = queue.instances;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& entry) { return entry.get() == &instance; }),
               list.end());
}

}  // namespace qiro::platform::win

using namespace qiro::platform::win;

// The last argument is ignored. The id is zeroed first, so any failure leaves 0.
UINT DdeInitializeA(DWORD* instanceId, PFNCALLBACK callback, DWORD flags, DWORD) {
    if (instanceId == nullptr || callback == nullptr) {
        return DMLERR_INVALIDPARAMETER;
    }
    *instanceId = 0;
    ThreadQueue* queue = ThreadQueue::current();
    if (queue == nullptr) {
        return DMLERR_SYS_ERROR;
    }
    try {
        auto instance = std::make_shared<Instance>();
        DWORD id = ++lastInstanceId;
        // After the counter wraps, 0 is skipped, because it means no instance.
        if (id == 0) {
            id = ++lastInstanceId;
        }
        instance->id = id;
        instance->callback = callback;
        instance->flags = flags;
        instance->threadId = GetCurrentThreadId();
        queue->instances.push_back(instance);
        *instanceId = id;
        return DMLERR_NO_ERROR;
    } catch (...) {
        return DMLERR_MEMORY_ERROR;
    }
}

BOOL DdeUninitialize(DWORD instanceId) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    if (instance == nullptr) {
        return FALSE;
    }
    // findInstance succeeded, so this thread's queue exists.
    closeInstance(*ThreadQueue::current(), *instance);
    return TRUE;
}

// Returns the stored error and clears it. An id unknown on this thread gives
// DMLERR_DLL_NOT_INITIALIZED.
UINT DdeGetLastError(DWORD instanceId) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    if (instance == nullptr) {
        return DMLERR_DLL_NOT_INITIALIZED;
    }
    UINT error = instance->lastError;
    instance->lastError = DMLERR_NO_ERROR;
    return error;
}

// The second string handle is ignored. Unregistering with a null or invalid service handle removes
// every name of the instance. Registering a name already held returns TRUE without making a second
// pipe.
HDDEDATA DdeNameService(DWORD instanceId, HSZ service, HSZ, UINT command) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    ThreadQueue* queue = ThreadQueue::current();
    if (instance == nullptr || queue == nullptr) {
        return nullptr;
    }
    StringHandle* name = stringOf(service);
    auto& listeners = instance->listeners;
    if (command == DNS_UNREGISTER) {
        for (auto it = listeners.begin(); it != listeners.end();) {
            if (name == nullptr || (*it)->name == name->text) {
                (*it)->close();
                forgetRegistration((*it)->name, instance->id);
                it = listeners.erase(it);
            } else {
                ++it;
            }
        }
        // A pipe's name lives as long as any of its instances, connected ones too: their
        // conversations end with the registration, so that a caller finds no service at once
        // instead of a name whose every instance stays busy.
        auto& servers = instance->servers;
        for (const auto& server : servers) {
            if (name == nullptr || server->service == name->text) {
                server->close();
            }
        }
        servers.erase(std::remove_if(servers.begin(), servers.end(),
                                     [](const auto& server) { return server->closed(); }),
                      servers.end());
        return reinterpret_cast<HDDEDATA>(uintptr_t(TRUE));
    }
    // Any command other than exactly DNS_REGISTER or DNS_UNREGISTER is rejected.
    if (command != DNS_REGISTER || name == nullptr) {
        setError(*instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    for (const auto& listener : listeners) {
        if (listener->name == name->text) {
            return reinterpret_cast<HDDEDATA>(uintptr_t(TRUE));
        }
    }
    try {
        std::string path = pipePathOf(name->text);
        if (path.empty()) {
            setError(*instance, DMLERR_SYS_ERROR);
            return nullptr;
        }
        auto listener = std::make_shared<ListenPoint>(instance, name->text, path);
        if (!listener->listen(*queue)) {
            setError(*instance, DMLERR_SYS_ERROR);
            return nullptr;
        }
        // The listener is kept, and the registration noted, only after its pipe listens.
        listeners.push_back(listener);
        noteRegistration(name->text, instance->id);
    } catch (...) {
        setError(*instance, DMLERR_MEMORY_ERROR);
        return nullptr;
    }
    return reinterpret_cast<HDDEDATA>(uintptr_t(TRUE));
}

UINT RegisterClipboardFormatA(const char* name) {
    // The system's own table: one number for a name in every process of the session.
#undef RegisterClipboardFormatA
    return ::RegisterClipboardFormatA(name);
}
