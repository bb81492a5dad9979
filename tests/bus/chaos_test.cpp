// SPDX-License-Identifier: Apache-2.0
// One long-lived caller under chaos: 8 threads call an echo service that two `qiro serve`
// processes offer, while those are killed, stopped, resumed and restarted at random. Calls of
// 40 B to 1 MiB with short time-outs may fail in any way a status allows, but a call that ends
// in Ok must bring back exactly its own request, and once the threads are gone the caller's
// descriptors and memory must be back at their level.
//
// QIRO_CHAOS_SECONDS sets how long it runs (30 s by default).
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus_instance.h"
#include "platform/ddeml.h"
#include "tests/bus/bus_test_support.h"
#include "tests/platform/process_usage.h"

namespace qiro {
namespace {

using testing::ChildProcess;
using testing::startServe;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSid = 900;
constexpr uint32_t kEchoCode = 1;
constexpr int kCallers = 8;
constexpr int kServers = 2;
constexpr size_t kSmallest = 40;
constexpr size_t kLargest = 1024 * 1024;

int chaosSeconds() {
    const char* text = std::getenv("QIRO_CHAOS_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 30;
}

// What the caller holds. Freed shared buffers kept for reuse and the wake descriptors of the
// threads' message queues are counted apart from the other descriptors.
struct Holdings {
    int descriptors;
    int poolBuffers;
    long memoryKib;
};

Holdings holdings() {
    int poolBuffers = testing::sharedBufferCount();
    int wakes = testing::openDescriptorCount("anon_inode:[eventfd]");
    return {testing::openDescriptorCount() - poolBuffers - wakes, poolBuffers,
            testing::anonymousKib()};
}

// A request no other call sends: the caller, the call's number, then bytes drawn from both.
std::string uniqueRequest(int caller, uint64_t call, std::mt19937_64& random) {
    std::uniform_real_distribution<double> logSize(std::log(double(kSmallest)),
                                                   std::log(double(kLargest)));
    auto size = static_cast<size_t>(std::exp(logSize(random)));
    size = std::clamp(size, kSmallest, kLargest);
    std::string request(size, '\0');
    std::snprintf(request.data(), size, "%d:%llu:", caller, static_cast<unsigned long long>(call));
    std::mt19937_64 fill(random() ^ call);
    for (size_t i = 24; i + 8 <= size; i += 8) {
        uint64_t word = fill();
        std::memcpy(&request[i], &word, 8);
    }
    return request;
}

struct Tally {
    std::atomic<uint64_t> calls{0};
    std::array<std::atomic<uint64_t>, 9> byStatus{};  // Ok .. WrongType, then any other
    std::atomic<uint64_t> wrongReplies{0};
};

void callUntil(int caller, Clock::time_point end, Tally& tally) {
    BusInstance* instance = createInstance();
    std::mt19937_64 random(0x5EED0000u + caller);
    std::uniform_int_distribution<uint32_t> timeoutMs(5, 150);
    for (uint64_t call = 0; Clock::now() < end; ++call) {
        std::string request = uniqueRequest(caller, call, random);
        std::string reply;
        uint32_t type = 0;
        CallStatus status = testing::callOnce(instance, kSid, &type, kEchoCode, request, &reply,
                                              uint32_t(request.size()), timeoutMs(random));
        ++tally.calls;
        auto index = static_cast<uint32_t>(status);
        ++tally.byStatus[index < 8 ? index : 8];
        if (status == CallStatus::Ok && reply != request) {
            ++tally.wrongReplies;
        }
    }
    delete instance;
}

// Kills, stops and restarts the servers at random until `end`.
void stirUntil(Clock::time_point end, std::vector<std::unique_ptr<ChildProcess>>& servers,
               int* kills, int* stops) {
    std::mt19937 random(0xC4A05);
    std::uniform_int_distribution<int> pause(30, 200);
    std::uniform_int_distribution<int> stopped(50, 600);
    std::uniform_int_distribution<int> which(0, kServers - 1);
    std::uniform_int_distribution<int> action(0, 9);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        auto& server = servers[which(random)];
        int choice = action(random);
        if (choice < 3) {
            server->signal(SIGKILL);
            server->wait();
            server = startServe({std::to_string(kSid), "--echo"});
            ++*kills;
        } else if (choice < 6) {
            server->signal(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(stopped(random)));
            server->signal(SIGCONT);
            ++*stops;
        }
    }
}

TEST(ChaosTest, EveryAcknowledgedCallGetsItsOwnReplyAndTheCallerGivesBackWhatItTook) {
    // A stopped server must not hold a caller's connect for long.
    DdeSetConnectTimeout(300);
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(startServe({std::to_string(kSid), "--echo"}));
    }
    // One round of calls of every size first, so that what the process keeps for good (pool
    // buffers, caches) is part of the level.
    Tally warmUp;
    std::thread warming(callUntil, 0, Clock::now() + std::chrono::milliseconds(500),
                        std::ref(warmUp));
    warming.join();
    ASSERT_GT(warmUp.byStatus[0].load(), 0u) << "the echo service never answered";
    Holdings level = holdings();

    int seconds = chaosSeconds();
    auto end = Clock::now() + std::chrono::seconds(seconds);
    Tally tally;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back(callUntil, i, end, std::ref(tally));
    }
    int kills = 0;
    int stops = 0;
    stirUntil(end, servers, &kills, &stops);
    for (std::thread& caller : callers) {
        caller.join();
    }
    Holdings after = holdings();
    DdeSetConnectTimeout(5000);

    std::printf("chaos: %d s, %llu calls, %d kills, %d stops; statuses:", seconds,
                static_cast<unsigned long long>(tally.calls.load()), kills, stops);
    for (size_t i = 0; i < tally.byStatus.size(); ++i) {
        std::printf(" %zu=%llu", i, static_cast<unsigned long long>(tally.byStatus[i].load()));
    }
    std::printf("; wrong replies %llu\n",
                static_cast<unsigned long long>(tally.wrongReplies.load()));
    std::printf(
        "caller before/after: descriptors %d/%d (pool buffers %d/%d), anonymous memory "
        "%ld/%ld KiB\n",
        level.descriptors, after.descriptors, level.poolBuffers, after.poolBuffers, level.memoryKib,
        after.memoryKib);
    EXPECT_EQ(tally.wrongReplies.load(), 0u);
    EXPECT_GT(tally.byStatus[0].load(), 0u) << "no call succeeded at all";
    EXPECT_LE(after.descriptors, level.descriptors);
    EXPECT_LE(after.poolBuffers, 16) << "freed shared buffers are kept for reuse, up to 16";
    EXPECT_LT(after.memoryKib - level.memoryKib, 64 * 1024);
}

}  // namespace
}  // namespace qiro
