// bench_gateway: what a call through both gateways costs, beside the raw socket round trips it is
// made of, and how much one dtcpqiro carries.
//
//   bench_gateway                  # unpinned
//   taskset -c 0 bench_gateway     # every process on one CPU (the programs it starts inherit it)
//
// The chain: a caller on this process's bus calls sid 100, offered by dqirotcp, which forwards
// over loopback TCP to dtcpqiro, which calls sid 200, an echo service on another thread of this
// process; the reply goes back the same way. It crosses one TCP connection and two bus hops,
// each a Unix-socket round trip, so its raw floor is one TCP plus two Unix-socket ping-pongs of
// the same size, measured here in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bus/bus_instance.h"
#include "raw_echo_server.h"
#include "raw_ping_pong.h"
#include "support/gateway_processes.h"
#include "support/loopback.h"
#include "support/test_service.h"

namespace qiro::bench {
namespace {

using namespace qiro::testing;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kServiceSid = 200;
constexpr uint32_t kGatewaySid = 100;
constexpr int kWarmUpCalls = 200;
constexpr size_t kSizes[] = {40, 64 * 1024};
constexpr int kRoundTrips[] = {5000, 1000};
constexpr int kCallerCounts[] = {1, 8, 64};
constexpr auto kThroughputRun = std::chrono::seconds(1);
constexpr int kThroughputRounds = 3;
constexpr int kHeldConnections = 1000;

// Two thousand idle connections and their peers' ends take more descriptors than the default.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The whole chain, started for the length of the benchmark.
class GatewayChain {
  public:
    GatewayChain() {
        if (!service_.ready())
            throw std::runtime_error("the echo service cannot be offered");
        // Every caller and held connection comes from 127.0.0.1.
        server_ = startServer(port_, {"--max-per-peer", "2000", "--max-connections", "2000"});
        if (server_ == nullptr)
            throw std::runtime_error("dtcpqiro does not listen");
        client_ = std::make_unique<ChildProcess>(
            programPath("dqirotcp"), std::vector<std::string>{"100", "0", "127.0.0.1", "200"},
            gatewayEnvironment(port_));
        caller_ = createInstance();
        waitForRegistration();
    }
    ~GatewayChain() { delete caller_; }

    uint16_t port() const { return port_; }
    pid_t serverPid() const { return server_->pid(); }

    // Round trips of `size` bytes to `sid`, in microseconds: through both gateways for
    // kGatewaySid, straight to the service over the bus for kServiceSid.
    std::vector<double> roundTrips(uint32_t sid, size_t size, int count) {
        std::vector<uint8_t> request(size, 0x33), reply(size);
        std::vector<double> samples;
        for (int i = 0; i < kWarmUpCalls + count; ++i) {
            uint32_t type = 0;
            BufferPiece requestPiece{request.data(), uint32_t(size)};
            BufferPiece replyPiece{reply.data(), uint32_t(size)};
            const auto begin = Clock::now();
            const CallStatus status =
                caller_->call(sid, &type, kEcho, &requestPiece, 1, &replyPiece, 1, 0);
            const auto end = Clock::now();
            if (status != CallStatus::Ok || replyPiece.length != size)
                throw std::runtime_error("a measured call failed");
            if (i >= kWarmUpCalls)
                samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        }
        return samples;
    }

  private:
    // A registered dqirotcp answers a wrong type itself.
    void waitForRegistration() {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            uint32_t type = 1;
            if (caller_->call(kGatewaySid, &type, kEcho, nullptr, 0, nullptr, 0, 0) ==
                CallStatus::WrongType)
                return;
            if (Clock::now() > deadline)
                throw std::runtime_error("dqirotcp does not register");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ServiceThread service_{kServiceSid, 0};
    uint16_t port_ = freePort();
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> client_;
    BusInstance* caller_ = nullptr;
};

bool echoOnce(RawClient& client, const std::vector<uint8_t>& body) {
    const auto length = uint32_t(body.size());
    if (!client.sendRequest(requestHeader(kServiceSid, 0, kEcho, length, length), body))
        return false;
    const auto reply = client.readReply();
    return reply && reply->header.lengthOrStatus == 0 && reply->body == body;
}

// A server under measurement: where it listens and the process that serves.
struct Target {
    uint16_t port;
    pid_t pid;
};

// CPU seconds used so far by this process (callers and, for the gateway, the service) and by
// `server`.
double cpuSeconds(pid_t server) {
    rusage own{};
    getrusage(RUSAGE_SELF, &own);
    double seconds = double(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
                     double(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')': state is the first,
    // utime and stime the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stol(field);
    return seconds + double(ticks) / double(sysconf(_SC_CLK_TCK));
}

struct Rate {
    double callsPerSecond;
    // CPU time of callers, server and service together per call: what a call costs on a
    // machine to itself, whatever else loads this one.
    double cpuMicrosPerCall;
};

// Calls per second of `callers` TCP clients, each on its own connection to `target`, making
// 40-byte echo calls for a fixed time.
Rate callsPerSecond(const Target& target, int callers) {
    const uint16_t port = target.port;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            RawClient client(port);
            const std::vector<uint8_t> body(40, 0x44);
            while (!stop.load(std::memory_order_relaxed)) {
                if (!echoOnce(client, body)) {
                    ++failures;
                    return;
                }
                ++calls;
            }
        });
    }
    const auto begin = Clock::now();
    const double cpuBefore = cpuSeconds(target.pid);
    std::this_thread::sleep_for(kThroughputRun);
    stop = true;
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds(target.pid) - cpuBefore;
    if (failures != 0)
        throw std::runtime_error("a throughput call failed");
    return {double(calls) / seconds, cpu * 1e6 / double(std::max(calls.load(), 1L))};
}

void reportRoundTrips(GatewayChain& chain) {
    std::printf("Round trips, median (us)                       %10s %10s\n", "40 B", "64 KiB");
    double tcp[2], unixStream[2], gateway[2], bus[2];
    for (int i = 0; i < 2; ++i) {
        tcp[i] = median(rawRoundTrips(RawSocket::TcpLoopback, kSizes[i], kRoundTrips[i]));
        unixStream[i] = median(rawRoundTrips(RawSocket::UnixStream, kSizes[i], kRoundTrips[i]));
        gateway[i] = median(chain.roundTrips(kGatewaySid, kSizes[i], kRoundTrips[i]));
        bus[i] = median(chain.roundTrips(kServiceSid, kSizes[i], kRoundTrips[i]));
    }
    std::printf("  raw TCP loopback ping-pong                   %10.1f %10.1f\n", tcp[0], tcp[1]);
    std::printf("  raw Unix stream ping-pong                    %10.1f %10.1f\n", unixStream[0],
                unixStream[1]);
    std::printf("  sum: TCP + 2 x Unix                          %10.1f %10.1f\n",
                tcp[0] + 2 * unixStream[0], tcp[1] + 2 * unixStream[1]);
    std::printf("  caller-dqirotcp-TCP-dtcpqiro-service         %10.1f %10.1f\n", gateway[0],
                gateway[1]);
    std::printf("  for reference: one bus call, caller-service  %10.1f %10.1f\n", bus[0], bus[1]);
    std::printf("  ratio to the sum (goal 1.3 or less)          %10.2f %10.2f\n",
                gateway[0] / (tcp[0] + 2 * unixStream[0]),
                gateway[1] / (tcp[1] + 2 * unixStream[1]));
}

// `count` connections to `port` that stay open and send nothing.
std::vector<std::unique_ptr<RawClient>> holdIdle(uint16_t port, int count) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        if (!clients.back()->connected())
            throw std::runtime_error("an idle connection could not be opened");
    }
    return clients;
}

struct Throughput {
    Rate raw[std::size(kCallerCounts)];
    Rate gateway[std::size(kCallerCounts)];
};

// The median of `rates`, calls and CPU each on its own.
Rate medianRate(const std::vector<Rate>& rates) {
    std::vector<double> calls, cpu;
    for (const Rate& rate : rates) {
        calls.push_back(rate.callsPerSecond);
        cpu.push_back(rate.cpuMicrosPerCall);
    }
    return {median(calls), median(cpu)};
}

// The median of kThroughputRounds runs each, raw and gateway taking turns, so that a passing
// load on a shared machine weighs on both alike.
Throughput measureThroughput(const Target& raw, const Target& gateway) {
    Throughput result{};
    for (size_t i = 0; i < std::size(kCallerCounts); ++i) {
        std::vector<Rate> rawRates, gatewayRates;
        for (int round = 0; round < kThroughputRounds; ++round) {
            rawRates.push_back(callsPerSecond(raw, kCallerCounts[i]));
            gatewayRates.push_back(callsPerSecond(gateway, kCallerCounts[i]));
        }
        result.raw[i] = medianRate(rawRates);
        result.gateway[i] = medianRate(gatewayRates);
    }
    return result;
}

void printThroughput(const Throughput& measured, const Throughput* without) {
    for (size_t i = 0; i < std::size(kCallerCounts); ++i) {
        const Rate& raw = measured.raw[i];
        const Rate& gateway = measured.gateway[i];
        std::printf("  %2d caller%s %9.0f %9.0f %6.2f %8.1f %8.1f %6.2f", kCallerCounts[i],
                    kCallerCounts[i] == 1 ? " " : "s", raw.callsPerSecond, gateway.callsPerSecond,
                    gateway.callsPerSecond / raw.callsPerSecond, raw.cpuMicrosPerCall,
                    gateway.cpuMicrosPerCall, raw.cpuMicrosPerCall / gateway.cpuMicrosPerCall);
        if (without != nullptr)
            std::printf(" %+7.1f%% %+7.1f%%",
                        100 * (raw.callsPerSecond / without->raw[i].callsPerSecond - 1),
                        100 * (gateway.callsPerSecond / without->gateway[i].callsPerSecond - 1));
        std::printf("\n");
    }
}

// Calls per second through dtcpqiro beside the raw echo server, then the same with idle
// connections held open to each; afterwards every held connection is still answered.
void reportThroughput(const Target& raw, const Target& gateway) {
    std::printf(
        "Calls per second, 40-byte echo to one service, one connection per caller; "
        "median of %d runs of %lld s;\nCPU: microseconds of CPU (callers, server, service) per "
        "call, and raw/dtcpqiro\n",
        kThroughputRounds, static_cast<long long>(kThroughputRun.count()));
    const char* heading = "              calls/s: raw  dtcpqiro  ratio  CPU: raw dtcpqiro  ratio";
    std::printf("%s (goal: calls ratio 0.6 or more at 8 and 64)\n", heading);
    const Throughput none = measureThroughput(raw, gateway);
    printThroughput(none, nullptr);

    auto rawIdle = holdIdle(raw.port, kHeldConnections);
    auto gatewayIdle = holdIdle(gateway.port, kHeldConnections);
    std::printf("With %d idle connections held open to each\n", kHeldConnections);
    std::printf("%s  raw, dtcpqiro change (goal -10%% or better)\n", heading);
    printThroughput(measureThroughput(raw, gateway), &none);

    int answered = 0;
    const std::vector<uint8_t> body(40, 0x55);
    for (auto& client : gatewayIdle)
        answered += echoOnce(*client, body);
    std::printf("Afterwards, one call on each idle connection to dtcpqiro: %d of %d answered\n",
                answered, kHeldConnections);
}

}  // namespace
}  // namespace qiro::bench

int main() {
    using namespace qiro::bench;
    try {
        raiseDescriptorLimit();
        // Forked before any thread of the benchmark starts.
        RawEchoServer rawEcho;
        GatewayChain chain;
        reportRoundTrips(chain);
        reportThroughput({rawEcho.port(), rawEcho.pid()}, {chain.port(), chain.serverPid()});
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_gateway: %s\n", failure.what());
        return 1;
    }
    return 0;
}
