// SPDX-License-Identifier: Apache-2.0
// Instances: their life on their thread, their names and their listening socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/descriptor_limit.h"
#include "platform/failure_note.h"
#include "platform/posix/dde_objects.h"
#include "platform/runtime_dir.h"

namespace qiro::platform {

namespace {

std::atomic<DWORD> lastInstanceId{0};

DWORD newInstanceId() {
    DWORD id;
    // Ids count up from 1 across all threads; when the counter wraps to 0 the loop takes the next
    // value, because 0 is what DdeInitializeA leaves in `*instanceId` on failure and what
    // findInstanceShared rejects.
    do {
        id = ++lastInstanceId;
    } while (id == 0);
    return id;
}

// Starts listening, once, so that names of the instance can be connected to.
bool ensureListening(const std::shared_ptr<Instance>& instance) {
    // A second registration by the same instance reuses the socket it already listens on.
    if (instance->listener) {
        return true;
    }
    // Every caller costs the serving process descriptors: a process that starts serving may
    // use all that the system grants it.
    raiseDescriptorLimitOnFirstOffer();
    // The name and path are moved onto the instance only after listening succeeds, so a failure
    // leaves the instance unchanged and a later DdeNameService call tries again.
    std::string name = makeSocketName(getpid(), instance->id);
    std::string path = socketPathOf(instance->runtimeDir, name);
    int fd = listenUnix(path.c_str());
    if (fd < 0) {
        // The note compares the path's length with the sun_path size less one, the room left for
        // the terminating zero.
        if (errno == ENAMETOOLONG) {
            noteFailure("the socket name %s is %zu bytes long, more than the limit of %zu",
                        path.c_str(), path.size(), sizeof(sockaddr_un::sun_path) - 1);
        } else {
            noteFailure("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        }
        return false;
    }
    auto listener = std::make_shared<ListenPoint>(instance, fd);
    instance->socketName = std::move(name);
    instance->socketPath = std::move(path);
    instance->listener = std::move(listener);
    return true;
}

}  // namespace

// The raw pointer stays valid only while the calling thread's list still holds the instance;
// DdeNameService takes the shared form instead.
Instance* findInstance(DWORD id) {
    return findInstanceShared(id).get();
}

std::shared_ptr<Instance> findInstanceShared(DWORD id) {
    // Instances belong to the thread that made them, so a lookup from another thread finds
    // nothing.
    ThreadState* state = ThreadState::existing();
    if (state == nullptr || id == 0) {
        return nullptr;
    }
    for (const auto& instance : state->instances) {
        if (instance->id == id) {
            return instance;
        }
    }
    return nullptr;
}

// Searches every instance's clients, comparing by address; a handle from another thread or from a
// conversation already removed gives null.
ClientConversation* findClientConversation(HCONV conversation) {
    ThreadState* state = ThreadState::existing();
    if (state == nullptr || conversation == nullptr) {
        return nullptr;
    }
    for (const auto& instance : state->instances) {
        for (const auto& client : instance->clients) {
            if (static_cast<HCONV__*>(client.get()) == conversation) {
                return client.get();
            }
        }
    }
    return nullptr;
}

// The `closed` flag makes a second call do nothing. Names go first so that no new peer finds them,
// then the listening socket and its file, then the connections, and last the strings. Any HSZ of
// the instance is deleted here, which is why DdeFreeStringHandle looks up the instance before
// touching the string.
void closeInstance(Instance& instance) {
    if (instance.closed) {
        return;
    }
    instance.closed = true;
    while (!instance.registrations.empty()) {
        // unregisterName erases the entry, so taking begin() again each round ends the loop.
        unregisterName(instance, instance.registrations.begin()->first);
    }
    if (instance.listener) {
        instance.listener->close();
        instance.listener.reset();
        unlink(instance.socketPath.c_str());
    }
    // Closing breaks the reference cycles between the instance and its connections.
    for (auto& server : instance.servers) {
        server->close();
    }
    for (auto& client : instance.clients) {
        client->close();
    }
    instance.servers.clear();
    instance.clients.clear();
    for (HSZ__* string : instance.strings) {
        delete string;
    }
    instance.strings.clear();
}

void closeThreadInstances(ThreadState& state) {
    std::vector<std::shared_ptr<Instance>> instances;
    // Swapping the list out first means no instance can be found by id while it is being closed.
    instances.swap(state.instances);
    for (auto& instance : instances) {
        closeInstance(*instance);
    }
}

ListenPoint::~ListenPoint() {
    close();
}

void ListenPoint::close() {
    // The check on `fd` makes close idempotent, so an explicit close followed by the destructor
    // closes the descriptor once.
    if (fd >= 0) {
        forgetDescriptor();
        ::close(fd);
        fd = -1;
    }
}

pollfd ListenPoint::pollRequest() {
    if (resting) {
        // A descriptor of -1 makes poll ignore the entry, so a waiting backlog cannot wake the
        // thread until onDeadline clears `resting`.
        return {-1, 0, 0};
    }
    return {fd, POLLIN, 0};
}

void ListenPoint::onDeadline() {
    resting = false;
}

void ListenPoint::onReady(short) {
    // A local strong reference keeps the instance alive for the whole batch, whose checks read
    // `owner->closed` and `owner->servers`.
    std::shared_ptr<Instance> owner = instance;
    ServerLimits limits = serverLimits();
    // A bounded batch per wake-up, so that a flood of connections cannot starve the thread.
    for (int accepted = 0; accepted < 16 && fd >= 0 && !owner->closed; ++accepted) {
        int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            // Other errors, such as EAGAIN once the backlog is empty, only end this batch.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog and would wake the thread at once again.
                resting = true;
                setDeadline(monotonicMs() + limits.acceptPauseMs);
            }
            return;
        }
        // Only this user's processes may talk to the instance; the runtime directory's mode
        // already says so, and the peer's credentials confirm it. Beyond its share of
        // connections a peer is turned away at once rather than left waiting in the backlog.
        ucred peer{};
        socklen_t length = sizeof peer;
        // With maxConnections at 8 and 8 servers already open, a ninth peer is closed at once, and
        // the loop goes on to the next connection.
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != getuid() || owner->servers.size() >= limits.maxConnections) {
            ::close(connection);
            continue;
        }
        std::shared_ptr<ServerConnection> server;
        try {
            // No object owns the accepted descriptor yet, so it is closed here if construction
            // throws.
            server = std::make_shared<ServerConnection>(owner, connection);
        } catch (...) {
            ::close(connection);
            return;
        }
        try {
            owner->servers.push_back(server);
        } catch (...) {
            return;  // the connection closes with its object
        }
        // A connection that does not complete its handshake by this deadline can be dropped
        // without holding a slot.
        server->setDeadline(monotonicMs() + limits.handshakeMs);
    }
}

}  // namespace qiro::platform

using namespace qiro::platform;

UINT DdeInitializeA(DWORD* instanceId, PFNCALLBACK callback, DWORD flags, DWORD) {
    if (instanceId == nullptr) {
        return DMLERR_INVALIDPARAMETER;
    }
    *instanceId = 0;
    if (callback == nullptr) {
        return DMLERR_INVALIDPARAMETER;
    }
    ThreadState* state = ThreadState::current();
    if (state == nullptr) {
        return DMLERR_MEMORY_ERROR;
    }
    try {
        auto instance = std::make_shared<Instance>();
        instance->id = newInstanceId();
        instance->callback = callback;
        instance->flags = flags;
        // On failure the instance is never added to the list, so its id is simply used up.
        if (!openRuntimeDir(&instance->runtimeDir)) {
            return DMLERR_SYS_ERROR;
        }
        state->instances.push_back(instance);
        *instanceId = instance->id;
        return DMLERR_NO_ERROR;
    } catch (...) {
        return DMLERR_MEMORY_ERROR;
    }
}

BOOL DdeUninitialize(DWORD instanceId) {
    ThreadState* state = ThreadState::existing();
    if (state == nullptr) {
        return FALSE;
    }
    for (auto it = state->instances.begin(); it != state->instances.end(); ++it) {
        if ((*it)->id == instanceId) {
            // The local copy keeps the instance alive after erase, while closeInstance runs.
            std::shared_ptr<Instance> instance = *it;
            state->instances.erase(it);
            closeInstance(*instance);
            return TRUE;
        }
    }
    return FALSE;
}

HDDEDATA DdeNameService(DWORD instanceId, HSZ service, HSZ, UINT command) {
    std::shared_ptr<Instance> instance = findInstanceShared(instanceId);
    if (instance == nullptr) {
        return nullptr;
    }
    // A non-null value that only signals success; it is not an item made by DdeCreateDataHandle.
    auto done = reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(1));
    // Registration is checked first, so a command with both bits set registers.
    if (command & DNS_REGISTER) {
        if (service == nullptr || service->instance != instanceId) {
            setError(*instance, DMLERR_INVALIDPARAMETER);
            return nullptr;
        }
        if (!ensureListening(instance) || !registerName(*instance, service->text)) {
            setError(*instance, DMLERR_SYS_ERROR);
            return nullptr;
        }
        return done;
    }
    if (command & DNS_UNREGISTER) {
        if (service == nullptr) {
            // A null service unregisters every name of the instance.
            while (!instance->registrations.empty()) {
                unregisterName(*instance, instance->registrations.begin()->first);
            }
            return done;
        }
        if (service->instance != instanceId) {
            setError(*instance, DMLERR_INVALIDPARAMETER);
            return nullptr;
        }
        unregisterName(*instance, service->text);
        return done;
    }
    setError(*instance, DMLERR_INVALIDPARAMETER);
    return nullptr;
}

UINT DdeGetLastError(DWORD instanceId) {
    Instance* instance = findInstance(instanceId);
    if (instance == nullptr) {
        return DMLERR_DLL_NOT_INITIALIZED;
    }
    // The error is read and reset together, so a second call returns DMLERR_NO_ERROR until another
    // failure occurs.
    UINT error = instance->lastError;
    instance->lastError = DMLERR_NO_ERROR;
    return error;
}
