// SPDX-License-Identifier: Apache-2.0
// qiro: offer, call, list and measure services of the QIRO bus of this machine from a shell.
//
//   qiro serve 200 --echo &          # offers sid 200, answering every code but 0 with the request
//   qiro call 200 --code 1 hello     # prints "status 0 (Ok)" and then "hello"
//   qiro list                        # "200 pid 4711"
//   qiro bench 200 --size 40         # calls per second, median and 99th-percentile latency
//
// --help and -h print the usage to standard output; a wrong word is named on standard error
// ("qiro: unknown option --bogus (see --help)") with exit status 2.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>
#include <cstring>

#include "tools/qiro/call_limits.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"

namespace qiro::tool {

namespace {

constexpr const char* kUsage =
    "usage: qiro serve SID [--type T] [--description TEXT] [--echo] [--delay MS]\n"
    "       qiro call SID [--type T] [--code C] [--timeout MS] [--capacity N] [--json] [DATA|-]\n"
    "       qiro list [--json]\n"
    "       qiro bench SID [--size N] [--count K] [--threads T] [--json]\n"
    "       qiro --help | --version\n"
    "Numbers are decimal or 0x hex. bench makes K calls in each of its T threads.\n";

int runCommand(const char* name, int argc, char** argv) {
    if (std::strcmp(name, "serve") == 0) {
        return serveCommand(argc, argv);
    }
    if (std::strcmp(name, "call") == 0) {
        return callCommand(argc, argv);
    }
    if (std::strcmp(name, "list") == 0) {
        return listCommand(argc, argv);
    }
    if (std::strcmp(name, "bench") == 0) {
        return benchCommand(argc, argv);
    }
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        return showUsage();
    }
    if (std::strcmp(name, "--version") == 0) {
        std::puts("qiro " QIRO_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    bool option = name[0] == '-' && name[1] != '\0';
    std::fprintf(stderr, "qiro: unknown %s %s (see --help)\n", option ? "option" : "command", name);
    return kUsageError;
}

}  // namespace

int showUsage() {
    std::fputs(kUsage, stdout);
    std::printf(
        "A request, and the room for a reply, hold at most %u bytes (256 MiB less the\n"
        "24-byte header).\n",
        kLargestData);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qiro::tool

int main(int argc, char** argv) {
#ifdef _WIN32
    // Requests and replies are bytes: no CR/LF translation, no end of input at Ctrl+Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 2) {
        std::fputs("qiro: a command is wanted: serve, call, list or bench (see --help)\n", stderr);
        return qiro::tool::kUsageError;
    }
    return qiro::tool::runCommand(argv[1], argc - 2, argv + 2);
}
