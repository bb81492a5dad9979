// A minimal caller on the QIRO bus: one call, then the reply on standard output.
//
//   echo_caller [SID [CODE [TEXT]]]      (defaults: 4242, 1, "hello")
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus_instance.h"

int main(int argc, char** argv) {
    const auto sid = uint32_t(argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 4242);
    const auto code = uint32_t(argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 1);
    const char* text = argc > 3 ? argv[3] : "hello";

    qiro::BusInstance* instance = qiro::createInstance();
    if (instance == nullptr) {
        std::fputs("echo_caller: out of memory\n", stderr);
        return 1;
    }
    uint8_t reply[4096];
    qiro::BufferPiece request{reinterpret_cast<uint8_t*>(const_cast<char*>(text)),
                              uint32_t(std::strlen(text))};
    qiro::BufferPiece answer{reply, sizeof reply};
    uint32_t type = 0;
    const qiro::CallStatus status = instance->call(sid, &type, code, &request, 1, &answer, 1, 5000);
    delete instance;

    if (status != qiro::CallStatus::Ok) {
        const char* name = qiro::callStatusName(status);
        std::fprintf(stderr, "echo_caller: status %u (%s)\n", unsigned(status),
                     name != nullptr ? name : "the service's own");
        return 1;
    }
    // A description carries its NUL; print the text only.
    const size_t length = strnlen(reinterpret_cast<char*>(reply), answer.length);
    std::printf("%.*s\n", int(length), reinterpret_cast<char*>(reply));
    return 0;
}
