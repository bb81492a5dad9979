// qiro call: one bus call. Prints the status as number and name on the first line, then, after
// WrongType, the service's type ("type N"), after Timeout how long the call waited ("waited N
// ms"), and after Ok the reply: as text when it is printable
// (one trailing NUL, as descriptions carry, is not shown), else as hex bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bus/bus_instance.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"

namespace qiro::tool {

namespace {

constexpr uint32_t kDefaultCode = 1;
constexpr uint32_t kDefaultCapacity = 65536;

// Appends 64 KiB chunks until fread returns 0, whether at end of input or on a read error, so an
// empty input gives an empty request.
std::vector<uint8_t> readAll(FILE* file) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Without a DATA word the request is empty, and "-" reads standard input to its end. Any other
// word is sent as its own bytes without a terminating NUL, so "hello" is a 5-byte request.
std::vector<uint8_t> requestBytes(const char* data) {
    if (data == nullptr) {
        return {};
    }
    if (std::strcmp(data, "-") == 0) {
        return readAll(stdin);
    }
    return std::vector<uint8_t>(data, data + std::strlen(data));
}

// Line feed, carriage return and tab count as printable, so multi-line text replies print as text.
// Any other byte below 0x20 or above 0x7E turns the whole reply into hex, and UTF-8 bytes count
// among them.
bool isPrintable(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = bytes[i];
        if ((c < 0x20 || c > 0x7E) && c != '\n' && c != '\r' && c != '\t') {
            return false;
        }
    }
    return true;
}

void printReply(const uint8_t* reply, size_t length) {
    if (length == 0) {
        return;
    }
    // One trailing NUL is left out of the check and the text output, so "ok\0" (3 bytes) prints as
    // "ok" and a newline. The hex form still shows every byte, the NUL included.
    size_t textLength = reply[length - 1] == 0 ? length - 1 : length;
    if (isPrintable(reply, textLength)) {
        std::fwrite(reply, 1, textLength, stdout);
        // A newline is added unless the text already ends with one. A reply of a single NUL has a
        // textLength of 0 and prints an empty line.
        if (textLength == 0 || reply[textLength - 1] != '\n') {
            std::putchar('\n');
        }
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        std::printf(i == 0 ? "%02x" : " %02x", reply[i]);
    }
    std::putchar('\n');
}

void printOutcome(CallStatus status, uint32_t type, const uint8_t* reply, size_t replyLength) {
    const char* name = callStatusName(status);
    std::printf("status %u (%s)\n", uint32_t(status), name != nullptr ? name : "unnamed");
    if (status == CallStatus::WrongType) {
        std::printf("type %u\n", type);
    }
    if (status == CallStatus::Ok) {
        printReply(reply, replyLength);
    }
}

}  // namespace

int callCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    // Options are taken before the positional words so that an option's value is not read as SID
    // or DATA. `type` is passed to the call by address, and its value afterwards is what
    // printOutcome shows after WrongType.
    uint32_t type = arguments.takeNumber("--type", 0);
    uint32_t code = arguments.takeNumber("--code", kDefaultCode);
    uint32_t timeout = arguments.takeNumber("--timeout", 0);
    uint32_t capacity = arguments.takeNumber("--capacity", kDefaultCapacity);
    std::optional<uint32_t> sid = parseNumber(arguments.takePositional());
    const char* data = arguments.takePositional();
    if (!sid || !arguments.finished()) {
        return kUsageError;
    }
    std::vector<uint8_t> request = requestBytes(data);
    std::vector<uint8_t> reply(capacity);
    BusInstance* instance = createInstance();
    if (instance == nullptr) {
        std::fprintf(stderr, "qiro: out of memory\n");
        return 1;
    }
    BufferPiece requestPiece{request.data(), uint32_t(request.size())};
    // The reply piece offers the full capacity. After the call, printOutcome takes
    // replyPiece.length as the number of reply bytes to show.
    BufferPiece replyPiece{reply.data(), capacity};
    auto start = std::chrono::steady_clock::now();
    CallStatus status =
        instance->call(*sid, &type, code, &requestPiece, 1, &replyPiece, 1, timeout);
    auto waited = std::chrono::steady_clock::now() - start;
    // The instance can go before printing because the reply bytes live in `reply`, not in the
    // instance.
    delete instance;
    printOutcome(status, type, reply.data(), replyPiece.length);
    if (status == CallStatus::Timeout) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        std::printf("waited %lld ms\n", static_cast<long long>(ms));
    }
    // Only Ok gives exit status 0; every other status, WrongType and Timeout included, gives 1.
    return status == CallStatus::Ok ? 0 : 1;
}

}  // namespace qiro::tool
