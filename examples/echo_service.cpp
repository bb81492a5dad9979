// A minimal service on the QIRO bus: code 0 answers with its description, every other code with
// the request bytes. Serves until the process is stopped.
//
//   echo_service [SID]          (default 4242)
#include <cstdio>
#include <cstdlib>
#include <new>

#include "bus/bus_instance.h"

namespace {

class EchoService : public qiro::Service {
  public:
    using Service::Service;

    qiro::CallStatus handleRequest(uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                                   uint32_t* replyLength) override {
        if (code == 0) {
            return replyWithDescription(data, length, reply, replyLength);
        }
        if (length > *replyLength) {
            return qiro::CallStatus::ReplyTooLong;
        }
        // The request already lies where the reply goes: `data` and `reply` are one address.
        *replyLength = length;
        return qiro::CallStatus::Ok;
    }

    const char* getDescription() override { return "echo: answers with the request"; }
};

}  // namespace

int main(int argc, char** argv) {
    const auto sid = uint32_t(argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 4242);
    qiro::BusInstance* instance = qiro::createInstance();
    auto* service = new (std::nothrow) EchoService(sid);
    if (instance == nullptr || service == nullptr || instance->addService(service, nullptr) == 0) {
        std::fprintf(stderr, "echo_service: cannot offer sid %u\n", sid);
        delete service;
        delete instance;
        return 1;
    }
    std::printf("offering sid %u\n", sid);
    std::fflush(stdout);
    instance->run();
    delete instance;
    return 0;
}
