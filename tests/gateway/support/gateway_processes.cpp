// SPDX-License-Identifier: Apache-2.0
#include "support/gateway_processes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/loopback.h"
#include "support/test_service.h"

namespace qiro::testing {
namespace {

// Shows why a server did not start: its exit status (if it ended) and its standard error.
std::unique_ptr<ChildProcess> failedToStart(std::unique_ptr<ChildProcess> server) {
    // waitForExit(0) checks once without waiting, and an empty result means the process still
    // runs. nullptr is returned so that callers can hand the result straight back.
    const auto status = server->waitForExit(0);
    std::fprintf(stderr, "dtcpqiro did not start listening (%s); its standard error:\n%s\n",
                 status ? ("exit status " + std::to_string(*status)).c_str() : "still running",
                 server->errors().c_str());
    return nullptr;
}

}  // namespace

// JOURNAL_STREAM is set to the marker so that the child's own standard error is taken as the
// journal stream.
ChildProcess::Environment gatewayEnvironment(uint16_t port) {
    return {{"QIRO_GATEWAY_PORT", std::to_string(port)},
            {"QIRO_RUNTIME_DIR", testRuntimeDir()},
            {"JOURNAL_STREAM", ChildProcess::kStderrIsJournal}};
}

// Takes the text after the first "listening on " up to a space or newline, and reads the number
// after its last colon. So "[::1]:3001" gives 3001. It returns 0 when there is no marker, no end
// to the line yet, no colon, or a number over 65535.
uint16_t listeningPort(const std::string& log) {
    const std::string marker = "listening on ";
    const size_t line = log.find(marker);
    if (line == std::string::npos)
        return 0;
    const size_t begin = line + marker.size();
    const size_t end = log.find_first_of(" \n", begin);
    if (end == std::string::npos)
        return 0;
    const std::string address = log.substr(begin, end - begin);
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return 0;
    const unsigned long port = std::strtoul(address.c_str() + colon + 1, nullptr, 10);
    return port <= 65535 ? uint16_t(port) : 0;
}

// Unless a "--listen" element is given, "--listen *:0" is put in front so that the system chooses
// the port. The port the server reports in its log is written back into `port`.
std::unique_ptr<ChildProcess> startServer(uint16_t& port, const std::vector<std::string>& arguments,
                                          const ChildProcess::Environment& extraEnvironment) {
    std::vector<std::string> full = arguments;
    if (std::find(arguments.begin(), arguments.end(), "--listen") == arguments.end())
        full.insert(full.begin(), {"--listen", "*:0"});
    ChildProcess::Environment environment = gatewayEnvironment(port);
    // Extra entries come after the defaults, and the child sets them in order with overwrite, so
    // an extra entry overrides a default of the same name.
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    auto server = std::make_unique<ChildProcess>(programPath("dtcpqiro"), full, environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint16_t bound = 0;
    // The log is read again on each pass because the server writes it as it runs. The loop gives
    // up if the process ends or 20 s pass.
    while ((bound = listeningPort(server->errors())) == 0) {
        if (!server->running() || std::chrono::steady_clock::now() > deadline)
            return failedToStart(std::move(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port = bound;
    // A port in the log is not enough on its own: the server must also accept connections there
    // before it counts as started.
    if (!waitUntilListening(port))
        return failedToStart(std::move(server));
    return server;
}

// Reads the VmHWM line from /proc/<pid>/status. stol skips the spaces after the 6-character prefix
// and stops at the unit. It returns -1 when the file or the line is missing, as for a process that
// has already been reaped.
long peakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace qiro::testing
