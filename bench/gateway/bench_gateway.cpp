// SPDX-License-Identifier: Apache-2.0
// bench_gateway: what a call through both gateways costs, beside the raw socket round trips it is
// made of, and how much one dtcpqiro carries.
//
//   bench_gateway                  # the rest unpinned
//   taskset -c 0 bench_gateway     # the rest with every process on one CPU (the programs it
//                                  # starts inherit it); the two-CPU placement is then skipped
//
// First, the 40-byte round trip on one CPU and on two, each on the socket path and on the fast
// path in processes of their own, beside the raw chain placed the same way (see
// reportPlacedRoundTrips); then the rest, where this process may run, on the path that
// QIRO_FAST_PATH gives it.
//
//   bench_gateway --throughput     # only the calls per second through dtcpqiro beside the raw
//                                  # echo, and the CPU per call beside the raw echo's plus one
//                                  # local bus call's
//
// The chain: a caller on this process's bus calls sid 100, offered by dqirotcp, which forwards
// over loopback TCP to dtcpqiro, which calls sid 200, an echo service on another thread of this
// process; the reply goes back the same way. It crosses one TCP connection and two bus hops, so
// the raw chain it is held against is the same hops in raw sockets: a Unix socket, a relay, TCP,
// a relay and a Unix socket to an echo process, measured in the same run beside each hop's
// ping-pong alone (whose sum leaves out the relays' own wake-ups). A second pair of gateways
// carries the same calls inside a TLS session (sid 101), to show what TLS adds once connected, and
// what setting up a TLS connection costs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/support/bus_path.h"
#include "bench/support/goal.h"
#include "bench/support/measured_child.h"
#include "bench/support/median.h"
#include "bench/support/placement.h"
#include "bus/bus_instance.h"
#include "gateway/tls_stream.h"
#include "platform/descriptor_limit.h"
#include "raw_echo_server.h"
#include "raw_ping_pong.h"
#include "support/certificates.h"
#include "support/gateway_processes.h"
#include "support/loopback.h"
#include "support/test_service.h"

namespace qiro::bench {
namespace {

using namespace qiro::testing;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kServiceSid = 200;
constexpr uint32_t kGatewaySid = 100;
constexpr uint32_t kTlsGatewaySid = 101;
constexpr int kConnectionSetUps = 300;
// The round trips through the plain and the TLS chain are measured in this many turns each.
constexpr int kTurns = 5;
constexpr int kWarmUpCalls = 200;
constexpr size_t kSizes[] = {40, 64 * 1024};
constexpr int kRoundTrips[] = {5000, 1000};
constexpr int kCallerCounts[] = {1, 8, 64};
constexpr auto kThroughputRun = std::chrono::seconds(1);
constexpr int kThroughputRounds = 3;
constexpr int kHeldConnections = 1000;
// The placed 40-byte round trips: turns of raw chain, socket path and fast path, and the round
// trips of each in one turn.
constexpr int kPlacedTurns = 3;
constexpr int kPlacedRoundTrips = 2000;
// What a round trip through both gateways may cost at most, relative to the raw chain.
constexpr Goal kChainGoal{Goal::AtMost, 1.2};
// Calls per second through dtcpqiro against the raw echo's (from this many callers on), and its
// CPU per call against the raw echo's plus one local bus call's, which is what a call through it
// is made of.
constexpr Goal kCallsGoal{Goal::AtLeast, 0.75};
constexpr int kCallsGoalFromCallers = 8;
constexpr Goal kCpuGoal{Goal::AtMost, 1.0};

// The whole chain, started for the length of the benchmark.
class GatewayChain {
  public:
    // The far side (the service and dtcpqiro) on `placement.farCpu`, the near side (dqirotcp and
    // the caller, this thread) on `placement.nearCpu`; a second pair of gateways with TLS between
    // them when `withTls`.
    GatewayChain(const Placement& placement, bool withTls) {
        runOn(placement.farCpu);
        service_ = std::make_unique<ServiceThread>(kServiceSid, 0);
        if (!service_->ready())
            throw std::runtime_error("the echo service cannot be offered");
        // Every caller and held connection comes from 127.0.0.1.
        server_ = startServer(port_, {"--max-per-peer", "2000", "--max-connections", "2000"});
        if (server_ == nullptr)
            throw std::runtime_error("dtcpqiro does not listen");
        if (withTls) {
            std::vector<std::string> serverOptions = tlsOptions(trustedCertificates().server());
            serverOptions.insert(serverOptions.end(), {"--max-per-peer", "2000"});
            tlsServer_ = startServer(tlsPort_, serverOptions);
            if (tlsServer_ == nullptr)
                throw std::runtime_error("dtcpqiro with TLS does not listen");
        }
        runOn(placement.nearCpu);
        client_ = std::make_unique<ChildProcess>(
            programPath("dqirotcp"), std::vector<std::string>{"100", "0", "127.0.0.1", "200"},
            gatewayEnvironment(port_));
        if (withTls) {
            std::vector<std::string> clientOptions = tlsOptions(trustedCertificates().client());
            clientOptions.insert(clientOptions.end(), {"101", "0", "localhost", "200"});
            tlsClient_ = std::make_unique<ChildProcess>(programPath("dqirotcp"), clientOptions,
                                                        gatewayEnvironment(tlsPort_));
        }
        caller_ = createInstance();
        waitForRegistration(kGatewaySid);
        if (withTls)
            waitForRegistration(kTlsGatewaySid);
    }
    ~GatewayChain() { delete caller_; }

    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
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
    void waitForRegistration(uint32_t sid) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            uint32_t type = 1;
            if (caller_->call(sid, &type, kEcho, nullptr, 0, nullptr, 0, 0) ==
                CallStatus::WrongType)
                return;
            if (Clock::now() > deadline)
                throw std::runtime_error("dqirotcp does not register");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<ServiceThread> service_;
    uint16_t port_ = freePort();
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> client_;
    uint16_t tlsPort_ = freePort();
    std::unique_ptr<ChildProcess> tlsServer_;
    std::unique_ptr<ChildProcess> tlsClient_;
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

// User and system CPU seconds of `usage`.
double cpuSecondsOf(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by this process: its callers and the echo service.
double ownCpuSeconds() {
    rusage own{};
    getrusage(RUSAGE_SELF, &own);
    return cpuSecondsOf(own);
}

// CPU seconds used so far by this process and by `server`.
double cpuSeconds(pid_t server) {
    const double seconds = ownCpuSeconds();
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

// CPU time of this process (the echo service) and of `qiro bench` per local bus call: `callers`
// threads of qiro bench, each on a bus instance of its own, making 40-byte calls to the echo
// service, as dtcpqiro's connections do. A call through dtcpqiro is a raw echo plus one such call.
double busCallCpuMicros(int callers) {
    const int perCaller = std::max(200, 20000 / callers);
    const std::string program = programPath("qiro");
    const std::string sid = std::to_string(kServiceSid), count = std::to_string(perCaller),
                      threads = std::to_string(callers);
    const char* arguments[] = {
        program.c_str(), "bench",       sid.c_str(), "--size",        "40",
        "--count",       count.c_str(), "--threads", threads.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double serviceBefore = ownCpuSeconds();
    pid_t child = -1;
    const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr,
                                   const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("qiro bench cannot be started");
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("qiro bench failed");
    const double cpu = ownCpuSeconds() - serviceBefore + cpuSecondsOf(usage);
    return cpu * 1e6 / (double(perCaller) * callers);
}

// The raw chain placed as the gateway chain's hops: TCP between dqirotcp's side and dtcpqiro's,
// one Unix-socket hop on each side; each hop's ping-pong alone, and the chain of raw sockets
// with relays where the gateways are (what the goal is judged against: it has the chain's
// wake-ups, which the sum of the lone ping-pongs leaves out).
struct RawChain {
    double tcp;
    double unixNear;
    double unixFar;
    double relayed;
    double sum() const { return tcp + unixNear + unixFar; }
};

std::optional<RawChain> measureRawChain(const Placement& placement) {
    try {
        runOn(placement.nearCpu);
        RawChain chain{};
        chain.tcp = medianOf(
            rawRoundTrips(RawSocket::TcpLoopback, 40, kPlacedRoundTrips, placement.farCpu));
        chain.unixNear = medianOf(
            rawRoundTrips(RawSocket::UnixStream, 40, kPlacedRoundTrips, placement.nearCpu));
        chain.relayed = medianOf(
            rawChainRoundTrips(40, kPlacedRoundTrips, placement.nearCpu, placement.farCpu));
        runOn(placement.farCpu);
        chain.unixFar =
            medianOf(rawRoundTrips(RawSocket::UnixStream, 40, kPlacedRoundTrips, placement.farCpu));
        return chain;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_gateway: %s, raw chain: %s\n", placement.name, failure.what());
        return std::nullopt;
    }
}

// The median 40-byte round trip through a plain gateway chain of its own, every process of it on
// `path`.
std::optional<double> measureGatewayChain(const Placement& placement, BusPath path) {
    chooseBusPath(path);
    try {
        GatewayChain chain(placement, false);
        return medianOf(chain.roundTrips(kGatewaySid, 40, kPlacedRoundTrips));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_gateway: %s on the %s: %s\n", placement.name, busPathName(path),
                     failure.what());
        return std::nullopt;
    }
}

// 40-byte round trips through both gateways beside the raw chain, on one CPU and on two: the
// caller's side (the caller and dqirotcp) on CPU 0 and the service's side (dtcpqiro and the
// service) on CPU 1, so that the call crosses CPUs once each way, on the TCP hop, as it does
// when the two gateways run on different machines; the raw chain's first relay runs on the
// caller's CPU and its second relay and echo on the service's, its lone TCP ping-pong crosses the
// same way and each lone Unix ping-pong stays on its side's CPU. Each turn measures the raw chain,
// the socket path and the fast path in processes of their own; the figures are medians over the
// turns. False when a measurement failed.
bool reportPlacedRoundTrips() {
    std::printf(
        "40-byte round trip through both gateways beside the raw chain: raw sockets with relays "
        "where the\ngateways are (Unix, TCP, Unix), placed as the chain's hops, and each hop's "
        "ping-pong alone with their\nsum; us, medians over %d turns; socket: every process with "
        "QIRO_FAST_PATH=off\n",
        kPlacedTurns);
    std::printf("%-9s %6s %9s %9s %6s %9s %8s %8s %10s %8s %s\n", "placement", "TCP", "Unix near",
                "Unix far", "sum", "raw chain", "socket", "fast", "socket/raw", "fast/raw", "goal");
    bool measuredAll = true;
    for (const Placement& placement : {kOneCpu, kTwoCpus}) {
        if (!canPlace(placement)) {
            reportSkipped(placement);
            continue;
        }
        std::vector<double> tcp, unixNear, unixFar, sum, raw, socket, fast;
        for (int turn = 0; turn < kPlacedTurns; ++turn) {
            auto rawTurn = measureInChild<RawChain>([&] { return measureRawChain(placement); });
            auto socketTurn = measureInChild<double>(
                [&] { return measureGatewayChain(placement, BusPath::Socket); });
            auto fastTurn = measureInChild<double>(
                [&] { return measureGatewayChain(placement, BusPath::Fast); });
            if (!rawTurn || !socketTurn || !fastTurn)
                break;
            tcp.push_back(rawTurn->tcp);
            unixNear.push_back(rawTurn->unixNear);
            unixFar.push_back(rawTurn->unixFar);
            sum.push_back(rawTurn->sum());
            raw.push_back(rawTurn->relayed);
            socket.push_back(*socketTurn);
            fast.push_back(*fastTurn);
        }
        if (fast.size() != size_t(kPlacedTurns)) {
            std::printf("%-9s failed\n", placement.name);
            measuredAll = false;
            continue;
        }
        const double rawChain = medianOf(raw);
        const double fastRatio = medianOf(fast) / rawChain;
        std::printf("%-9s %6.1f %9.1f %9.1f %6.1f %9.1f %8.1f %8.1f %10.2f %8.2f %s\n",
                    placement.name, medianOf(tcp), medianOf(unixNear), medianOf(unixFar),
                    medianOf(sum), rawChain, medianOf(socket), medianOf(fast),
                    medianOf(socket) / rawChain, fastRatio, verdict(fastRatio, kChainGoal).c_str());
        std::fflush(stdout);
    }
    return measuredAll;
}

void reportRoundTrips(GatewayChain& chain) {
    std::printf("Round trips, median (us)                       %10s %10s\n", "40 B", "64 KiB");
    double tcp[2], unixStream[2], gateway[2], tls[2], bus[2];
    for (int i = 0; i < 2; ++i) {
        tcp[i] = medianOf(rawRoundTrips(RawSocket::TcpLoopback, kSizes[i], kRoundTrips[i]));
        unixStream[i] = medianOf(rawRoundTrips(RawSocket::UnixStream, kSizes[i], kRoundTrips[i]));
        // Plain and TLS take turns, so that a passing load on a shared machine weighs on both.
        std::vector<double> plainSamples, tlsSamples;
        for (int turn = 0; turn < kTurns; ++turn) {
            for (auto [sid, samples] :
                 {std::pair{kGatewaySid, &plainSamples}, std::pair{kTlsGatewaySid, &tlsSamples}}) {
                const auto some = chain.roundTrips(sid, kSizes[i], kRoundTrips[i] / kTurns);
                samples->insert(samples->end(), some.begin(), some.end());
            }
        }
        gateway[i] = medianOf(plainSamples);
        tls[i] = medianOf(tlsSamples);
        bus[i] = medianOf(chain.roundTrips(kServiceSid, kSizes[i], kRoundTrips[i]));
    }
    std::printf("  raw TCP loopback ping-pong                   %10.1f %10.1f\n", tcp[0], tcp[1]);
    std::printf("  raw Unix stream ping-pong                    %10.1f %10.1f\n", unixStream[0],
                unixStream[1]);
    std::printf("  sum: TCP + 2 x Unix                          %10.1f %10.1f\n",
                tcp[0] + 2 * unixStream[0], tcp[1] + 2 * unixStream[1]);
    std::printf("  caller-dqirotcp-TCP-dtcpqiro-service         %10.1f %10.1f\n", gateway[0],
                gateway[1]);
    std::printf("  the same with TLS between the gateways       %10.1f %10.1f\n", tls[0], tls[1]);
    std::printf("  TLS over plain (goal 1.3 or less at 40 B)    %10.2f %10.2f\n",
                tls[0] / gateway[0], tls[1] / gateway[1]);
    std::printf("  for reference: one bus call, caller-service  %10.1f %10.1f\n", bus[0], bus[1]);
    std::printf("  ratio to the sum (goal: see the table above) %10.2f %10.2f\n",
                gateway[0] / (tcp[0] + 2 * unixStream[0]),
                gateway[1] / (tcp[1] + 2 * unixStream[1]));
}

// One connection set up to dtcpqiro on `port` and its first 40-byte call, in microseconds: with
// `tls`, the handshake of the gateways' own TLS code (certificates checked both ways) comes
// between.
double connectAndCallOnce(uint16_t port, const TlsContext* tls) {
    const std::vector<uint8_t> body(40, 0x66);
    const MessageHeader request = requestHeader(kServiceSid, 0, kEcho, 40, 40);
    const auto begin = Clock::now();
    RawClient client(port);
    bool answered;
    if (tls == nullptr) {
        answered = echoOnce(client, body);
    } else {
        std::string error;
        auto stream = TlsStream::create(*tls, client.socket(), error);
        MessageHeader reply{};
        std::vector<uint8_t> echoed(40);
        answered = stream != nullptr && stream->expectServerName("localhost") &&
                   stream->handshake(5000) &&
                   stream->writeFrame(request, body.data(), 40, {5000, 5000}) == 64 &&
                   stream->readAll(&reply, kHeaderSize, {5000, 5000}) == kHeaderSize &&
                   stream->readAll(echoed.data(), 40, {5000, 5000}) == 40 && echoed == body;
        if (stream != nullptr)
            stream->close();
    }
    const auto end = Clock::now();
    if (!answered)
        throw std::runtime_error("a connection set-up failed");
    return std::chrono::duration<double, std::micro>(end - begin).count();
}

void reportConnectionSetUp(const GatewayChain& chain) {
    std::string error;
    const auto tls =
        TlsContext::create(TlsContext::Side::Client, trustedCertificates().client(), error);
    if (tls == nullptr)
        throw std::runtime_error(error);
    std::vector<double> plain, secure;
    for (int i = 0; i < kConnectionSetUps; ++i) {
        plain.push_back(connectAndCallOnce(chain.port(), nullptr));
        secure.push_back(connectAndCallOnce(chain.tlsPort(), tls.get()));
    }
    std::printf("New connection to dtcpqiro and its first 40-byte call, median (us)\n");
    std::printf("  plain                                        %10.1f\n", medianOf(plain));
    std::printf("  TLS 1.3, certificates checked both ways      %10.1f\n", medianOf(secure));
}

// The threads of process `pid`, as /proc lists them.
long threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stol(line.substr(8));
    return 0;
}

// The threads and open descriptors of process `pid`.
void printThreadsAndDescriptors(const char* when, pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    const long threads = threadsOf(pid);
    const auto descriptors = std::distance(std::filesystem::directory_iterator(process + "/fd"),
                                           std::filesystem::directory_iterator());
    std::printf("  dtcpqiro %-52s %6ld threads %6ld descriptors\n", when, threads,
                long(descriptors));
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
    // CPU microseconds of one local bus call, made by as many callers.
    double busCpu[std::size(kCallerCounts)];
};

// The median of `rates`, calls and CPU each on its own.
Rate medianRate(const std::vector<Rate>& rates) {
    std::vector<double> calls, cpu;
    for (const Rate& rate : rates) {
        calls.push_back(rate.callsPerSecond);
        cpu.push_back(rate.cpuMicrosPerCall);
    }
    return {medianOf(calls), medianOf(cpu)};
}

// The median of kThroughputRounds runs each, raw, gateway and local bus calls taking turns, so
// that a passing load on a shared machine weighs on all alike.
Throughput measureThroughput(const Target& raw, const Target& gateway) {
    Throughput result{};
    for (size_t i = 0; i < std::size(kCallerCounts); ++i) {
        std::vector<Rate> rawRates, gatewayRates;
        std::vector<double> busCpu;
        for (int round = 0; round < kThroughputRounds; ++round) {
            rawRates.push_back(callsPerSecond(raw, kCallerCounts[i]));
            gatewayRates.push_back(callsPerSecond(gateway, kCallerCounts[i]));
            busCpu.push_back(busCallCpuMicros(kCallerCounts[i]));
        }
        result.raw[i] = medianRate(rawRates);
        result.gateway[i] = medianRate(gatewayRates);
        result.busCpu[i] = medianOf(busCpu);
    }
    return result;
}

void printThroughput(const Throughput& measured, const Throughput* without) {
    for (size_t i = 0; i < std::size(kCallerCounts); ++i) {
        const Rate& raw = measured.raw[i];
        const Rate& gateway = measured.gateway[i];
        const double callsRatio = gateway.callsPerSecond / raw.callsPerSecond;
        const double rawAndBus = raw.cpuMicrosPerCall + measured.busCpu[i];
        const double cpuRatio = gateway.cpuMicrosPerCall / rawAndBus;
        const std::string callsVerdict =
            kCallerCounts[i] >= kCallsGoalFromCallers ? verdict(callsRatio, kCallsGoal) : "";
        std::printf("  %2d caller%s %9.0f %9.0f %6.2f %-12s %6.1f %6.1f %7.1f %8.1f %6.2f %-11s",
                    kCallerCounts[i], kCallerCounts[i] == 1 ? " " : "s", raw.callsPerSecond,
                    gateway.callsPerSecond, callsRatio, callsVerdict.c_str(), raw.cpuMicrosPerCall,
                    measured.busCpu[i], rawAndBus, gateway.cpuMicrosPerCall, cpuRatio,
                    verdict(cpuRatio, kCpuGoal).c_str());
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
        "call: raw echo, one local bus call\n(qiro bench, as many callers, each on its own bus "
        "instance), their sum, dtcpqiro, and dtcpqiro/sum\n",
        kThroughputRounds, static_cast<long long>(kThroughputRun.count()));
    const char* heading =
        "              calls/s: raw  dtcpqiro  ratio goal         CPU: raw    bus "
        "raw+bus dtcpqiro  ratio goal       ";
    std::printf("%s\n", heading);
    const Throughput none = measureThroughput(raw, gateway);
    printThroughput(none, nullptr);

    printThreadsAndDescriptors("before the idle connections", gateway.pid);
    auto rawIdle = holdIdle(raw.port, kHeldConnections);
    auto gatewayIdle = holdIdle(gateway.port, kHeldConnections);
    std::printf("With %d idle connections held open to each\n", kHeldConnections);
    // Each held connection has its thread once the gateway has accepted them all.
    const auto settled = Clock::now() + std::chrono::seconds(30);
    while (threadsOf(gateway.pid) <= kHeldConnections && Clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printThreadsAndDescriptors("with them, none of them having called yet", gateway.pid);
    std::printf("%s  raw, dtcpqiro change (goal -10%% or better)\n", heading);
    printThroughput(measureThroughput(raw, gateway), &none);

    int answered = 0;
    const std::vector<uint8_t> body(40, 0x55);
    for (auto& client : gatewayIdle)
        answered += echoOnce(*client, body);
    std::printf("Afterwards, one call on each idle connection to dtcpqiro: %d of %d answered\n",
                answered, kHeldConnections);
    printThreadsAndDescriptors("right after each has made one call", gateway.pid);
    // Connections that stay quiet give back what they held on the bus.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    printThreadsAndDescriptors("two seconds later, all of them quiet", gateway.pid);
}

}  // namespace
}  // namespace qiro::bench

int main(int argc, char** argv) {
    using namespace qiro::bench;
    const bool throughputOnly = argc == 2 && std::strcmp(argv[1], "--throughput") == 0;
    if (argc > 1 && !throughputOnly) {
        std::fprintf(stderr, "usage: bench_gateway [--throughput]\n");
        return 2;
    }
    try {
        qiro::platform::raiseDescriptorLimit();
        // One bus directory for the whole run, made before the measurements fork.
        testRuntimeDir();
        std::printf("bench_gateway: load average %s\n", loadAverage());
        const bool placedMeasured = throughputOnly || reportPlacedRoundTrips();
        const char* variable = std::getenv("QIRO_FAST_PATH");
        std::printf("\nThe rest where this process may run, with QIRO_FAST_PATH %s%s\n",
                    variable != nullptr ? "=" : "unset", variable != nullptr ? variable : "");
        // Forked before any thread of the benchmark starts.
        RawEchoServer rawEcho;
        GatewayChain chain(kUnpinned, !throughputOnly);
        if (!throughputOnly) {
            reportRoundTrips(chain);
            reportConnectionSetUp(chain);
        }
        reportThroughput({rawEcho.port(), rawEcho.pid()}, {chain.port(), chain.serverPid()});
        std::printf("bench_gateway: load average at the end %s\n", loadAverage());
        if (!placedMeasured)
            return 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_gateway: %s\n", failure.what());
        return 1;
    }
    return 0;
}
