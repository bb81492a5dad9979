// SPDX-License-Identifier: Apache-2.0
// qiro list: the services offered on this machine's bus, one line each as "SID pid PID", followed
// by " type T" and the description in quotes when the service told them, in the order of the
// sids; where several processes offer one sid, the one that calls reach comes first. With
// --json, one JSON array of objects in the same order: {"sid":SID,"pid":PID}, with "type" and
// "description" when the service told them. It uses the bus's public interface only.
#include <cstdio>
#include <cstring>
#include <string>

#include "qiro/qiro.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"
#include "tools/qiro/reply_text.h"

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

// Adds one object to the array that `context` (a std::string) collects.
void addJsonService(void* context, const qiro_service_info* service) {
    std::string& json = *static_cast<std::string*>(context);
    json += json.size() > 1 ? ",{" : "{";
    json += "\"sid\":" + std::to_string(service->sid) + ",\"pid\":" + std::to_string(service->pid);
    if (service->details_known != 0) {
        const auto* description = reinterpret_cast<const uint8_t*>(service->description);
        size_t length = std::strlen(service->description);
        json += ",\"type\":" + std::to_string(service->type);
        json += isUtf8(description, length)
                    ? ",\"description\":" + jsonString(description, length)
                    : ",\"description_hex\":\"" + hexBytes(description, length, "") + "\"";
    }
    json += "}";
}

}  // namespace

int listCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    bool json = arguments.takeFlag("--json");
    if (arguments.takeHelp()) {
        return showUsage();
    }
    if (!arguments.finished()) {
        return arguments.refuse();
    }
    std::string array = "[";
    qiro_bus* bus = qiro_open();
    int listed = bus != nullptr ? qiro_list(bus, json ? addJsonService : printService,
                                            json ? &array : nullptr, 0)
                                : 0;
    if (listed == 0) {
        std::fprintf(stderr, "qiro: %s\n", qiro_last_error_message());
    } else if (json) {
        std::printf("%s]\n", array.c_str());
    }
    qiro_close(bus);
    return listed != 0 ? 0 : 1;
}

}  // namespace qiro::tool
