// SPDX-License-Identifier: Apache-2.0
// bench_bus_floor: a 40-byte bus call across two CPUs beside the floor of any shared-memory
// round trip between those CPUs: two processes spinning on one shared cache line, each waiting
// for the other's counter. Both are measured in the same run, in alternating rounds (the floor
// moves with the host's load, from about 0.1 us on a quiet host to 0.6 us on a busy one), with
// the caller on CPU 0 and the service on CPU 1. Prints per round and as medians over the rounds
// the p50 and p99 of each, their ratios beside the ratios aimed at, and the CPU time per call
// of both processes, and the bus's system calls, allocations and mutex locks per call in both,
// counted.
//
//   build/bin/bench_bus_floor
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bus/peers.h"
#include "bench/support/exact_io.h"
#include "bench/support/goal.h"
#include "bench/support/measured_child.h"
#include "bench/support/median.h"
#include "bench/support/placement.h"
#include "bench/support/process_cpu.h"
#include "bench/support/runtime_dir.h"
#include "bench/support/syscall_counter.h"
#include "bus/bus_instance.h"
#include "platform/wait_spin.h"
#include "tools/qiro/latency_stats.h"

namespace qiro::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kRoundTrips = 20000;
constexpr int kWarmUp = 2000;
constexpr uint32_t kCallBytes = 40;
constexpr Goal kMedianGoal{Goal::AtMost, 2.0};
constexpr Goal kP99Goal{Goal::AtMost, 4.0};

struct Measured {
    double p50Us;
    double p99Us;
    double cpuUsPerCall;        // both processes, user and system
    double systemCallsPerCall;  // both processes, counted
    double allocationsPerCall;  // both processes, counted
    double mutexLocksPerCall;   // both processes, counted
};

int64_t nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

template <typename RoundTrip>
std::optional<Measured> timeRoundTrips(pid_t peer, RoundTrip roundTrip) {
    std::vector<int64_t> samples;
    samples.reserve(kRoundTrips);
    double cpuBefore = 0;
    uint64_t callsBefore = 0;
    uint64_t allocationsBefore = 0;
    uint64_t locksBefore = 0;
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        if (i == kWarmUp) {
            cpuBefore = cpuSeconds(0) + cpuSeconds(peer);
            callsBefore = systemCallsCounted();
            allocationsBefore = allocationsCounted();
            locksBefore = mutexLocksCounted();
        }
        auto start = Clock::now();
        if (!roundTrip()) {
            return std::nullopt;
        }
        if (i >= kWarmUp) {
            samples.push_back(nanosecondsSince(start));
        }
    }
    double systemCalls = double(systemCallsCounted() - callsBefore);
    double allocations = double(allocationsCounted() - allocationsBefore);
    double locks = double(mutexLocksCounted() - locksBefore);
    double cpu = cpuSeconds(0) + cpuSeconds(peer) - cpuBefore;
    tool::LatencySummary summary = tool::summarize(samples);
    return Measured{summary.medianUs,          summary.p99Us,
                    cpu * 1e6 / kRoundTrips,   systemCalls / kRoundTrips,
                    allocations / kRoundTrips, locks / kRoundTrips};
}

// One cache line that both processes map; each spins until the other's counter moves.
struct alignas(64) SpinLine {
    std::atomic<uint64_t> ping;
    std::atomic<uint64_t> pong;
};

std::optional<Measured> measureFloor() {
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("bench_bus_floor: mmap");
        return std::nullopt;
    }
    auto* line = new (memory) SpinLine{};
    constexpr uint64_t kAll = kWarmUp + kRoundTrips;
    pid_t peer = fork();
    if (peer == 0) {
        runOn(kTwoCpus.farCpu);
        for (uint64_t i = 1; i <= kAll; ++i) {
            while (line->ping.load(std::memory_order_acquire) != i) {
                platform::cpuRelax();
            }
            line->pong.store(i, std::memory_order_release);
        }
        _exit(0);
    }
    if (peer < 0 || !runOn(kTwoCpus.nearCpu)) {
        std::perror("bench_bus_floor: spin peer");
        return std::nullopt;
    }
    uint64_t next = 0;
    std::optional<Measured> measured = timeRoundTrips(peer, [&] {
        line->ping.store(++next, std::memory_order_release);
        while (line->pong.load(std::memory_order_acquire) != next) {
            platform::cpuRelax();
        }
        return true;
    });
    waitpid(peer, nullptr, 0);
    munmap(memory, 4096);
    return measured;
}

// Calls of `sid` from a fresh instance on the near CPU, against a service started for them.
template <typename Measure>
auto withCaller(uint32_t sid, Measure measure) -> decltype(measure(pid_t(), nullptr)) {
    if (!runOn(kTwoCpus.nearCpu)) {
        return {};
    }
    pid_t service = startEchoService(sid, kTwoCpus.farCpu);
    // Made only now, after the service was forked, so that it inherits no bus state.
    BusInstance* caller = service > 0 ? createInstance() : nullptr;
    if (caller == nullptr) {
        std::fprintf(stderr, "bench_bus_floor: the service or the caller did not start\n");
        if (service > 0) {
            stopEchoService(service);
        }
        return {};
    }
    auto result = measure(service, caller);
    delete caller;
    stopEchoService(service);
    return result;
}

bool callOnce(BusInstance* caller, uint32_t sid, std::vector<uint8_t>& request,
              std::vector<uint8_t>& reply) {
    uint32_t type = 0;
    BufferPiece requestPiece{request.data(), kCallBytes};
    BufferPiece replyPiece{reply.data(), kCallBytes};
    return caller->call(sid, &type, kEchoCode, &requestPiece, 1, &replyPiece, 1, 0) ==
               CallStatus::Ok &&
           replyPiece.length == kCallBytes;
}

std::optional<Measured> measureCall(uint32_t sid) {
    return withCaller(sid, [&](pid_t service, BusInstance* caller) {
        std::vector<uint8_t> request(kCallBytes, 0x5A);
        std::vector<uint8_t> reply(kCallBytes);
        return timeRoundTrips(service, [&] { return callOnce(caller, sid, request, reply); });
    });
}

Measured medianOverRounds(const std::vector<Measured>& rounds) {
    std::vector<double> p50, p99, cpu, systemCalls, allocations, locks;
    for (const Measured& round : rounds) {
        p50.push_back(round.p50Us);
        p99.push_back(round.p99Us);
        cpu.push_back(round.cpuUsPerCall);
        systemCalls.push_back(round.systemCallsPerCall);
        allocations.push_back(round.allocationsPerCall);
        locks.push_back(round.mutexLocksPerCall);
    }
    return {medianOf(p50),         medianOf(p99),         medianOf(cpu),
            medianOf(systemCalls), medianOf(allocations), medianOf(locks)};
}

void printRow(const char* label, const Measured& floor, const Measured& call) {
    std::printf("%-7s %9.3f %9.3f %10.3f %9.3f %9.2f %9.2f %9.2f %9.3f %9.3f %9.3f\n", label,
                floor.p50Us, floor.p99Us, call.p50Us, call.p99Us, call.p50Us / floor.p50Us,
                call.p99Us / floor.p99Us, call.cpuUsPerCall, call.systemCallsPerCall,
                call.allocationsPerCall, call.mutexLocksPerCall);
}

int runBenchmark() {
    TemporaryRuntimeDir runtimeDir;
    if (!runtimeDir.made() || !shareSystemCallCounter()) {
        return 1;
    }
    if (!canPlace(kTwoCpus)) {
        reportSkipped(kTwoCpus);
        return 0;
    }
    std::printf("bench_bus_floor: load average %s\n", loadAverage());
    std::printf(
        "floor: two processes spinning on one shared cache line; call: 40-byte bus call (echo);\n"
        "caller on CPU 0, other side on CPU 1; %d round trips each, rounds alternating; us;\n"
        "CPU/call: both processes, user and system; sys/call: the bus's system calls in both\n"
        "processes, counted by wrappers of the libc functions it calls; allocs/call and\n"
        "locks/call: allocations and mutex locks in both processes, counted the same way\n",
        kRoundTrips);
    std::printf("%-7s %9s %9s %10s %9s %9s %9s %9s %9s %9s %9s\n", "round", "floor p50", "p99",
                "call p50", "p99", "p50 x", "p99 x", "CPU/call", "sys/call", "allocs", "locks");
    std::vector<Measured> floors, calls;
    uint32_t sid = 9100;
    for (int round = 1; round <= kRounds; ++round) {
        std::optional<Measured> floor = measureInChild<Measured>(measureFloor);
        uint32_t roundSid = sid++;
        std::optional<Measured> call =
            measureInChild<Measured>([&] { return measureCall(roundSid); });
        if (!floor || !call) {
            std::printf("round %d failed\n", round);
            return 1;
        }
        char label[16];
        std::snprintf(label, sizeof label, "%d", round);
        printRow(label, *floor, *call);
        std::fflush(stdout);
        floors.push_back(*floor);
        calls.push_back(*call);
    }
    Measured floor = medianOverRounds(floors);
    Measured call = medianOverRounds(calls);
    printRow("median", floor, call);
    std::printf("call/floor p50 %.2f %s; p99 %.2f %s\n", call.p50Us / floor.p50Us,
                verdict(call.p50Us / floor.p50Us, kMedianGoal).c_str(), call.p99Us / floor.p99Us,
                verdict(call.p99Us / floor.p99Us, kP99Goal).c_str());
    std::printf("bench_bus_floor: load average at the end %s\n", loadAverage());
    return 0;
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
