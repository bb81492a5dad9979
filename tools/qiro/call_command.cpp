// SPDX-License-Identifier: Apache-2.0
// qiro call: one bus call. Prints the status as number and name on the first line, then, after
// WrongType, the service's type ("type N"), and after Ok the reply: as text when it is printable
// UTF-8 (one trailing NUL, as descriptions carry, is not shown), else as hex bytes. With --json
// it prints one JSON object instead.
//
// The request and the room for the reply are checked against the bus's largest item before
// anything is read or allocated: the bus would refuse them, and a request cut to fit would be
// answered as if it were whole.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "tools/qiro/call_limits.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"
#include "tools/qiro/reply_text.h"
#include "tools/qiro/status_text.h"

namespace qiro::tool {

namespace {

constexpr uint32_t kDefaultCode = 1;
constexpr uint32_t kDefaultCapacity = 65536;

const char* tooLarge() {
    static const std::string text = "the bus carries at most " + std::to_string(kLargestData) +
                                    " bytes of request (256 MiB less the 24-byte header)";
    return text.c_str();
}

// Standard input whole, when it holds at most kLargestData bytes. A regular file is measured
// before it is read; anything else is read until one byte beyond the limit at most.
bool readStandardInput(std::vector<uint8_t>& bytes) {
    struct stat status {};
    if (fstat(fileno(stdin), &status) == 0 && S_ISREG(status.st_mode)) {
        off_t offset = ftello(stdin);
        off_t left = status.st_size - (offset > 0 ? offset : 0);
        if (left > off_t(kLargestData)) {
            std::fprintf(stderr, "qiro: standard input holds %lld bytes; %s\n",
                         static_cast<long long>(left), tooLarge());
            return false;
        }
        bytes.reserve(size_t(left > 0 ? left : 0));
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (bytes.size() + n > kLargestData) {
            std::fprintf(stderr, "qiro: standard input holds more than %u bytes; %s\n",
                         kLargestData, tooLarge());
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "qiro: cannot read standard input: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool requestBytes(const char* data, std::vector<uint8_t>& bytes) {
    if (data == nullptr) {
        return true;
    }
    if (std::strcmp(data, "-") == 0) {
        return readStandardInput(bytes);
    }
    size_t length = std::strlen(data);
    if (length > kLargestData) {
        std::fprintf(stderr, "qiro: DATA is %zu bytes; %s\n", length, tooLarge());
        return false;
    }
    bytes.assign(data, data + length);
    return true;
}

void printReply(const uint8_t* reply, size_t length) {
    if (length == 0) {
        return;
    }
    size_t textLength = reply[length - 1] == 0 ? length - 1 : length;
    if (isPrintableText(reply, textLength)) {
        std::fwrite(reply, 1, textLength, stdout);
        if (textLength == 0 || reply[textLength - 1] != '\n') {
            std::putchar('\n');
        }
        return;
    }
    std::printf("%s\n", hexBytes(reply, length, " ").c_str());
}

void printOutcome(CallStatus status, uint32_t type, const uint8_t* reply, size_t replyLength) {
    std::printf("status %s\n", statusText(status).c_str());
    if (status == CallStatus::WrongType) {
        std::printf("type %u\n", type);
    }
    if (status == CallStatus::Ok) {
        printReply(reply, replyLength);
    }
}

// {"status":0,"name":"Ok","type":16,"reply":"hello"}: the reply exactly, as a string when it is
// UTF-8, else as "reply_hex"; reply fields with status 0 only, name null for unnamed statuses.
void printJsonOutcome(CallStatus status, uint32_t type, const uint8_t* reply, size_t replyLength) {
    const char* name = callStatusName(status);
    std::string json = "{\"status\":" + std::to_string(uint32_t(status)) +
                       ",\"name\":" + (name != nullptr ? jsonString(name) : "null") +
                       ",\"type\":" + std::to_string(type);
    if (status == CallStatus::Ok) {
        json += isUtf8(reply, replyLength)
                    ? ",\"reply\":" + jsonString(reply, replyLength)
                    : ",\"reply_hex\":\"" + hexBytes(reply, replyLength, "") + "\"";
    }
    std::printf("%s}\n", json.c_str());
}

}  // namespace

int callCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    uint32_t type = arguments.takeNumber("--type", 0);
    uint32_t code = arguments.takeNumber("--code", kDefaultCode);
    uint32_t timeout = arguments.takeNumber("--timeout", 0);
    uint32_t capacity = arguments.takeNumber("--capacity", kDefaultCapacity, 0, kLargestData);
    bool json = arguments.takeFlag("--json");
    if (arguments.takeHelp()) {
        return showUsage();
    }
    std::optional<uint32_t> sid = arguments.takeNumberPositional("SID");
    const char* data = arguments.takePositional();
    if (!arguments.finished()) {
        return arguments.refuse();
    }
    std::vector<uint8_t> request;
    if (!requestBytes(data, request)) {
        return 1;
    }
    std::vector<uint8_t> reply(capacity);
    BusInstance* instance = createInstance();
    if (instance == nullptr) {
        std::fprintf(stderr, "qiro: out of memory\n");
        return 1;
    }
    BufferPiece requestPiece{request.data(), uint32_t(request.size())};
    BufferPiece replyPiece{reply.data(), capacity};
    CallStatus status =
        instance->call(*sid, &type, code, &requestPiece, 1, &replyPiece, 1, timeout);
    delete instance;
    (json ? printJsonOutcome : printOutcome)(status, type, reply.data(), replyPiece.length);
    if (status == CallStatus::BusError) {
        std::fprintf(stderr, "qiro: %s\n", lastErrorMessage());
    }
    return status == CallStatus::Ok ? 0 : 1;
}

}  // namespace qiro::tool
