// SPDX-License-Identifier: Apache-2.0
#include "bench/bus/peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/exact_io.h"
#include "bench/support/placement.h"
#include "bus/bus_instance.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace qiro::bench {

namespace {

// Answers kEchoCode by setting the reply length to the request's length and returning Ok; any
// other code goes to the base Service.
class EchoService : public Service {
  public:
    explicit EchoService(uint32_t sid) : Service(sid) {}
    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override {
        if (code != kEchoCode) {
            return Service::handleRequest(code, data, length, reply, replyLength);
        }
        // A request longer than the reply room the caller offered fails as ReplyTooLong rather
        // than being cut short.
        if (length > *replyLength) {
            return CallStatus::ReplyTooLong;
        }
        *replyLength = length;
        return CallStatus::Ok;
    }
};

// Set before the SIGTERM handler is installed, so the handler always finds the serving thread's
// id.
volatile sig_atomic_t servingThread = 0;

// Posting WM_QUIT ends instance->run() in runBusPeer, which then deletes the instance and exits
// with 0.
void stopServing(int) {
    PostThreadMessageA(DWORD(servingThread), WM_QUIT, 0, 0);
}

// The ready byte is written only after the service is added and the handler installed. If either
// fails, the child returns 1 without writing, and startEchoService sees the pipe close instead.
int runBusPeer(uint32_t sid, int readyFd) {
    BusInstance* instance = createInstance();
    if (instance == nullptr || instance->addService(new EchoService(sid), nullptr) == 0) {
        return 1;
    }
    servingThread = sig_atomic_t(GetCurrentThreadId());
    struct sigaction action {};
    action.sa_handler = stopServing;
    sigaction(SIGTERM, &action, nullptr);
    char ready = 1;
    writeExactly(readyFd, &ready, 1);
    close(readyFd);
    instance->run();
    delete instance;
    return 0;
}

// Echoes until a read comes up short or a write fails; returns 0 either way.
int runSocketPeer(int fd, size_t size) {
    std::vector<uint8_t> message(size);
    while (readExactly(fd, message.data(), size)) {
        if (!writeExactly(fd, message.data(), size)) {
            break;
        }
    }
    return 0;
}

}  // namespace

pid_t startEchoService(uint32_t sid, int cpu) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        runOn(cpu);
        // Clearing close-on-exec keeps the write end open across execv, so its number in argv
        // stays valid.
        fcntl(ready[1], F_SETFD, 0);
        std::string sidText = std::to_string(sid);
        std::string fdText = std::to_string(ready[1]);
        char* argv[] = {const_cast<char*>("bench-peer"), const_cast<char*>(kBusPeerMode),
                        sidText.data(), fdText.data(), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    // Without this close, a child dying before it writes would leave the parent's read waiting
    // forever instead of seeing end of file.
    close(ready[1]);
    char byte;
    bool started = pid > 0 && readExactly(ready[0], &byte, 1);
    close(ready[0]);
    if (!started && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return started ? pid : -1;
}

void stopEchoService(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

int runPeer(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kBusPeerMode) == 0) {
        return runBusPeer(uint32_t(std::strtoul(argv[2], nullptr, 10)), std::atoi(argv[3]));
    }
    if (argc == 4 && std::strcmp(argv[1], kSocketPeerMode) == 0) {
        return runSocketPeer(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
    }
    return -1;
}

}  // namespace qiro::bench
