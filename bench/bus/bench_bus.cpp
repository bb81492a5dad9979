// SPDX-License-Identifier: Apache-2.0
// bench_bus: round trips of bus calls between two processes (an echo service in one, the caller
// in the other) beside a raw Unix-socket ping-pong of the same sizes, measured in the same run
// and placed the same way: both processes on CPU 0, the caller on CPU 0 and its peer on CPU 1,
// then both unpinned (for information: it lands on one CPU or two depending on the load).
//
// Each bus call is measured twice, on the socket path (QIRO_FAST_PATH=off, what the bus did
// before its shared-memory fast path) and on the fast path. Every measurement runs in processes
// of its own, and the three kinds take turns, so that a passing load on a shared machine weighs
// on all alike. Prints the median and 99th percentile of each (medians over the turns), each
// ratio to the raw ping-pong beside the ratio aimed at, and the CPU time per call of both
// processes together.
//
//   build/bin/bench_bus
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bus/peers.h"
#include "bench/support/bus_path.h"
#include "bench/support/exact_io.h"
#include "bench/support/goal.h"
#include "bench/support/measured_child.h"
#include "bench/support/median.h"
#include "bench/support/placement.h"
#include "bench/support/process_cpu.h"
#include "bench/support/runtime_dir.h"
#include "bus/bus_instance.h"
#include "tools/qiro/latency_stats.h"

namespace qiro::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
    const char* label;
    uint32_t bytes;
    int roundsPerTurn;
};

constexpr Workload kWorkloads[] = {{"40 B", 40, 7000}, {"1 MiB", 1u << 20, 200}};
constexpr int kTurns = 3;
constexpr int kWarmUpRounds = 50;
// Room for a whole 1 MiB message in each direction, so that a write never waits for a read.
constexpr int kSocketBuffer = 4 << 20;

struct PlacementGoals {
    const Placement& placement;
    // The fast path's ratio to the raw ping-pong aimed at for 40 B and for 1 MiB; none unpinned.
    std::optional<Goal> small;
    std::optional<Goal> large;
};

const PlacementGoals kPlacements[] = {
    {kOneCpu, Goal{Goal::AtMost, 0.8}, Goal{Goal::AtMost, 0.3}},
    {kTwoCpus, Goal{Goal::AtMost, 0.5}, Goal{Goal::AtMost, 0.3}},
    {kUnpinned, std::nullopt, std::nullopt},
};

// One turn of one kind of round trip.
struct Measured {
    double medianUs;
    double p99Us;
    // CPU time of both processes (user and system) per round trip.
    double cpuUsPerCall;
};

int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Starts the program again as a far side on `cpu` that inherits only `keepFd` (every descriptor
// of the benchmark is made close-on-exec), so that closing our end is seen as the end over there.
pid_t startPeer(const std::vector<std::string>& words, int keepFd, int cpu) {
    pid_t pid = fork();
    if (pid == 0) {
        runOn(cpu);
        fcntl(keepFd, F_SETFD, 0);
        std::vector<char*> argv;
        for (const std::string& word : words) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    return pid;
}

void stopPeer(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Times `roundTrip` after a warm-up, with the CPU time this process and `peer` spend on the timed
// ones; empty when a round trip fails.
template <typename RoundTrip>
std::optional<Measured> timeRoundTrips(int rounds, pid_t peer, RoundTrip roundTrip) {
    std::vector<int64_t> samples;
    samples.reserve(size_t(rounds));
    double cpuBefore = 0;
    for (int i = 0; i < kWarmUpRounds + rounds; ++i) {
        if (i == kWarmUpRounds) {
            cpuBefore = cpuSeconds(0) + cpuSeconds(peer);
        }
        auto start = Clock::now();
        if (!roundTrip()) {
            return std::nullopt;
        }
        int64_t took = nanosecondsSince(start);
        if (i >= kWarmUpRounds) {
            samples.push_back(took);
        }
    }
    double cpu = cpuSeconds(0) + cpuSeconds(peer) - cpuBefore;
    tool::LatencySummary summary = tool::summarize(samples);
    return Measured{summary.medianUs, summary.p99Us, cpu * 1e6 / rounds};
}

std::optional<Measured> measureSocket(const Workload& workload, const Placement& placement) {
    int ends[2];
    if (!runOn(placement.nearCpu) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("bench_bus: socket pair");
        return std::nullopt;
    }
    for (int fd : ends) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    pid_t peer = startPeer(
        {"bench_bus", kSocketPeerMode, std::to_string(ends[1]), std::to_string(workload.bytes)},
        ends[1], placement.farCpu);
    close(ends[1]);
    if (peer < 0) {
        std::perror("bench_bus: fork");
        close(ends[0]);
        return std::nullopt;
    }
    std::vector<uint8_t> message(workload.bytes, 0x5A);
    std::optional<Measured> measured = timeRoundTrips(workload.roundsPerTurn, peer, [&] {
        return writeExactly(ends[0], message.data(), message.size()) &&
               readExactly(ends[0], message.data(), message.size());
    });
    if (!measured) {
        std::fprintf(stderr, "bench_bus: the socket peer stopped\n");
    }
    close(ends[0]);
    waitpid(peer, nullptr, 0);
    return measured;
}

std::optional<Measured> measureBus(const Workload& workload, const Placement& placement,
                                   BusPath path, uint32_t sid) {
    chooseBusPath(path);
    int ready[2];
    if (!runOn(placement.nearCpu) || pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("bench_bus: pipe");
        return std::nullopt;
    }
    pid_t peer =
        startPeer({"bench_bus", kBusPeerMode, std::to_string(sid), std::to_string(ready[1])},
                  ready[1], placement.farCpu);
    close(ready[1]);
    char byte;
    bool started = peer > 0 && readExactly(ready[0], &byte, 1);
    close(ready[0]);
    // Made only now, after the peer was forked, so that the peer inherits no bus state.
    BusInstance* caller = started ? createInstance() : nullptr;
    if (caller == nullptr) {
        std::fprintf(stderr, "bench_bus: the bus peer or the caller's instance did not start\n");
        if (peer > 0) {
            stopPeer(peer);
        }
        return std::nullopt;
    }
    std::vector<uint8_t> request(workload.bytes, 0x5A);
    std::vector<uint8_t> reply(workload.bytes);
    CallStatus status = CallStatus::Ok;
    std::optional<Measured> measured = timeRoundTrips(workload.roundsPerTurn, peer, [&] {
        uint32_t type = 0;
        BufferPiece requestPiece{request.data(), workload.bytes};
        BufferPiece replyPiece{reply.data(), workload.bytes};
        status = caller->call(sid, &type, kEchoCode, &requestPiece, 1, &replyPiece, 1, 0);
        return status == CallStatus::Ok && replyPiece.length == workload.bytes;
    });
    if (!measured) {
        std::fprintf(stderr, "bench_bus: a call on the %s failed with status %u\n",
                     busPathName(path), uint32_t(status));
    }
    delete caller;
    stopPeer(peer);
    return measured;
}

// The median over the turns of each figure, each on its own.
Measured medianOverTurns(const std::vector<Measured>& turns) {
    std::vector<double> medians, p99s, cpu;
    for (const Measured& turn : turns) {
        medians.push_back(turn.medianUs);
        p99s.push_back(turn.p99Us);
        cpu.push_back(turn.cpuUsPerCall);
    }
    return {medianOf(medians), medianOf(p99s), medianOf(cpu)};
}

struct Row {
    const PlacementGoals* placement;
    const Workload* workload;
    Measured raw;
    Measured socket;
    Measured fast;
};

// Raw, socket path and fast path in turns, each in processes of its own; empty when one failed.
std::optional<Row> measureRow(const PlacementGoals& goals, const Workload& workload,
                              uint32_t& nextSid) {
    const Placement& placement = goals.placement;
    std::vector<Measured> raw, socket, fast;
    for (int turn = 0; turn < kTurns; ++turn) {
        auto rawTurn = measureInChild<Measured>([&] { return measureSocket(workload, placement); });
        uint32_t sid = nextSid++;
        auto socketTurn = measureInChild<Measured>(
            [&] { return measureBus(workload, placement, BusPath::Socket, sid); });
        sid = nextSid++;
        auto fastTurn = measureInChild<Measured>(
            [&] { return measureBus(workload, placement, BusPath::Fast, sid); });
        if (!rawTurn || !socketTurn || !fastTurn) {
            return std::nullopt;
        }
        raw.push_back(*rawTurn);
        socket.push_back(*socketTurn);
        fast.push_back(*fastTurn);
    }
    return Row{&goals, &workload, medianOverTurns(raw), medianOverTurns(socket),
               medianOverTurns(fast)};
}

void printRatios(const std::vector<Row>& rows) {
    std::printf(
        "\nratios of the medians, and CPU time per call (user and system, both processes, us)\n");
    std::printf("%-9s %-6s %10s %9s %-13s %9s %9s %9s %11s\n", "placement", "size", "socket/raw",
                "fast/raw", "goal", "CPU raw", "socket", "fast", "fast/socket");
    for (const Row& row : rows) {
        double fastRatio = row.fast.medianUs / row.raw.medianUs;
        const std::optional<Goal>& goal =
            row.workload->bytes > 40 ? row.placement->large : row.placement->small;
        std::printf("%-9s %-6s %10.2f %9.2f %-13s %9.1f %9.1f %9.1f %11.2f\n",
                    row.placement->placement.name, row.workload->label,
                    row.socket.medianUs / row.raw.medianUs, fastRatio,
                    goal ? verdict(fastRatio, *goal).c_str() : "-", row.raw.cpuUsPerCall,
                    row.socket.cpuUsPerCall, row.fast.cpuUsPerCall,
                    row.fast.cpuUsPerCall / row.socket.cpuUsPerCall);
    }
}

int runBenchmark() {
    TemporaryRuntimeDir runtimeDir;
    if (!runtimeDir.made()) {
        return 1;
    }
    std::printf("bench_bus: load average %s\n", loadAverage());
    std::printf(
        "round trips in us, echo of the same size both ways; raw: Unix-socket ping-pong; socket: "
        "bus call\nwith QIRO_FAST_PATH=off; fast: bus call on the fast path; medians over %d "
        "turns\n",
        kTurns);
    std::printf("%-9s %-6s %9s %9s %11s %9s %9s %9s\n", "placement", "size", "raw p50", "p99",
                "socket p50", "p99", "fast p50", "p99");
    std::vector<Row> rows;
    uint32_t nextSid = 9000;
    int status = 0;
    for (const PlacementGoals& goals : kPlacements) {
        if (!canPlace(goals.placement)) {
            reportSkipped(goals.placement);
            continue;
        }
        for (const Workload& workload : kWorkloads) {
            std::optional<Row> row = measureRow(goals, workload, nextSid);
            if (!row) {
                std::printf("%-9s %-6s failed\n", goals.placement.name, workload.label);
                status = 1;
                continue;
            }
            std::printf("%-9s %-6s %9.1f %9.1f %11.1f %9.1f %9.1f %9.1f\n", goals.placement.name,
                        workload.label, row->raw.medianUs, row->raw.p99Us, row->socket.medianUs,
                        row->socket.p99Us, row->fast.medianUs, row->fast.p99Us);
            std::fflush(stdout);
            rows.push_back(*row);
        }
    }
    printRatios(rows);
    std::printf("bench_bus: load average at the end %s\n", loadAverage());
    return status;
}

}  // namespace

}  // namespace qiro::bench

int main(int argc, char** argv) {
    int peerStatus = qiro::bench::runPeer(argc, argv);
    if (peerStatus >= 0) {
        return peerStatus;
    }
    return qiro::bench::runBenchmark();
}
