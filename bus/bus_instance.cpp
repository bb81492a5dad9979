// SPDX-License-Identifier: Apache-2.0
#include "bus/bus_instance.h"

#include <cstdio>
#include <new>

#include "bus/bus_callback.h"
#include "bus/endpoint.h"
#include "bus/instance_registry.h"
#include "bus/last_error.h"
#include "platform/failure_note.h"
#include "platform/win32_messages.h"

namespace qiro {

namespace {

// Only names that the instance registered reach it, it never receives a connection from
// itself, and no connect confirmations are delivered.
constexpr DWORD kDdeFlags =
    APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS | CBF_SKIP_CONNECT_CONFIRMS;
static_assert(kDdeFlags == 0x41020);

}  // namespace

BusInstance* createInstance() {
    auto* instance = new (std::nothrow) BusInstance();
    if (instance == nullptr) {
        setLastError(ErrorCode::NoMemory, "out of memory for a bus instance");
    }
    return instance;
}

BusInstance::BusInstance() : threadId(GetCurrentThreadId()) {
    if (instanceRegistry().insert(this, nullptr) == 0) {
        setLastError(ErrorCode::NoMemory, "the bus instance cannot join the instance registry");
        std::snprintf(unreachableReason, sizeof unreachableReason, "%s", lastErrorMessage());
        return;
    }
    DWORD instance = 0;
    platform::clearFailureNote();
    UINT initialized = DdeInitializeA(&instance, busCallback, kDdeFlags, 0);
    armThreadEndGuard();
    if (initialized != DMLERR_NO_ERROR) {
        ddeInstance = 0;
        setLastErrorFromTransport(
            initialized == DMLERR_MEMORY_ERROR ? ErrorCode::NoMemory : ErrorCode::RuntimeDir,
            "the bus cannot be reached");
        std::snprintf(unreachableReason, sizeof unreachableReason, "%s", lastErrorMessage());
        return;
    }
    ddeInstance = instance;
    // A call writes its record afresh before each attempt, so a failed poke need not give the
    // record back intact: large records then travel without a safety copy.
    DdeKeepDataOnFailure(instance, FALSE);
    dataFormat = RegisterClipboardFormatA("QIRO");
}

// The services still here leave through removeService, so their names are unregistered before
// the DDE instance ends. Without a DDE instance unregisterAll does nothing, and the NodeList
// destructor destroys the services without any DDE call.
BusInstance::~BusInstance() {
    unregisterAll();
    ListNode::unlink();
    if (ddeInstance != 0) {
        DdeUninitialize(ddeInstance);
    }
    endpoints.clear();
}

int BusInstance::insert(ListNode* node, ListNode* before) {
    auto* service = dynamic_cast<Service*>(node);
    auto* beforeService = dynamic_cast<Service*>(before);
    if (service == nullptr || (before != nullptr && beforeService == nullptr)) {
        return 0;
    }
    return addService(service, beforeService);
}

int BusInstance::remove(ListNode* node) {
    auto* service = dynamic_cast<Service*>(node);
    if (service == nullptr) {
        return 0;
    }
    return removeService(service);
}

void BusInstance::clear() {
    unregisterAll();
}

int BusInstance::addService(Service* service, Service* before) {
    if (NodeList::insert(service, before) == 0) {
        setLastError(ErrorCode::InvalidArgument,
                     "the service is null, already in a list, or the place is not a service of "
                     "this instance");
        return 0;
    }
    if (sids.noteService(service)) {
        if (openEndpoint(service->sid, true) != nullptr) {
            return 1;
        }
        sids.forgetService(service);
    }
    NodeList::remove(service);
    return 0;
}

int BusInstance::removeService(Service* service) {
    if (service == nullptr || service->owner != this) {
        return 0;
    }
    // Forgotten while still listed, so that the index finds the sid's next service in order.
    sids.forgetService(service);
    NodeList::remove(service);
    return dropEndpoint(findEndpoint(service->sid), true);
}

int BusInstance::unregisterAll() {
    if (ddeInstance == 0) {
        return 0;
    }
    // Every service's destruction comes back through removeService, which unregisters its
    // sid's name and drops its endpoint; what is left are the endpoints that calls made.
    NodeList::clear();
    while (endpoints.head != nullptr) {
        dropEndpoint(static_cast<Endpoint*>(endpoints.head), false);
    }
    return DdeNameService(ddeInstance, nullptr, nullptr, DNS_UNREGISTER) != nullptr ? 1 : 0;
}

int BusInstance::run() {
    // The requests are carried out as they come; the loop itself only waits for the quit.
    MSG message;
    while (platform::GetPostedMessage(&message) > 0) {
        DispatchMessageA(&message);
    }
    return head != nullptr ? 1 : 0;
}

int BusInstance::stop() const {
    return PostThreadMessageA(threadId, WM_QUIT, 0, 0) != FALSE ? 1 : 0;
}

Service* BusInstance::findService(uint32_t sid) {
    return sids.firstService(sid);
}

Endpoint* BusInstance::findEndpoint(uint32_t sid) {
    return sids.endpoint(sid);
}

Endpoint* BusInstance::openEndpoint(uint32_t sid, bool registerName) {
    if (ddeInstance == 0) {
        setLastError(ErrorCode::NotConnected, "no connection to the bus: %s", unreachableReason);
        return nullptr;
    }
    Endpoint* endpoint = findEndpoint(sid);
    bool made = false;
    if (endpoint == nullptr) {
        endpoint = new (std::nothrow) Endpoint(sid);
        // A null endpoint (no memory) is refused here.
        if (endpoints.insert(endpoint, nullptr) == 0) {
            setLastError(ErrorCode::NoMemory, "out of memory for the endpoint of sid %u", sid);
            return nullptr;
        }
        if (!sids.noteEndpoint(endpoint)) {
            delete endpoint;
            return nullptr;
        }
        char name[kSidNameMax + 1];
        makeSidName(sid, name);
        endpoint->nameHandle = DdeCreateStringHandleA(ddeInstance, name, CP_WINANSI);
        if (endpoint->nameHandle == nullptr) {
            sids.forgetEndpoint(endpoint);
            delete endpoint;
            setLastError(ErrorCode::NoMemory, "out of memory for the name of sid %u", sid);
            return nullptr;
        }
        made = true;
    }
    // Registered again for an existing endpoint too: another service of the sid, or a sid that
    // calls opened and that now comes to be served. A name that cannot be registered (a socket
    // name too long for its runtime directory, no room for the registration) would leave a
    // service that no call reaches: it is refused instead.
    if (registerName) {
        platform::clearFailureNote();
        if (DdeNameService(ddeInstance, endpoint->nameHandle, nullptr, DNS_REGISTER) == nullptr) {
            char what[64];
            std::snprintf(what, sizeof what, "sid %u cannot be offered", sid);
            setLastErrorFromTransport(ErrorCode::Register, what);
            if (made) {
                dropEndpoint(endpoint, false);
            }
            return nullptr;
        }
    }
    return endpoint;
}

int BusInstance::dropEndpoint(Endpoint* endpoint, bool unregisterName) {
    if (endpoint == nullptr) {
        return 0;
    }
    if (endpoint->nameHandle != nullptr) {
        if (unregisterName) {
            DdeNameService(ddeInstance, endpoint->nameHandle, nullptr, DNS_UNREGISTER);
        }
        DdeFreeStringHandle(ddeInstance, endpoint->nameHandle);
    }
    sids.forgetEndpoint(endpoint);
    delete endpoint;
    return 1;
}

}  // namespace qiro
