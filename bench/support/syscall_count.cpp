// SPDX-License-Identifier: Apache-2.0
#include "bench/support/syscall_count.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qiro::bench {

namespace {

// The marker: a system call that nothing on the measured path makes.
constexpr long kMarkerCall = SYS_getppid;

// Makes the marker call directly with syscall, so the tracer sees its number at entry. Marks are
// counted rather than work.
void mark() {
    syscall(kMarkerCall);
}

// The system call a tracee stopped at: its number at entry, -1 at exit or when unknown.
long enteredCall(pid_t pid) {
    // The op field tells an entry stop from an exit stop. Taking only entry stops counts each call
    // once, not twice.
    __ptrace_syscall_info info{};
    long size = ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
    if (size <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) {
        return -1;
    }
    return long(info.entry.nr);
}

}  // namespace

// The child stops itself so that the parent can set options before any of work runs. After that,
// every stop of every tracee is read until waitpid finds none left.
std::optional<long> countSystemCalls(
    const std::function<bool(const std::function<void()>& mark)>& work) {
    pid_t child = fork();
    if (child < 0) {
        std::perror("syscall count: fork");
        return std::nullopt;
    }
    if (child == 0) {
        // Makes the parent this child's tracer; exit code 2 when that is refused.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(2);
        }
        // Waits here, untraced calls aside, until the parent has set its options and resumes it.
        raise(SIGSTOP);
        _exit(work(mark) ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "syscall count: tracing is not possible here\n");
        return std::nullopt;
    }
    // TRACESYSGOOD marks system-call stops as SIGTRAP|0x80. The fork, clone and exec options make
    // new processes and threads tracees too, and EXITKILL kills them all if the tracer dies.
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
        std::perror("syscall count: ptrace");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return std::nullopt;
    }
    // Resumes the child up to its next system-call stop.
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    long counted = 0;
    int marks = 0;
    int childStatus = -1;
    for (;;) {
        // -1 takes any tracee, and __WALL includes threads as well as processes.
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            break;  // every tracee is gone
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child) {
                childStatus = status;
            }
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        int signal = WSTOPSIG(status);
        int deliver = 0;
        if (signal == (SIGTRAP | 0x80)) {
            long call = enteredCall(pid);
            // The first mark turns counting on and the second turns it off. Neither marker call is
            // counted, and neither are exit stops (-1).
            if (pid == child && call == kMarkerCall) {
                ++marks;
            } else if (call >= 0 && marks == 1) {
                ++counted;
            }
        } else if (status >> 16 == 0 && signal != SIGSTOP && signal != SIGTRAP) {
            deliver = signal;  // a real signal: passed on
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(deliver)));
    }
    // Succeeds only when the child exited with 0 and made exactly two marks.
    if (childStatus < 0 || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0 || marks != 2) {
        std::fprintf(stderr, "syscall count: the traced run failed\n");
        return std::nullopt;
    }
    return counted;
}

}  // namespace qiro::bench
