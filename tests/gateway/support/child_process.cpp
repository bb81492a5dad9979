// SPDX-License-Identifier: Apache-2.0
#include "support/child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qiro::testing {
namespace {

// The name is made unique within a process by the pid and a counter. For example, the third call
// in pid 4321 with "err" gives qiro-gw-4321-3.err.
std::filesystem::path captureFile(const char* kind) {
    static int counter = 0;
    return std::filesystem::temp_directory_path() /
           ("qiro-gw-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + kind);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs in the forked child. It points standard output and error at the capture files (truncated,
// mode 0600), adds the environment, then execs. If exec fails it ends at once with _exit(127), so
// the child never runs the test's exit handlers.
[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& arguments,
                            const ChildProcess::Environment& environment, const std::string& out,
                            const std::string& err) {
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    // Overwrite is set, so entries replace the test's own values, and a later duplicate wins over
    // an earlier one.
    for (const auto& [name, value] : environment)
        setenv(name.c_str(), value.c_str(), 1);
    // Standard error stands for the journal's stream, as systemd names it.
    struct stat status {};
    const char* journal = std::getenv("JOURNAL_STREAM");
    // This must come after the dup2 calls. Descriptor 2 is then the error capture file, and its
    // "device:inode" replaces the marker, the form in which systemd names a journal stream.
    if (journal != nullptr && std::string(journal) == ChildProcess::kStderrIsJournal &&
        fstat(2, &status) == 0)
        setenv("JOURNAL_STREAM",
               (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1);
    // argv[0] is the program path, and the list ends with a null pointer as execv needs.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

// The capture paths are made before fork, so the parent and the child use the same files.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment)
    : outputFile_(captureFile("out")), errorFile_(captureFile("err")) {
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0)
        execChild(program, arguments, environment, outputFile_, errorFile_);
}

ChildProcess::~ChildProcess() {
    // SIGTERM comes first with up to 10 s to end. Only if the child has still not ended is it sent
    // SIGKILL, with stop's default wait.
    if (running() && !stop(SIGTERM, 10000))
        stop(SIGKILL);
    std::filesystem::remove(outputFile_);
    std::filesystem::remove(errorFile_);
}

// Polls waitpid with WNOHANG every 5 ms until the child is reaped or the deadline passes; waitMs 0
// checks once. The result is cached in status_, so later calls return at once without calling
// waitpid on a pid already reaped.
std::optional<int> ChildProcess::waitForExit(int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!status_) {
        int raw = 0;
        const pid_t ended = waitpid(pid_, &raw, WNOHANG);
        if (ended == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::optional<int> ChildProcess::stop(int signal, int waitMs) {
    // The signal is only sent while the child is not known to have ended, so a reaped pid is never
    // signalled.
    if (!status_)
        kill(pid_, signal);
    return waitForExit(waitMs);
}

bool ChildProcess::running() {
    return !waitForExit(0).has_value();
}

std::string ChildProcess::output() const {
    return readFile(outputFile_);
}
std::string ChildProcess::errors() const {
    return readFile(errorFile_);
}

std::string programPath(const std::string& name) {
    return std::string(QIRO_BIN_DIR) + "/" + name;
}

}  // namespace qiro::testing
