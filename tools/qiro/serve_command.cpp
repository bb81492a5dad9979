// SPDX-License-Identifier: Apache-2.0
// qiro serve: offers one service on this machine's bus until SIGINT or SIGTERM, then takes it
// off the bus cleanly (its name unregistered) and ends with status 0. It uses the bus's public
// interface only.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "qiro/qiro.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"

namespace qiro::tool {

namespace {

// How the service answers: with echo, every code but 0 (which the bus answers with the
// description) with the request bytes, which already lie in the reply area; without it,
// UnknownCode. With a delay, each answer comes that many milliseconds late, for trying out the
// time-outs of callers and gateways.
struct Behaviour {
    bool echo;
    uint32_t delayMs;
};

uint32_t answer(void* context, uint32_t, uint8_t*, uint32_t length, uint8_t*,
                uint32_t* replyLength) {
    const auto* behaviour = static_cast<const Behaviour*>(context);
    if (behaviour->delayMs != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour->delayMs));
    }
    if (!behaviour->echo) {
        return QIRO_UNKNOWN_CODE;
    }
    if (length > *replyLength) {
        return QIRO_REPLY_TOO_LONG;
    }
    *replyLength = length;
    return QIRO_OK;
}

int serve(qiro_bus* bus, uint32_t sid, uint32_t type, const char* description,
          const Behaviour& behaviour) {
    static Behaviour chosen;
    chosen = behaviour;
    if (qiro_offer(bus, sid, type, description, answer, &chosen) == 0) {
        std::fprintf(stderr, "qiro: %s\n", qiro_last_error_message());
        return 1;
    }
    if (qiro_stop_on_signal(bus, SIGINT) == 0 || qiro_stop_on_signal(bus, SIGTERM) == 0) {
        std::fprintf(stderr, "qiro: %s\n", qiro_last_error_message());
        return 1;
    }
    // Whoever started us may wait for this line: from here on the sid can be called.
    std::printf("serving sid %u (pid %d)\n", sid, int(getpid()));
    std::fflush(stdout);
    qiro_run(bus);
    return 0;
}

}  // namespace

int serveCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    uint32_t type = arguments.takeNumber("--type", 0);
    const char* description = arguments.takeText("--description");
    bool echo = arguments.takeFlag("--echo");
    uint32_t delayMs = arguments.takeNumber("--delay", 0);
    if (arguments.takeHelp()) {
        return showUsage();
    }
    std::optional<uint32_t> sid = arguments.takeNumberPositional("SID");
    if (!arguments.finished()) {
        return arguments.refuse();
    }
    qiro_bus* bus = qiro_open();
    if (bus == nullptr) {
        std::fprintf(stderr, "qiro: %s\n", qiro_last_error_message());
        return 1;
    }
    int status = serve(bus, *sid, type, description, Behaviour{echo, delayMs});
    // Takes the service off the bus (its name unregistered) before the program ends.
    qiro_close(bus);
    return status;
}

}  // namespace qiro::tool
