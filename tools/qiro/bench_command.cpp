// SPDX-License-Identifier: Apache-2.0
// qiro bench: calls one service in a loop from one or more threads, each through its own bus
// instance, and prints the calls per second with the median and 99th-percentile latency. The
// request is SIZE bytes and the room for the reply as large, so an echo service sends them back.
// Each thread makes COUNT calls. The sizes and counts are bounded before anything is allocated:
// every thread holds two buffers of SIZE bytes and one latency sample per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_instance.h"
#include "tools/qiro/call_limits.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"
#include "tools/qiro/latency_stats.h"
#include "tools/qiro/status_text.h"

namespace qiro::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBenchCode = 1;
// Calls before the measured ones: the first connects, the next warm the caches.
constexpr uint32_t kWarmUpCalls = 10;
constexpr uint32_t kMostThreads = 256;
// Calls of all threads together: 80 MB of latency samples.
constexpr uint64_t kMostCalls = 10000000;
// Request and reply buffers of all threads together.
constexpr uint64_t kMostBufferBytes = uint64_t(1) << 30;

struct CallerResult {
    std::vector<int64_t> latencies;
    // The measured calls ran from `begin` to `end`.
    Clock::time_point begin;
    Clock::time_point end;
    uint32_t failures = 0;
    CallStatus firstFailure = CallStatus::Ok;
};

// Runs on its own thread with its own instance, as every bus thread must.
void callInLoop(uint32_t sid, uint32_t size, uint32_t count, CallerResult* result) {
    BusInstance* instance = createInstance();
    if (instance == nullptr) {
        result->failures = count;
        result->firstFailure = CallStatus::BusError;
        result->begin = result->end = Clock::now();
        return;
    }
    std::vector<uint8_t> request(size, 0x5A);
    std::vector<uint8_t> reply(size);
    result->latencies.reserve(count);
    for (uint32_t i = 0; i < kWarmUpCalls + count; ++i) {
        uint32_t type = 0;
        BufferPiece requestPiece{request.data(), size};
        BufferPiece replyPiece{reply.data(), size};
        auto start = Clock::now();
        CallStatus status =
            instance->call(sid, &type, kBenchCode, &requestPiece, 1, &replyPiece, 1, 0);
        auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        if (i < kWarmUpCalls) {
            result->begin = Clock::now();
            continue;
        }
        if (status != CallStatus::Ok) {
            if (result->failures++ == 0) {
                result->firstFailure = status;
            }
            continue;
        }
        result->latencies.push_back(took.count());
    }
    result->end = Clock::now();
    delete instance;
}

// The figures of one run, from the results of its threads.
struct BenchFigures {
    size_t calls = 0;
    double seconds = 0;
    double callsPerSecond = 0;
    LatencySummary latency;
    uint64_t failures = 0;
    CallStatus firstFailure = CallStatus::Ok;
};

BenchFigures gather(std::vector<CallerResult>& results) {
    BenchFigures figures;
    std::vector<int64_t> all;
    Clock::time_point begin = results[0].begin;
    Clock::time_point end = results[0].end;
    for (const CallerResult& result : results) {
        begin = std::min(begin, result.begin);
        end = std::max(end, result.end);
        all.insert(all.end(), result.latencies.begin(), result.latencies.end());
        if (result.failures > 0 && figures.failures == 0) {
            figures.firstFailure = result.firstFailure;
        }
        figures.failures += result.failures;
    }
    figures.calls = all.size();
    figures.seconds = std::chrono::duration<double>(end - begin).count();
    if (figures.seconds > 0) {
        figures.callsPerSecond = double(figures.calls) / figures.seconds;
    }
    figures.latency = summarize(all);
    return figures;
}

// Refuses sizes and counts whose buffers or samples would not fit the bounds above.
void checkBounds(Arguments& arguments, uint32_t size, uint32_t count, uint32_t threads) {
    if (uint64_t(count) * threads > kMostCalls) {
        arguments.reject("--count " + std::to_string(count) + " calls in each of " +
                         std::to_string(threads) + " threads is more than " +
                         std::to_string(kMostCalls) + " calls in all");
    }
    if (uint64_t(size) * 2 * threads > kMostBufferBytes) {
        arguments.reject("--size " + std::to_string(size) + " in each of " +
                         std::to_string(threads) +
                         " threads needs more than 1 GiB of request and reply buffers");
    }
}

}  // namespace

int benchCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    uint32_t size = arguments.takeNumber("--size", 40, 0, kLargestData);
    uint32_t count = arguments.takeNumber("--count", 10000, 1, uint32_t(kMostCalls));
    uint32_t threads = arguments.takeNumber("--threads", 1, 1, kMostThreads);
    bool json = arguments.takeFlag("--json");
    if (arguments.takeHelp()) {
        return showUsage();
    }
    std::optional<uint32_t> sid = arguments.takeNumberPositional("SID");
    checkBounds(arguments, size, count, threads);
    if (!arguments.finished()) {
        return arguments.refuse();
    }
    std::vector<CallerResult> results(threads);
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < threads; ++t) {
        callers.emplace_back(callInLoop, *sid, size, count, &results[t]);
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    BenchFigures figures = gather(results);
    if (json) {
        std::printf(
            "{\"sid\":%u,\"size\":%u,\"threads\":%u,\"count_per_thread\":%u,\"calls\":%zu,"
            "\"seconds\":%.3f,\"calls_per_second\":%.0f,\"median_us\":%.1f,\"p99_us\":%.1f,"
            "\"failures\":%llu,\"first_failure_status\":%s}\n",
            *sid, size, threads, count, figures.calls, figures.seconds, figures.callsPerSecond,
            figures.latency.medianUs, figures.latency.p99Us,
            static_cast<unsigned long long>(figures.failures),
            figures.failures > 0 ? std::to_string(uint32_t(figures.firstFailure)).c_str() : "null");
    } else {
        std::printf(
            "sid %u, %u bytes, %u threads x %u calls each: %zu calls in %.3f s, %.0f calls/s, "
            "median %.1f us, p99 %.1f us\n",
            *sid, size, threads, count, figures.calls, figures.seconds, figures.callsPerSecond,
            figures.latency.medianUs, figures.latency.p99Us);
    }
    std::fflush(stdout);
    if (figures.failures > 0) {
        std::fprintf(stderr, "qiro: %llu calls failed, the first with status %s\n",
                     static_cast<unsigned long long>(figures.failures),
                     statusText(figures.firstFailure).c_str());
        return 1;
    }
    return 0;
}

}  // namespace qiro::tool
