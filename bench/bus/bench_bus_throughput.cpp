// SPDX-License-Identifier: Apache-2.0
// bench_bus_throughput: calls per second of `qiro bench` against `qiro serve --echo`, 40-byte
// calls from 1 and from 2 caller threads, each on the socket path (QIRO_FAST_PATH=off, what the
// bus did before its shared-memory fast path) and on the fast path, in the same run, with the
// CPU time per call of both processes (user and system). The two paths take turns, so that a
// passing load on a shared machine weighs on both alike. Measured with both processes on CPU 0,
// with the callers on CPU 0 and the server on CPU 1, and unpinned, as the programs run when used:
// for information only, since an unpinned pair lands on one CPU or two from one run to the next,
// and a call across CPUs costs several times one on a single CPU.
//
//   build/bin/bench_bus_throughput        # runs build/bin/qiro beside it
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bus_path.h"
#include "bench/support/goal.h"
#include "bench/support/median.h"
#include "bench/support/placement.h"
#include "bench/support/process_cpu.h"
#include "bench/support/runtime_dir.h"

namespace qiro::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreadCounts[] = {1, 2};
constexpr int kTurns = 3;
constexpr const char* kCallsPerThread = "10000";
constexpr Placement kPlacements[] = {kOneCpu, kTwoCpus, kUnpinned};
constexpr const char* kSize = "40";
constexpr auto kServerStart = std::chrono::seconds(10);
constexpr auto kBenchRun = std::chrono::seconds(120);
constexpr auto kServerStop = std::chrono::seconds(10);
// The fast path aims at twice the calls per second of the socket path, for no more CPU per call.
constexpr Goal kCallsGoal{Goal::AtLeast, 2.0};
constexpr Goal kCpuGoal{Goal::AtMost, 1.0};

// A program started with its standard output on a pipe to us.
struct Started {
    pid_t pid = -1;
    int output = -1;
};

// Starts `words` on `cpu`.
std::optional<Started> start(const std::vector<std::string>& words, int cpu) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        std::perror("bench_bus_throughput: pipe");
        return std::nullopt;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        runOn(cpu);
        dup2(channel[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& word : words) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return std::nullopt;
    }
    return Started{pid, channel[0]};
}

// What `fd` gives until it closes, `deadline` passes, or the text holds `enough` (when given).
std::string readOutput(int fd, Clock::time_point deadline, const char* enough = nullptr) {
    std::string text;
    for (;;) {
        if (enough != nullptr && text.find(enough) != std::string::npos) {
            return text;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        int waited = poll(&ready, 1, int(std::max<int64_t>(left.count(), 0)));
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        char chunk[512];
        ssize_t n = waited > 0 ? read(fd, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(chunk, size_t(n));
    }
}

// Waits for `pid` until `deadline`, then kills it; its exit status (-1 for a signal) and the CPU
// time it used, in seconds.
std::pair<int, double> reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            break;
        }
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "bench_bus_throughput: pid %d did not end in time; killed\n",
                         int(pid));
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        usleep(2000);
    }
    double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu};
}

struct Rate {
    double callsPerSecond;
    // User and system CPU time of the caller and the server together, per call.
    double cpuUsPerCall;
};

// Runs `qiro bench` against the server `server` that offers `service`; its calls per second and
// the CPU time per call of both.
std::optional<Rate> runBench(const std::string& qiro, const std::string& service, int threads,
                             int cpu, pid_t server) {
    double serverBefore = cpuSeconds(server);
    std::optional<Started> bench = start({qiro, "bench", service, "--size", kSize, "--count",
                                          kCallsPerThread, "--threads", std::to_string(threads)},
                                         cpu);
    if (!bench) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + kBenchRun;
    std::string report = readOutput(bench->output, deadline);
    double serverCpu = cpuSeconds(server) - serverBefore;
    auto [status, benchCpu] = reap(bench->pid, deadline);
    close(bench->output);
    // "sid S, N bytes, T threads: C calls in X s, R calls/s, median M us, p99 P us"
    size_t calls = 0;
    double seconds = 0, perSecond = 0;
    size_t figures = report.find(": ");
    if (status != 0 || figures == std::string::npos ||
        std::sscanf(report.c_str() + figures, ": %zu calls in %lf s, %lf calls/s", &calls, &seconds,
                    &perSecond) != 3 ||
        calls == 0) {
        std::fprintf(stderr, "bench_bus_throughput: qiro bench failed (status %d): %s\n", status,
                     report.c_str());
        return std::nullopt;
    }
    return Rate{perSecond, (benchCpu + serverCpu) * 1e6 / double(calls)};
}

// One `qiro bench` run against a `qiro serve --echo` of its own, the server on the far side of
// `placement` and the callers on the near side; empty when something failed.
std::optional<Rate> measure(const std::string& qiro, uint32_t sid, int threads,
                            const Placement& placement) {
    std::string service = std::to_string(sid);
    std::optional<Started> server = start({qiro, "serve", service, "--echo"}, placement.farCpu);
    if (!server) {
        return std::nullopt;
    }
    std::optional<Rate> rate;
    std::string banner = readOutput(server->output, Clock::now() + kServerStart, "serving sid");
    if (banner.find("serving sid") == std::string::npos) {
        std::fprintf(stderr, "bench_bus_throughput: qiro serve did not start\n");
    } else {
        rate = runBench(qiro, service, threads, placement.nearCpu, server->pid);
    }
    kill(server->pid, SIGTERM);
    reap(server->pid, Clock::now() + kServerStop);
    close(server->output);
    return rate;
}

Rate medianOverTurns(const std::vector<Rate>& turns) {
    std::vector<double> calls, cpu;
    for (const Rate& turn : turns) {
        calls.push_back(turn.callsPerSecond);
        cpu.push_back(turn.cpuUsPerCall);
    }
    return {medianOf(calls), medianOf(cpu)};
}

// The socket path and the fast path in turns, each run with programs of its own; false when one
// failed.
bool measurePaths(const std::string& qiro, uint32_t& sid, int threads, const Placement& placement,
                  std::optional<Rate>& socket, std::optional<Rate>& fast) {
    std::vector<Rate> turns[2];
    for (int turn = 0; turn < kTurns; ++turn) {
        for (BusPath path : kBusPaths) {
            // This process never uses the bus: the variable only reaches the two programs.
            chooseBusPath(path);
            std::optional<Rate> rate = measure(qiro, sid++, threads, placement);
            if (!rate) {
                return false;
            }
            turns[path == BusPath::Fast].push_back(*rate);
        }
    }
    socket = medianOverTurns(turns[0]);
    fast = medianOverTurns(turns[1]);
    return true;
}

int runBenchmark() {
    const std::string qiro =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qiro").string();
    if (access(qiro.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_bus_throughput: %s is missing; build the target qiro\n",
                     qiro.c_str());
        return 1;
    }
    TemporaryRuntimeDir runtimeDir;
    if (!runtimeDir.made()) {
        return 1;
    }
    std::printf("bench_bus_throughput: load average %s\n", loadAverage());
    std::printf(
        "qiro bench SID --size %s --count %s --threads T against qiro serve SID --echo, both\n"
        "processes on the socket path (QIRO_FAST_PATH=off) or on the fast path; medians over %d "
        "turns;\nCPU: user and system time of both processes per call (us)\n",
        kSize, kCallsPerThread, kTurns);
    std::printf("%-9s %-7s %14s %12s %11s %-13s %10s %9s %11s %s\n", "placement", "threads",
                "socket calls/s", "fast calls/s", "fast/socket", "goal", "CPU socket", "fast",
                "fast/socket", "goal");
    uint32_t sid = 9100;
    int exitStatus = 0;
    for (const Placement& placement : kPlacements) {
        if (!canPlace(placement)) {
            reportSkipped(placement);
            continue;
        }
        for (int threads : kThreadCounts) {
            std::optional<Rate> socket, fast;
            if (!measurePaths(qiro, sid, threads, placement, socket, fast)) {
                std::printf("%-9s %-7d failed\n", placement.name, threads);
                exitStatus = 1;
                continue;
            }
            double callsRatio = fast->callsPerSecond / socket->callsPerSecond;
            double cpuRatio = fast->cpuUsPerCall / socket->cpuUsPerCall;
            // An unpinned pair lands on one CPU or two from run to run: no goal is judged there.
            const bool judged = placement.nearCpu != kAnyCpu;
            std::printf("%-9s %-7d %14.0f %12.0f %11.2f %-13s %10.1f %9.1f %11.2f %s\n",
                        placement.name, threads, socket->callsPerSecond, fast->callsPerSecond,
                        callsRatio, judged ? verdict(callsRatio, kCallsGoal).c_str() : "-",
                        socket->cpuUsPerCall, fast->cpuUsPerCall, cpuRatio,
                        judged ? verdict(cpuRatio, kCpuGoal).c_str() : "-");
            std::fflush(stdout);
        }
    }
    std::printf("bench_bus_throughput: load average at the end %s\n", loadAverage());
    return exitStatus;
}

}  // namespace

}  // namespace qiro::bench

int main() {
    return qiro::bench::runBenchmark();
}
