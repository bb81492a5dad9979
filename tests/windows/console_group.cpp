// SPDX-License-Identifier: Apache-2.0
// Runs a program as the first process of a console process group of its own, on a console of
// its own, and sends that group the console event named by each line of standard input ("c" for
// Ctrl+C, "break" for Ctrl+Break), as a console does when its user presses the keys. Says on
// standard error whether each event could be sent, and ends with the program's exit status.
//
//   console_group PROGRAM [ARGUMENT...]
//
// The program writes to this helper's standard output and error. A console event reaches only
// processes on the sender's console, so this helper and the program share one made for them.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The command line of the program: every word quoted, as the program's own parser expects.
std::string commandLine(int argc, char** argv) {
    std::string command;
    for (int i = 1; i < argc; ++i) {
        command += '"';
        command += argv[i];
        command += "\" ";
    }
    return command;
}

// Sends `group` the event of each line of standard input.
void sendEvents(DWORD group) {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const bool isBreak = std::strncmp(line, "break", 5) == 0;
        const DWORD event = isBreak ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
        // The group's identifier is the process identifier of its first process.
        if (GenerateConsoleCtrlEvent(event, group))
            std::fprintf(stderr, "console_group: sent %s\n", isBreak ? "Ctrl+Break" : "Ctrl+C");
        else
            std::fprintf(stderr, "console_group: cannot send %s: error %lu\n",
                         isBreak ? "Ctrl+Break" : "Ctrl+C", GetLastError());
        std::fflush(stderr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: console_group PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    // A console of our own: the one a test runner gives may not take console events.
    FreeConsole();
    if (!AllocConsole()) {
        std::fprintf(stderr, "console_group: no console: error %lu\n", GetLastError());
        return 125;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    std::string command = commandLine(argc, argv);
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "console_group: cannot start %s: error %lu\n", argv[1],
                     GetLastError());
        return 125;
    }
    // Events are sent while the program runs; its end ends this helper, whatever input is left.
    std::thread([group = process.dwProcessId] { sendEvents(group); }).detach();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    std::fflush(nullptr);
    ExitProcess(status);
}
