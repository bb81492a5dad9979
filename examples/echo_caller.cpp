// SPDX-License-Identifier: Apache-2.0
// A minimal caller on the QIRO bus, in C++: one call, then the reply on standard output; a
// failure is reported with its status and, for BusError, the bus's reason.
//
//   echo_caller [SID [CODE [TEXT]]]      (defaults: 4242, 1, "hello")
#include <qiro/qiro.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const auto sid = uint32_t(argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 4242);
    const auto code = uint32_t(argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 1);
    const char* text = argc > 3 ? argv[3] : "hello";

    qiro_bus* bus = qiro_open();
    if (bus == nullptr) {
        std::fprintf(stderr, "echo_caller: %s\n", qiro_last_error_message());
        return 1;
    }
    char reply[4096];
    uint32_t replyLength = sizeof reply;
    uint32_t type = 0;
    const uint32_t status = qiro_call(bus, sid, &type, code, text, uint32_t(std::strlen(text)),
                                      reply, &replyLength, 5000);
    if (status != QIRO_OK) {
        const char* name = qiro_status_name(status);
        std::fprintf(stderr, "echo_caller: status %u (%s)%s%s\n", status,
                     name != nullptr ? name : "the service's own",
                     status == QIRO_BUS_ERROR ? ": " : "",
                     status == QIRO_BUS_ERROR ? qiro_last_error_message() : "");
        qiro_close(bus);
        return 1;
    }
    qiro_close(bus);
    // A description carries its NUL; print the text only.
    const size_t length = strnlen(reply, replyLength);
    std::printf("%.*s\n", int(length), reply);
    return 0;
}
