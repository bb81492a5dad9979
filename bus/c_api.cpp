// SPDX-License-Identifier: Apache-2.0
// The C interface (qiro/qiro.h) over the bus: a handle wraps one BusInstance, and each offered
// service is a Service that hands its requests to the caller's C function.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "bus/service_listing.h"
#include "platform/ddeml.h"
#include "platform/signal_handler.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"
#include "qiro/qiro.h"

struct qiro_bus {
    qiro::BusInstance* instance;
};

namespace qiro {

namespace {

static_assert(QIRO_OK == uint32_t(CallStatus::Ok) &&
              QIRO_NO_SERVICE == uint32_t(CallStatus::NoService) &&
              QIRO_UNKNOWN_CODE == uint32_t(CallStatus::UnknownCode) &&
              QIRO_BAD_REQUEST == uint32_t(CallStatus::BadRequest) &&
              QIRO_REPLY_TOO_LONG == uint32_t(CallStatus::ReplyTooLong) &&
              QIRO_BUS_ERROR == uint32_t(CallStatus::BusError) &&
              QIRO_TIMEOUT == uint32_t(CallStatus::Timeout) &&
              QIRO_WRONG_TYPE == uint32_t(CallStatus::WrongType));
static_assert(QIRO_ERROR_TOO_LARGE == int(ErrorCode::TooLarge) &&
              QIRO_ERROR_TRANSPORT == int(ErrorCode::Transport) &&
              QIRO_ERROR_REGISTER == int(ErrorCode::Register));
static_assert(QIRO_MAX_DATA == DDE_MAX_DATA_SIZE - kHeaderSize);
static_assert(QIRO_DEFAULT_TIMEOUT_MS == kDefaultCallTimeoutMs);

// Code 0 keeps the base answer, the description; every other code goes to the C handler.
class HandlerService : public Service {
  public:
    HandlerService(uint32_t sid, uint32_t type, char* description, qiro_handler handler,
                   void* context)
        : Service(sid), type(type), description(description), handler(handler), context(context) {}
    ~HandlerService() override { delete[] description; }

    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override {
        if (code == 0) {
            return Service::handleRequest(code, data, length, reply, replyLength);
        }
        return CallStatus(handler(context, code, data, length, reply, replyLength));
    }
    uint32_t getType() override { return type; }
    const char* getDescription() override { return description; }

  private:
    const uint32_t type;
    char* const description;
    const qiro_handler handler;
    void* const context;
};

// A handle is used on the thread that made it; the reason of a refusal says so.
BusInstance* ownInstance(qiro_bus* bus, const char* operation) {
    if (bus == nullptr) {
        setLastError(ErrorCode::InvalidArgument, "%s: the bus handle is null", operation);
        return nullptr;
    }
    if (bus->instance->threadId != GetCurrentThreadId()) {
        setLastError(ErrorCode::InvalidArgument,
                     "%s: the bus handle belongs to another thread (use it on the thread that "
                     "opened it)",
                     operation);
        return nullptr;
    }
    return bus->instance;
}

char* copyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t size = std::strlen(text) + 1;
    auto* copy = new (std::nothrow) char[size];
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

// The thread whose loop a caught signal stops; 0 for none. A thread id rather than a handle, so
// that a signal that comes while the handle is being closed touches no freed memory.
std::atomic<DWORD> signalStopThread{0};
static_assert(std::atomic<DWORD>::is_always_lock_free);

void stopOnSignal(int) {
    int savedErrno = errno;
    DWORD thread = signalStopThread.load();
    if (thread != 0) {
        PostThreadMessageA(thread, WM_QUIT, 0, 0);
    }
    errno = savedErrno;
}

struct ListVisit {
    qiro_list_visitor visit;
    void* context;
};

void visitListed(void* context, const ListedService& listed) {
    auto* visit = static_cast<ListVisit*>(context);
    qiro_service_info info{listed.sid, listed.pid, listed.detailsKnown ? 1 : 0, listed.type,
                           listed.description};
    visit->visit(visit->context, &info);
}

}  // namespace

}  // namespace qiro

using namespace qiro;

extern "C" {

qiro_bus* qiro_open(void) {
    auto* bus = new (std::nothrow) qiro_bus{nullptr};
    if (bus == nullptr) {
        setLastError(ErrorCode::NoMemory, "out of memory for a bus handle");
        return nullptr;
    }
    bus->instance = createInstance();
    if (bus->instance == nullptr || bus->instance->ddeInstance == 0) {
        // The instance's construction left the reason in the last error.
        delete bus->instance;
        delete bus;
        return nullptr;
    }
    return bus;
}

void qiro_close(qiro_bus* bus) {
    if (bus == nullptr || ownInstance(bus, "qiro_close") == nullptr) {
        return;
    }
    DWORD thread = bus->instance->threadId;
    signalStopThread.compare_exchange_strong(thread, 0);
    delete bus->instance;
    delete bus;
}

int qiro_offer(qiro_bus* bus, uint32_t sid, uint32_t type, const char* description,
               qiro_handler handler, void* context) {
    BusInstance* instance = ownInstance(bus, "qiro_offer");
    if (instance == nullptr) {
        return 0;
    }
    if (handler == nullptr) {
        setLastError(ErrorCode::InvalidArgument, "qiro_offer: the handler of sid %u is null", sid);
        return 0;
    }
    char* text = copyText(description);
    auto* service = text != nullptr || description == nullptr
                        ? new (std::nothrow) HandlerService(sid, type, text, handler, context)
                        : nullptr;
    if (service == nullptr) {
        delete[] text;
        setLastError(ErrorCode::NoMemory, "out of memory for the service of sid %u", sid);
        return 0;
    }
    if (instance->addService(service, nullptr) == 0) {
        delete service;  // addService left the reason
        return 0;
    }
    return 1;
}

int qiro_withdraw(qiro_bus* bus, uint32_t sid) {
    BusInstance* instance = ownInstance(bus, "qiro_withdraw");
    if (instance == nullptr) {
        return 0;
    }
    int withdrawn = 0;
    // Each destruction takes the service out of the instance, its name with it.
    while (Service* service = instance->findService(sid)) {
        delete service;
        withdrawn = 1;
    }
    if (withdrawn == 0) {
        setLastError(ErrorCode::InvalidArgument, "qiro_withdraw: sid %u is not offered here", sid);
    }
    return withdrawn;
}

uint32_t qiro_call(qiro_bus* bus, uint32_t sid, uint32_t* type, uint32_t code, const void* request,
                   uint32_t request_length, void* reply, uint32_t* reply_length,
                   uint32_t timeout_ms) {
    BusInstance* instance = ownInstance(bus, "qiro_call");
    if (instance == nullptr) {
        return QIRO_BUS_ERROR;
    }
    uint32_t room = reply_length != nullptr ? *reply_length : 0;
    if ((request == nullptr && request_length != 0) || (reply == nullptr && room != 0)) {
        setLastError(ErrorCode::InvalidArgument, "qiro_call: a null buffer with a length");
        return QIRO_BUS_ERROR;
    }
    // Refused before anything is copied: the data item holds the header and the larger of the
    // request and the room.
    if (request_length > QIRO_MAX_DATA) {
        setLastError(ErrorCode::TooLarge,
                     "a request of %u bytes is more than the largest a call carries, %u bytes",
                     request_length, QIRO_MAX_DATA);
        return QIRO_BAD_REQUEST;
    }
    if (room > QIRO_MAX_DATA) {
        setLastError(ErrorCode::TooLarge,
                     "a reply room of %u bytes is more than the largest a call carries, %u bytes",
                     room, QIRO_MAX_DATA);
        return QIRO_REPLY_TOO_LONG;
    }
    // The bus reads the request pieces only; their type is not const for the C++ interface's sake.
    BufferPiece requestPiece{static_cast<uint8_t*>(const_cast<void*>(request)), request_length};
    BufferPiece replyPiece{static_cast<uint8_t*>(reply), room};
    uint32_t noType = 0;
    CallStatus status = instance->call(sid, type != nullptr ? type : &noType, code, &requestPiece,
                                       1, &replyPiece, 1, timeout_ms);
    if (status == CallStatus::Ok && reply_length != nullptr) {
        *reply_length = replyPiece.length;
    }
    return uint32_t(status);
}

int qiro_run(qiro_bus* bus) {
    BusInstance* instance = ownInstance(bus, "qiro_run");
    if (instance == nullptr) {
        return 0;
    }
    instance->run();
    return 1;
}

int qiro_stop(qiro_bus* bus) {
    if (bus == nullptr) {
        return 0;
    }
    return bus->instance->stop();
}

int qiro_stop_on_signal(qiro_bus* bus, int signal_number) {
    // The thread is named first, so that a signal that comes as soon as the handler is in place
    // finds it; it is named again only for a signal that can be caught.
    DWORD previous = signalStopThread.load();
    if (bus != nullptr) {
        signalStopThread.store(bus->instance->threadId);
    }
    if (!qiro::platform::catchSignal(signal_number, bus != nullptr ? stopOnSignal : nullptr)) {
        signalStopThread.store(previous);
        setLastError(ErrorCode::InvalidArgument, "signal %d cannot be caught: %s", signal_number,
                     std::strerror(errno));
        return 0;
    }
    return 1;
}

int qiro_list(qiro_bus* bus, qiro_list_visitor visit, void* context, uint32_t timeout_ms) {
    BusInstance* instance = ownInstance(bus, "qiro_list");
    if (instance == nullptr) {
        return 0;
    }
    if (visit == nullptr) {
        setLastError(ErrorCode::InvalidArgument, "qiro_list: the visitor is null");
        return 0;
    }
    ListVisit listVisit{visit, context};
    return listServices(*instance, timeout_ms != 0 ? timeout_ms : QIRO_DEFAULT_LIST_TIMEOUT_MS,
                        visitListed, &listVisit)
               ? 1
               : 0;
}

int qiro_last_error(void) {
    return int(lastErrorCode());
}

const char* qiro_last_error_message(void) {
    return lastErrorMessage();
}

const char* qiro_status_name(uint32_t status) {
    return callStatusName(CallStatus(status));
}

}  // extern "C"
