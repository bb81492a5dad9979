// SPDX-License-Identifier: Apache-2.0
// What the bus's tests share that runs within the test process: a private runtime directory,
// an echo handler, a serving thread and a single call.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32_messages.h"
#include "tests/bus/bus_test_support.h"

namespace qiro::testing {

namespace {

// Every test process (ctest runs one per test case) gets its own runtime directory, so that
// tests neither see each other's names nor a user's services.
class PrivateRuntimeDir : public ::testing::Environment {
  public:
    void SetUp() override {
        // A helper process started by a test works in the directory of the test that started it.
        if (std::getenv(kHelperSidVariable) != nullptr) {
            return;
        }
        std::random_device random;
        std::filesystem::path base = std::filesystem::temp_directory_path();
        std::error_code error;
        do {
            path = (base / ("qiro-bus-test-" + std::to_string(random()))).string();
        } while (!std::filesystem::create_directory(path, error) && !error);
        ASSERT_FALSE(error) << error.message();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        std::string runtimeDir = path + "/run";
#if defined(_WIN32)
        _putenv_s("QIRO_RUNTIME_DIR", runtimeDir.c_str());
#else
        setenv("QIRO_RUNTIME_DIR", runtimeDir.c_str(), 1);
#endif
    }
    void TearDown() override {
        if (path.empty()) {
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const auto* const runtimeDir = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDir);

}  // namespace

CallStatus echo(uint32_t, uint8_t*, uint32_t length, uint32_t* replyLength) {
    if (length > *replyLength) {
        return CallStatus::ReplyTooLong;
    }
    *replyLength = length;
    return CallStatus::Ok;
}

ServerThread::ServerThread(std::function<void(BusInstance*)> offer) {
    std::promise<DWORD> ready;
    std::future<DWORD> started = ready.get_future();
    thread = std::thread([&ready, offer = std::move(offer), this] {
        BusInstance* instance = createInstance();
        offer(instance);
        ready.set_value(GetCurrentThreadId());
        runResult = instance->run();
        delete instance;
    });
    threadId = started.get();
}

int ServerThread::stop() {
    if (thread.joinable()) {
        PostThreadMessageA(threadId, WM_QUIT, 0, 0);
        thread.join();
    }
    return runResult;
}

CallStatus callOnce(BusInstance* instance, uint32_t sid, uint32_t* type, uint32_t code,
                    const std::string& request, std::string* reply, uint32_t capacity,
                    uint32_t timeout) {
    std::string requestBytes = request;
    reply->assign(capacity, '\0');
    BufferPiece requestPiece{reinterpret_cast<uint8_t*>(requestBytes.data()),
                             uint32_t(requestBytes.size())};
    BufferPiece replyPiece{reinterpret_cast<uint8_t*>(reply->data()), capacity};
    CallStatus status = instance->call(sid, type, code, &requestPiece, 1, &replyPiece, 1, timeout);
    reply->resize(replyPiece.length);
    return status;
}

}  // namespace qiro::testing
