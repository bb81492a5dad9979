// SPDX-License-Identifier: Apache-2.0
// What the bus tests share: a private runtime directory per test process, a thread that serves
// services through its own instance, and `qiro` child processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_instance.h"
#include "platform/win32_threads.h"

namespace qiro::testing {

// Set in the environment of a test program started again as a helper process: the sid it is to
// serve. Such a process keeps the runtime directory of the test that started it.
constexpr const char* kHelperSidVariable = "QIRO_TEST_HELPER_SID";

// Generous: the machine may be loaded.
constexpr int kWaitMs = 20000;

// A service whose answer, type and description a test chooses; code 0 keeps the base answer
// (the description). It counts its destructions.
class ScriptedService : public Service {
  public:
    using Handler = std::function<CallStatus(uint32_t code, uint8_t* data, uint32_t length,
                                             uint32_t* replyLength)>;
    ScriptedService(uint32_t sid, Handler handler = nullptr, uint32_t type = 0,
                    const char* description = nullptr, int* destroyed = nullptr)
        : Service(sid),
          handler(std::move(handler)),
          type(type),
          description(description),
          destroyed(destroyed) {}
    ~ScriptedService() override {
        if (destroyed != nullptr) {
            ++*destroyed;
        }
    }
    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override {
        if (handler == nullptr || code == 0) {
            return Service::handleRequest(code, data, length, reply, replyLength);
        }
        return handler(code, data, length, replyLength);
    }
    uint32_t getType() override { return type; }
    const char* getDescription() override { return description; }

    Handler handler;
    uint32_t type;
    const char* description;
    int* destroyed;
};

// Answers with the request bytes when they fit the room.
CallStatus echo(uint32_t code, uint8_t* data, uint32_t length, uint32_t* replyLength);

// A thread with its own BusInstance that offers the services `offer` adds and then runs the
// message loop until stop(). The constructor returns once the services are offered.
class ServerThread {
  public:
    explicit ServerThread(std::function<void(BusInstance*)> offer);
    ~ServerThread() { stop(); }
    // Ends the message loop and waits for the thread, which deletes its instance. Gives what
    // run() returned.
    int stop();

    DWORD threadId = 0;

  private:
    std::thread thread;
    int runResult = -1;
};

// A child process whose standard output the test reads; killed, if it still runs, at the end.
// One implementation per system (posix/, windows/).
class ChildProcess {
  public:
    // The program's path first, then its arguments. With `joinErrors` its standard error goes to
    // its output as well, else to the test's own.
    explicit ChildProcess(const std::vector<std::string>& arguments, bool joinErrors = false);
    ~ChildProcess();
    // The next line of its output without the line end; empty at end of output or after kWaitMs.
    std::string readLine();
    // Sends the signal; on Windows, which has none, any signal ends the process as kill() does.
    void signal(int number);
    // Ends it at once, as SIGKILL does.
    void kill();
    // Waits for the child's end; its exit status, or 128 + the signal that ended it.
    int wait();
    // Whether the child ends within kWaitMs (it is then reaped); false while it still runs.
    bool endsSoon();

    pid_t pid = -1;

  private:
#ifdef _WIN32
    void* process = nullptr;
    void* output = nullptr;
#else
    int output = -1;
#endif
    std::string pending;
};

// The path under which this test program can start itself again.
std::string ownProgramPath();

// Sets the environment variable for the child processes started from now on; null removes it.
void setVariable(const char* name, const char* value);

// The path of the `qiro` program built beside the tests.
std::string qiroPath();

// `qiro serve` with the given words after "serve", returned once it announced that it serves.
std::unique_ptr<ChildProcess> startServe(const std::vector<std::string>& words);

// Checks the output of a `qiro call` whose time-out of `timeoutMs` passed: the Timeout status,
// then how long it waited, at least the time-out and less than 4 s.
void expectTimedOutAfter(const std::vector<std::string>& lines, long long timeoutMs);

// One call through `instance` with one request piece and one reply piece; the reply piece's
// length is left in `reply` (resized).
CallStatus callOnce(BusInstance* instance, uint32_t sid, uint32_t* type, uint32_t code,
                    const std::string& request, std::string* reply, uint32_t capacity,
                    uint32_t timeout = 0);

}  // namespace qiro::testing
