// SPDX-License-Identifier: Apache-2.0
// Child processes of the bus tests on Windows: CreateProcess, standard output through an
// anonymous pipe. Windows has no signals: ending a child is TerminateProcess, with the exit
// status a POSIX system gives a process that SIGKILL ended.
#include "tests/bus/bus_test_support.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qiro::testing {
namespace {

constexpr DWORD kKilledStatus = 128 + 9;

// Each word in quotes, as the C run time's parser of the child reads them back.
std::string commandLine(const std::vector<std::string>& arguments) {
    std::string command;
    for (const std::string& word : arguments) {
        command += '"' + word + "\" ";
    }
    return command;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, bool joinErrors) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        return;
    }
    // Only the child's end is inherited.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = joinErrors ? writeEnd : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    std::string command = commandLine(arguments);
    const bool made = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     nullptr, &startup, &started) != 0;
    CloseHandle(writeEnd);
    if (!made) {
        CloseHandle(readEnd);
        return;
    }
    CloseHandle(started.hThread);
    process = started.hProcess;
    output = readEnd;
    pid = pid_t(started.dwProcessId);
}

ChildProcess::~ChildProcess() {
    if (process != nullptr) {
        TerminateProcess(process, kKilledStatus);
        wait();
    }
    if (output != nullptr) {
        CloseHandle(output);
    }
}

std::string ChildProcess::readLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        // An anonymous pipe cannot be waited on with a time limit: look, then read what is there.
        DWORD available = 0;
        if (output == nullptr || !PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
            return {};
        }
        if (available == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        char chunk[256];
        DWORD read = 0;
        if (!ReadFile(output, chunk, std::min<DWORD>(available, sizeof chunk), &read, nullptr) ||
            read == 0) {
            return {};
        }
        pending.append(chunk, read);
    }
}

void ChildProcess::signal(int) {
    kill();
}

void ChildProcess::kill() {
    if (process != nullptr) {
        TerminateProcess(process, kKilledStatus);
    }
}

int ChildProcess::wait() {
    if (process == nullptr || WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        return -1;
    }
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    process = nullptr;
    pid = -1;
    return int(status);
}

bool ChildProcess::endsSoon() {
    if (process == nullptr) {
        return true;
    }
    if (WaitForSingleObject(process, DWORD(kWaitMs)) != WAIT_OBJECT_0) {
        return false;
    }
    wait();
    return true;
}

std::string ownProgramPath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

void setVariable(const char* name, const char* value) {
    _putenv_s(name, value != nullptr ? value : "");
}

}  // namespace qiro::testing
