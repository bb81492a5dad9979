// qiro list: the services offered on this machine's bus, one line each as "SID pid PID", followed
// by " type T" and the description in quotes when the service told them, in the order of the
// sids; where several processes offer one sid, the one that calls reach comes first. It uses the
// bus's public interface only.
#include <cstdio>

#include "qiro/qiro.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"

namespace qiro::tool {

namespace {

void printService(void*, const qiro_service_info* service) {
    std::printf("%u pid %ld", service->sid, service->pid);
    if (service->details_known != 0) {
        std::printf(" type %u", service->type);
        if (service->description[0] != '\0') {
            std::printf(" \"%s\"", service->description);
        }
    }
    std::putchar('\n');
}

}  // namespace

int listCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    if (!arguments.finished()) {
        return kUsageError;
    }
    qiro_bus* bus = qiro_open();
    int listed = bus != nullptr ? qiro_list(bus, printService, nullptr, 0) : 0;
    if (listed == 0) {
        std::fprintf(stderr, "qiro: %s\n", qiro_last_error_message());
    }
    qiro_close(bus);
    return listed != 0 ? 0 : 1;
}

}  // namespace qiro::tool
