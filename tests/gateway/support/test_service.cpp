// SPDX-License-Identifier: Apache-2.0
#include "support/test_service.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bus/bus_instance.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace qiro::testing {
namespace {

// The counter is atomic because services on their own threads add to it while the test thread
// reads it.
std::atomic<uint64_t> callsServed{0};

// At most 4 bytes are copied into a zeroed word, so a shorter request reads with zeros above its
// bytes. For example, the 2 bytes {5, 1} give 261 on a little-endian host.
uint32_t firstWord(const uint8_t* data, uint32_t length) {
    uint32_t word = 0;
    std::memcpy(&word, data, std::min<uint32_t>(length, sizeof word));
    return word;
}

class RuntimeDir {
  public:
    // mkdtemp fills in the XXXXXX. The variable is overwritten (the 1), so this process's bus and
    // every program started afterwards inherit the fresh directory.
    RuntimeDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qiro-gw-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
        setenv("QIRO_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

uint64_t testServiceCalls() {
    return callsServed;
}

// *replyLength comes in as the room in `reply` and goes out as the length used. kSlowEcho sleeps
// and then falls through to kEcho. memmove copes when `reply` and `data` overlap. kStatus leaves
// *replyLength as it came.
CallStatus TestService::handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                                      uint32_t* replyLength) {
    ++callsServed;
    switch (code) {
        case kSlowEcho:
            usleep(useconds_t(firstWord(data, length)) * 1000);
            [[fallthrough]];
        case kEcho:
            if (length > *replyLength)
                return CallStatus::ReplyTooLong;
            std::memmove(reply, data, length);
            *replyLength = length;
            return CallStatus::Ok;
        case kPattern: {
            const uint32_t count = firstWord(data, length);
            if (count > *replyLength)
                return CallStatus::ReplyTooLong;
            for (uint32_t i = 0; i < count; ++i)
                reply[i] = uint8_t(i);
            *replyLength = count;
            return CallStatus::Ok;
        }
        case kStatus:
            return CallStatus(firstWord(data, length));
        default:
            return Service::handleRequest(code, data, length, reply, replyLength);
    }
}

// The constructor blocks on the future until the thread has tried to register. The thread uses
// `registered` only before that get() returns, and it sets threadId_ before then too, so the
// destructor has the id to post to.
ServiceThread::ServiceThread(uint32_t sid, uint32_t type) {
    testRuntimeDir();
    std::promise<bool> registered;
    auto outcome = registered.get_future();
    thread_ = std::thread([&, sid, type] {
        threadId_ = GetCurrentThreadId();
        BusInstance* instance = createInstance();
        auto* service = new TestService(sid, type);
        const bool added = instance != nullptr && instance->addService(service, nullptr) == 1;
        // The service is deleted here only when registration failed.
        if (!added)
            delete service;
        registered.set_value(added);
        if (added)
            instance->run();
        delete instance;
    });
    ready_ = outcome.get();
}

// When ready_ is false the thread never ran its loop and ends on its own. The first failed post
// then stops the retries.
ServiceThread::~ServiceThread() {
    // The loop may not have reached its first wait yet; posting again until the thread ends
    // makes the quit certain.
    while (PostThreadMessageA(threadId_, WM_QUIT, 0, 0) == FALSE && ready_)
        usleep(1000);
    thread_.join();
}

const std::string& testRuntimeDir() {
    // As a function-local static, the directory is made on the first call only. It is removed when
    // the process exits.
    static RuntimeDir dir;
    return dir.path;
}

}  // namespace qiro::testing
