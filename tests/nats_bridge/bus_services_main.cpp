// SPDX-License-Identifier: Apache-2.0
// nats_test_services NAME SID[:TYPE]...: the services of one "machine" in the bridge's tests, on
// the bus that QIRO_RUNTIME_DIR names. Each sid is a TestService on a thread of its own, so a
// slow call to one does not hold the others; code 0 answers with NAME, which tells the test
// which machine served a call. Prints "ready" once every sid is registered, and "slow SID" as it
// takes each slow call, so that a test knows the call is under way; runs until killed.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_instance.h"
#include "support/test_service.h"

namespace {

using qiro::CallStatus;

class NamedService : public qiro::testing::TestService {
  public:
    NamedService(uint32_t sid, uint32_t type, const char* name)
        : TestService(sid, type), name_(name) {}
    const char* getDescription() override { return name_; }
    CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t* replyLength) override {
        if (code == qiro::testing::kSlowEcho) {
            std::printf("slow %u\n", sid);
            std::fflush(stdout);
        }
        return TestService::handleRequest(code, data, length, reply, replyLength);
    }

  private:
    const char* name_;
};

void serve(uint32_t sid, uint32_t type, const char* name, std::promise<bool>* registered) {
    qiro::BusInstance* instance = qiro::createInstance();
    auto* service = new NamedService(sid, type, name);
    const bool added = instance != nullptr && instance->addService(service, nullptr);
    registered->set_value(added);
    if (added)
        instance->run();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "use: nats_test_services NAME SID[:TYPE]...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const auto sid = uint32_t(std::strtoul(argv[i], &end, 10));
        const auto type = uint32_t(*end == ':' ? std::strtoul(end + 1, nullptr, 10) : 0);
        std::promise<bool> registered;
        auto outcome = registered.get_future();
        std::thread(serve, sid, type, argv[1], &registered).detach();
        if (!outcome.get()) {
            std::fprintf(stderr, "cannot offer sid %u\n", sid);
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
