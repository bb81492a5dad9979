// SPDX-License-Identifier: Apache-2.0
// bench_bus_scale: what the bus costs as it grows. First one instance with 10, 1,000 and 40,000
// services: adding them all, the last add, a 40-byte call to the first sid added and to the
// last, and removing them all; the ones at 40,000 should cost what they cost at 10. Then one
// echo service called by 1, 100 and 500 caller processes at once for a second: the calls per
// second of all of them together beside the one-caller rate, the p50 and p99 of a call (of the
// last 2,000 calls of each caller), and the service's CPU time per call beside one caller's. On
// a host busy with other work the callers get only a share of their CPU, which the rate shows
// and the service's CPU per call does not.
// The service runs on CPU 1 and the callers on CPU 0, so that the service has a CPU to itself.
//
//   build/bin/bench_bus_scale [--callers]    (--callers: only the callers of one service)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus/peers.h"
#include "bench/support/exact_io.h"
#include "bench/support/goal.h"
#include "bench/support/measured_child.h"
#include "bench/support/median.h"
#include "bench/support/placement.h"
#include "bench/support/process_cpu.h"
#include "bench/support/runtime_dir.h"
#include "bus/bus_instance.h"
#include "platform/win32_messages.h"
#include "tools/qiro/latency_stats.h"

namespace qiro::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kServiceCounts[] = {10, 1000, 40000};
constexpr int kCallerCounts[] = {1, 100, 500};
constexpr int kTurns = 3;
constexpr uint32_t kCallBytes = 40;
constexpr int kCallsPerSid = 2000;
constexpr int kLastAdds = 10;  // the last add: the median of the last ten
constexpr auto kCallingTime = std::chrono::seconds(1);
constexpr int kSamplesPerCaller = 2000;
constexpr Goal kScaleGoal{Goal::AtMost, 1.5};
constexpr Goal kCallersGoal{Goal::AtLeast, 0.7};
// The same goal seen from the service's side: its CPU per call at most 1/0.7 of one caller's.
constexpr Goal kCallerCpuGoal{Goal::AtMost, 1.43};

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

class EchoService : public Service {
  public:
    explicit EchoService(uint32_t sid) : Service(sid) {}
    CallStatus handleRequest(uint32_t, uint8_t*, uint32_t length, uint8_t*,
                             uint32_t* replyLength) override {
        if (length > *replyLength) {
            return CallStatus::ReplyTooLong;
        }
        *replyLength = length;
        return CallStatus::Ok;
    }
};

bool callOnce(BusInstance* caller, uint32_t sid, uint8_t* buffer) {
    uint32_t type = 0;
    BufferPiece request{buffer, kCallBytes};
    BufferPiece reply{buffer, kCallBytes};
    return caller->call(sid, &type, kEchoCode, &request, 1, &reply, 1, 0) == CallStatus::Ok &&
           reply.length == kCallBytes;
}

// The median microseconds of calls to `sid`.
std::optional<double> timeCalls(BusInstance* caller, uint32_t sid) {
    uint8_t buffer[kCallBytes] = {};
    std::vector<int64_t> samples;
    for (int i = 0; i < kCallsPerSid; ++i) {
        auto start = Clock::now();
        if (!callOnce(caller, sid, buffer)) {
            return std::nullopt;
        }
        samples.push_back(int64_t(microsecondsSince(start) * 1000));
    }
    return tool::summarize(samples).medianUs;
}

struct ServicesMeasured {
    double addAllMs;
    double lastAddUs;
    double callFirstUs;
    double callLastUs;
    double removeAllMs;
};

// One instance with `count` services on a thread of its own (on the far CPU), called from this
// thread (on the near CPU).
std::optional<ServicesMeasured> measureServices(uint32_t count) {
    constexpr uint32_t kFirstSid = 100000;
    ServicesMeasured measured{};
    std::atomic<int> phase{0};  // 1: serving, -1: failed, 2: removed
    std::atomic<DWORD> servingThread{0};
    std::thread server([&] {
        runOn(kTwoCpus.farCpu);
        BusInstance* instance = createInstance();
        std::vector<double> lastAdds;
        auto all = Clock::now();
        for (uint32_t i = 0; instance != nullptr && i < count; ++i) {
            auto start = Clock::now();
            if (instance->addService(new EchoService(kFirstSid + i), nullptr) == 0) {
                phase = -1;
                delete instance;
                return;
            }
            if (i + kLastAdds >= count) {
                lastAdds.push_back(microsecondsSince(start));
            }
        }
        if (instance == nullptr) {
            phase = -1;
            return;
        }
        measured.addAllMs = microsecondsSince(all) / 1000;
        measured.lastAddUs = medianOf(lastAdds);
        servingThread = instance->threadId;
        phase = 1;
        instance->run();
        auto removal = Clock::now();
        instance->unregisterAll();
        measured.removeAllMs = microsecondsSince(removal) / 1000;
        delete instance;
        phase = 2;
    });
    while (phase.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::optional<double> first, last;
    if (phase.load() == 1) {
        runOn(kTwoCpus.nearCpu);
        BusInstance* caller = createInstance();
        if (caller != nullptr) {
            first = timeCalls(caller, kFirstSid);
            last = timeCalls(caller, kFirstSid + count - 1);
            delete caller;
        }
        PostThreadMessageA(servingThread.load(), WM_QUIT, 0, 0);
    }
    server.join();
    if (!first || !last || phase.load() != 2) {
        std::fprintf(stderr, "bench_bus_scale: %u services failed\n", count);
        return std::nullopt;
    }
    measured.callFirstUs = *first;
    measured.callLastUs = *last;
    return measured;
}

struct CallersMeasured {
    double callsPerSecond;
    double p50Us;
    double p99Us;
    // The service's CPU time (user and system) per call: its work per call, which must not grow
    // with the callers connected. Unlike the rate it holds on a host whose other load takes
    // CPU from the callers.
    double serviceCpuUs;
};

// What the callers write, in memory they share with the measuring process.
struct CallerRecord {
    std::atomic<int64_t> calls;
    std::atomic<int> failed;
    int64_t samples[kSamplesPerCaller];
};

// A caller process: connects with a first call, waits for the start, then calls until the end.
[[noreturn]] void runCaller(uint32_t sid, int startFd, CallerRecord& record,
                            const std::atomic<int64_t>& endNs) {
    BusInstance* caller = createInstance();
    uint8_t buffer[kCallBytes] = {};
    if (caller == nullptr || !callOnce(caller, sid, buffer)) {
        record.failed = 1;
    }
    char byte;
    while (read(startFd, &byte, 1) < 0) {
    }
    int64_t calls = 0;
    while (record.failed.load() == 0) {
        auto start = Clock::now();
        if (start.time_since_epoch().count() >= endNs.load()) {
            break;
        }
        if (!callOnce(caller, sid, buffer)) {
            record.failed = 1;
            break;
        }
        record.samples[calls % kSamplesPerCaller] = int64_t(microsecondsSince(start) * 1000);
        ++calls;
    }
    record.calls = calls;
    _exit(0);
}

std::optional<CallersMeasured> measureCallers(int callers, uint32_t sid) {
    size_t bytes = sizeof(std::atomic<int64_t>) + sizeof(CallerRecord) * size_t(callers);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int start[2];
    if (memory == MAP_FAILED || pipe2(start, O_CLOEXEC) != 0) {
        std::perror("bench_bus_scale: shared memory");
        return std::nullopt;
    }
    auto* endNs = new (memory) std::atomic<int64_t>(INT64_MAX);
    auto* records = reinterpret_cast<CallerRecord*>(static_cast<char*>(memory) + 64);
    pid_t service = startEchoService(sid, kTwoCpus.farCpu);
    if (service < 0) {
        std::fprintf(stderr, "bench_bus_scale: the service did not start\n");
        return std::nullopt;
    }
    runOn(kTwoCpus.nearCpu);
    std::vector<pid_t> pids;
    for (int i = 0; i < callers; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            runCaller(sid, start[0], records[i], *endNs);
        }
        pids.push_back(pid);
    }
    close(start[0]);
    // Every caller has connected once it has made its first call; they then wait for the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 4 * callers));
    double serviceCpuBefore = cpuSeconds(service);
    auto begin = Clock::now();
    endNs->store((begin + kCallingTime).time_since_epoch().count());
    close(start[1]);
    bool failed = false;
    for (pid_t pid : pids) {
        failed = failed || pid < 0 || waitpid(pid, nullptr, 0) != pid;
    }
    double serviceCpu = cpuSeconds(service) - serviceCpuBefore;
    double seconds = std::chrono::duration<double>(kCallingTime).count();
    stopEchoService(service);
    int64_t calls = 0;
    std::vector<int64_t> samples;
    for (int i = 0; i < callers; ++i) {
        failed = failed || records[i].failed.load() != 0;
        int64_t made = records[i].calls.load();
        calls += made;
        samples.insert(samples.end(), records[i].samples,
                       records[i].samples + std::min<int64_t>(made, kSamplesPerCaller));
    }
    munmap(memory, bytes);
    if (failed || samples.empty()) {
        std::fprintf(stderr, "bench_bus_scale: a caller of %d failed\n", callers);
        return std::nullopt;
    }
    tool::LatencySummary summary = tool::summarize(samples);
    return CallersMeasured{double(calls) / seconds, summary.medianUs, summary.p99Us,
                           serviceCpu * 1e6 / double(calls)};
}

int measureAllServices() {
    std::printf("services in one instance; medians over %d turns; calls: 40 B echo, median\n",
                kTurns);
    std::printf("%9s %11s %11s %13s %12s %13s\n", "services", "add all ms", "last add us",
                "call first us", "call last us", "remove all ms");
    std::vector<ServicesMeasured> rows;
    for (uint32_t count : kServiceCounts) {
        std::vector<double> addAll, lastAdd, first, last, removeAll;
        for (int turn = 0; turn < kTurns; ++turn) {
            auto measured =
                measureInChild<ServicesMeasured>([&] { return measureServices(count); });
            if (!measured) {
                std::printf("%9u failed\n", count);
                return 1;
            }
            addAll.push_back(measured->addAllMs);
            lastAdd.push_back(measured->lastAddUs);
            first.push_back(measured->callFirstUs);
            last.push_back(measured->callLastUs);
            removeAll.push_back(measured->removeAllMs);
        }
        ServicesMeasured row{medianOf(addAll), medianOf(lastAdd), medianOf(first), medianOf(last),
                             medianOf(removeAll)};
        std::printf("%9u %11.1f %11.1f %13.2f %12.2f %13.1f\n", count, row.addAllMs, row.lastAddUs,
                    row.callFirstUs, row.callLastUs, row.removeAllMs);
        std::fflush(stdout);
        rows.push_back(row);
    }
    const ServicesMeasured& small = rows.front();
    const ServicesMeasured& large = rows.back();
    double perAddSmall = small.addAllMs / kServiceCounts[0];
    double perAddLarge = large.addAllMs / kServiceCounts[2];
    double perRemoveSmall = small.removeAllMs / kServiceCounts[0];
    double perRemoveLarge = large.removeAllMs / kServiceCounts[2];
    std::printf("40,000 against 10: last add %.2f %s, call to the last sid %.2f %s,\n",
                large.lastAddUs / small.lastAddUs,
                verdict(large.lastAddUs / small.lastAddUs, kScaleGoal).c_str(),
                large.callLastUs / small.callLastUs,
                verdict(large.callLastUs / small.callLastUs, kScaleGoal).c_str());
    std::printf("  add per service %.2f %s, removal per service %.2f %s\n",
                perAddLarge / perAddSmall, verdict(perAddLarge / perAddSmall, kScaleGoal).c_str(),
                perRemoveLarge / perRemoveSmall,
                verdict(perRemoveLarge / perRemoveSmall, kScaleGoal).c_str());
    return 0;
}

int measureAllCallers() {
    std::printf(
        "callers of one echo service (service on CPU 1, callers on CPU 0), %.0f s each,\n"
        "medians over %d turns\n",
        std::chrono::duration<double>(kCallingTime).count(), kTurns);
    std::printf("%8s %10s %9s %9s %-20s %12s %-20s\n", "callers", "calls/s", "p50 us", "p99 us",
                "  rate/one caller", "service CPU", "  CPU/one caller");
    uint32_t sid = 9200;
    double oneCaller = 0;
    double oneCallerCpu = 0;
    for (int callers : kCallerCounts) {
        std::vector<double> rate, p50, p99, cpu;
        for (int turn = 0; turn < kTurns; ++turn) {
            uint32_t turnSid = sid++;
            auto measured =
                measureInChild<CallersMeasured>([&] { return measureCallers(callers, turnSid); });
            if (!measured) {
                std::printf("%8d failed\n", callers);
                return 1;
            }
            rate.push_back(measured->callsPerSecond);
            p50.push_back(measured->p50Us);
            p99.push_back(measured->p99Us);
            cpu.push_back(measured->serviceCpuUs);
        }
        double calls = medianOf(rate);
        double serviceCpu = medianOf(cpu);
        if (callers == 1) {
            oneCaller = calls;
            oneCallerCpu = serviceCpu;
        }
        double ratio = calls / oneCaller;
        double cpuRatio = serviceCpu / oneCallerCpu;
        std::printf("%8d %10.0f %9.1f %9.1f %6.2f %-13s %9.2f us %6.2f %-13s\n", callers, calls,
                    medianOf(p50), medianOf(p99), ratio,
                    callers == 1 ? "" : verdict(ratio, kCallersGoal).c_str(), serviceCpu, cpuRatio,
                    callers == 1 ? "" : verdict(cpuRatio, kCallerCpuGoal).c_str());
        std::fflush(stdout);
    }
    return 0;
}

int runBenchmark(bool callersOnly) {
    TemporaryRuntimeDir runtimeDir;
    if (!runtimeDir.made()) {
        return 1;
    }
    if (!canPlace(kTwoCpus)) {
        reportSkipped(kTwoCpus);
        return 0;
    }
    std::printf("bench_bus_scale: load average %s\n", loadAverage());
    int status = callersOnly ? 0 : measureAllServices();
    if (status == 0) {
        std::printf("\n");
        status = measureAllCallers();
    }
    std::printf("bench_bus_scale: load average at the end %s\n", loadAverage());
    return status;
}

}  // namespace

}  // namespace qiro::bench

int main(int argc, char** argv) {
    int peerStatus = qiro::bench::runPeer(argc, argv);
    if (peerStatus >= 0) {
        return peerStatus;
    }
    bool callersOnly = argc == 2 && std::string(argv[1]) == "--callers";
    if (argc > 1 && !callersOnly) {
        std::fprintf(stderr, "usage: bench_bus_scale [--callers]\n");
        return 2;
    }
    return qiro::bench::runBenchmark(callersOnly);
}
