// SPDX-License-Identifier: Apache-2.0
// bench_nats: a 40-byte call through qiro-nats (caller, importing bridge, NATS server, exporting
// bridge, service, and back) beside a raw NATS request and reply of the same size between two
// programs on the NATS C client, and beside the dqirotcp-dtcpqiro chain, all in one run against
// one nats-server on loopback. Each path is measured with 1, 8 and 64 callers for a second, in
// three rounds taking turns; the figures are the medians over the rounds. Beside the wall-clock
// figures it prints the processor time per call of all the processes on each path (this one,
// the NATS server and the path's own), which depends far less on what else the machine runs.
//
//   bench_nats               the benchmark
//   bench_nats --respond URL the raw responder (started by the benchmark itself)
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/goal.h"
#include "bench/support/median.h"
#include "bus/bus_instance.h"
#include "nats_servers.h"
#include "support/child_process.h"
#include "support/gateway_processes.h"
#include "support/test_service.h"

namespace {

using qiro::testing::ChildProcess;
using qiro::testing::programPath;
using Clock = std::chrono::steady_clock;

// This is the size of the request and of the reply, in bytes, on all three paths.
constexpr size_t kSize = 40;
constexpr int kRounds = 3;
constexpr const char* kRawSubject = "bench.raw";
// The index c into the result arrays picks one of these counts of callers.
const int kCallers[] = {1, 8, 64};

// The raw responder: answers every request on kRawSubject with its own data, at once.
int respond(const char* url) {
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url);
    // SendAsap sends each publish at once instead of buffering it until a flush, so replies are
    // not held back.
    natsOptions_SetSendAsap(options, true);
    if (natsConnection_Connect(&connection, options) != NATS_OK)
        return 1;
    // A lambda with no captures converts to the plain function pointer the client expects. It
    // publishes the request's data to the request's reply subject and then destroys the message.
    auto echo = [](natsConnection* connection, natsSubscription*, natsMsg* request, void*) {
        natsConnection_Publish(connection, natsMsg_GetReply(request), natsMsg_GetData(request),
                               natsMsg_GetDataLength(request));
        natsMsg_Destroy(request);
    };
    // Flush makes a round trip to the server, so the subscription is in place before "ready" is
    // printed.
    if (natsConnection_Subscribe(&subscription, connection, kRawSubject, echo, nullptr) !=
            NATS_OK ||
        natsConnection_Flush(connection) != NATS_OK)
        return 1;
    // The benchmark's startAndWait waits for exactly this output, "ready" followed by a newline.
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// These are one measurement of one path at one count of callers.
struct Figures {
    double callsPerSecond = 0;
    double medianUs = 0;
    double processorUsPerCall = 0;
    // The same, process by process, in the order of the path.
    std::vector<double> processorUsPerCallOf;
};

// The processor time (user and system) that process `pid` has used so far, in microseconds.
double processorUs(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')': state is the first,
    // utime and stime the 12th and 13th.
    const size_t end = stat.rfind(')');
    // A missing or unreadable stat file, for example from a process that has gone, counts as 0.
    if (end == std::string::npos)
        return 0;
    // The +2 skips past ") ". For example, "1234 (name) S 1 …" becomes "S 1 …", and S is field 1.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Fields 12 and 13 are summed in clock ticks and converted using _SC_CLK_TCK. For example, 250
    // ticks at 100 per second is 2,500,000 us.
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stod(field);
    return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// There is one reading per pid, in the same order, so the readings before and after pair up by
// index.
std::vector<double> processorUs(const std::vector<pid_t>& pids) {
    std::vector<double> used;
    for (const pid_t pid : pids)
        used.push_back(processorUs(pid));
    return used;
}

// Runs `call` from `callers` threads for a second; each thread prepares itself with `setUp`.
// The processor time counted is that of the processes `path`.
Figures measure(int callers, const std::function<std::function<bool()>()>& setUp,
                const std::vector<pid_t>& path) {
    // go releases every thread at once after each has run setUp, and stop ends the timed second.
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> calls{0}, failures{0};
    std::vector<double> latencies;
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            // setUp runs on the caller thread itself, so each thread has its own bus instance or
            // buffers.
            std::function<bool()> call = setUp();
            std::vector<double> mine;
            while (!go)
                std::this_thread::yield();
            while (!stop) {
                const auto start = Clock::now();
                if (!call())
                    ++failures;
                ++calls;
                // Only thread 0 records latencies, so the p50 is one caller's and needs no lock.
                // Its vector is handed over after its loop, and it is read only after join.
                if (t == 0)
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            if (t == 0)
                latencies = std::move(mine);
        });
    // The sleep gives the threads time to run setUp before the first processor snapshot and the
    // start signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<double> processorBefore = processorUs(path);
    go = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread& thread : threads)
        thread.join();
    // The snapshot is taken after join, so the processor window includes each thread's last call.
    const std::vector<double> processorAfter = processorUs(path);
    if (failures != 0)
        std::fprintf(stderr, "bench_nats: %llu calls failed\n",
                     static_cast<unsigned long long>(failures.load()));
    // The rate is calls divided by measured seconds. For example, 40,000 calls in 1.0 s gives
    // 40,000 calls per second.
    Figures figures{double(calls) / seconds,
                    latencies.empty() ? 0 : qiro::bench::medianOf(latencies)};
    for (size_t i = 0; i < path.size(); ++i) {
        // Each process's share is its processor time divided by the calls. For example, 80,000 us
        // over 40,000 calls is 2.0 us. The shares are summed over the path.
        const double perCall =
            calls != 0 ? (processorAfter[i] - processorBefore[i]) / double(calls) : 0;
        figures.processorUsPerCallOf.push_back(perCall);
        figures.processorUsPerCall += perCall;
    }
    return figures;
}

// A caller of `sid` on this process's bus.
std::function<std::function<bool()>()> busCaller(uint32_t sid) {
    // The outer lambda runs once per thread, as setUp. The buffers sit in shared_ptrs so that
    // every copy of the returned call shares them.
    return [sid] {
        auto instance = std::shared_ptr<qiro::BusInstance>(qiro::createInstance());
        auto request = std::make_shared<std::vector<uint8_t>>(kSize, 'r');
        auto reply = std::make_shared<std::vector<uint8_t>>(kSize);
        return std::function<bool()>([=] {
            qiro::BufferPiece in{request->data(), uint32_t(kSize)};
            qiro::BufferPiece out{reply->data(), uint32_t(kSize)};
            uint32_t type = 0;
            // The call succeeds only on CallStatus::Ok, and any other status counts as a failure
            // in measure.
            return instance->call(sid, &type, 1, &in, 1, &out, 1, 10000) == qiro::CallStatus::Ok;
        });
    };
}

std::function<std::function<bool()>()> rawCaller(natsConnection* connection) {
    return [connection] {
        return std::function<bool()>([connection] {
            // This static string is shared, read-only, by every caller thread.
            static const std::string data(kSize, 'r');
            natsMsg* reply = nullptr;
            const bool ok = natsConnection_Request(&reply, connection, kRawSubject, data.data(),
                                                   int(data.size()), 10000) == NATS_OK;
            natsMsg_Destroy(reply);
            return ok;
        });
    };
}

std::unique_ptr<ChildProcess> startAndWait(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const ChildProcess::Environment& environment,
                                           const std::function<bool(ChildProcess&)>& ready) {
    // This polls until ready says yes or the child exits. A child that has exited is reported as a
    // failure, together with its stderr.
    auto child = std::make_unique<ChildProcess>(program, arguments, environment);
    if (!qiro::testing::eventually([&] { return ready(*child) || !child->running(); }, 20000) ||
        !child->running())
        throw std::runtime_error(program + " did not start: " + child->errors());
    return child;
}

bool saysOnStderr(ChildProcess& child, const char* text) {
    return child.errors().find(text) != std::string::npos;
}

int benchmark() {
    const std::string& ourBus = qiro::testing::testRuntimeDir();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer.
    std::string pattern = "/tmp/qiro-bench-nats-XXXXXX";
    const std::string farBus = mkdtemp(pattern.data());
    chmod(farBus.c_str(), 0700);
    // Processes given far share the temporary runtime directory. Those given {} use this process's
    // directory, so 900 is served on a separate bus.
    const ChildProcess::Environment far = {{"QIRO_RUNTIME_DIR", farBus}};

    qiro::testing::NatsServer server;
    if (server.clientUrl().empty())
        throw std::runtime_error("nats-server did not start: " + server.log());
    const std::string& url = server.clientUrl();
    // This runs the same binary again with --respond, which main sends to respond.
    auto responder = startAndWait("/proc/self/exe", {"--respond", url}, {},
                                  [](ChildProcess& c) { return c.output() == "ready\n"; });
    auto service = startAndWait(programPath("qiro"), {"serve", "900", "--echo"}, far,
                                [](ChildProcess& c) { return !c.output().empty(); });
    // The exporter runs on the far bus beside the service, and it is ready once its stderr
    // contains "exporting".
    auto exporter = startAndWait(programPath("qiro-nats"),
                                 {"--server", url, "--export", "900", "--workers", "64"}, far,
                                 [](ChildProcess& c) { return saysOnStderr(c, "exporting"); });
    // The importer runs on this process's bus, so 900 can be called here, and it waits for the
    // same stderr text as the exporter.
    auto importer = startAndWait(
        programPath("qiro-nats"),
        {"--server", url, "--import", "900", "--max-forwarded", "64", "--import-threads", "64"}, {},
        [](ChildProcess& c) { return saysOnStderr(c, "exporting"); });

    // Any valid gateway port for dtcpqiro's environment; it listens on one the system picks and
    // reports it here.
    uint16_t port = 3001;
    auto chainService = startAndWait(programPath("qiro"), {"serve", "901", "--echo"}, {},
                                     [](ChildProcess& c) { return !c.output().empty(); });
    auto dtcpqiro = qiro::testing::startServer(port, {"--max-per-peer", "2000"});
    if (dtcpqiro == nullptr)
        throw std::runtime_error("dtcpqiro did not start");
    // The readiness check below calls 902 on this process's bus, which is the sid passed first
    // here.
    auto dqirotcp = std::make_unique<ChildProcess>(
        programPath("dqirotcp"), std::vector<std::string>{"902", "0", "127.0.0.1", "901"},
        qiro::testing::gatewayEnvironment(port));
    // A call is tried along each path until one succeeds, so measuring starts only once the whole
    // chain answers.
    if (!qiro::testing::eventually([] { return busCaller(902)()(); }, 20000))
        throw std::runtime_error("the gateway chain does not answer: " + dqirotcp->errors());
    if (!qiro::testing::eventually([] { return busCaller(900)()(); }, 20000))
        throw std::runtime_error("the bridge does not answer: " + importer->errors());

    natsConnection* raw = nullptr;
    if (natsConnection_ConnectTo(&raw, url.c_str()) != NATS_OK)
        throw std::runtime_error("cannot connect to " + url);

    const char* names[] = {"raw NATS request/reply", "through qiro-nats",
                           "dqirotcp-dtcpqiro chain"};
    // The same index picks a path's name, its caller and its processes.
    const std::function<std::function<bool()>()> callers[] = {rawCaller(raw), busCaller(900),
                                                              busCaller(902)};
    const pid_t self = getpid();
    // These are the processes whose processor time counts for each path. For path 1 the order
    // matches bridgeProcesses below.
    const std::vector<pid_t> processes[] = {
        {self, server.pid(), responder->pid()},
        {self, server.pid(), importer->pid(), exporter->pid(), service->pid()},
        {self, dqirotcp->pid(), dtcpqiro->pid(), chainService->pid()}};
    // The arrays are indexed [path][count of callers], and each vector gets one value per round.
    std::vector<double> rate[3][3], median[3][3], processor[3][3];
    // The bridge's processor time per call, process by process, at each number of callers.
    std::vector<double> bridgeProcessor[3][5];
    // Rounds are the outermost loop, so the paths take turns inside every round. A slow spell of
    // the machine then hits all paths alike, and the median over three rounds damps it.
    for (int round = 0; round < kRounds; ++round)
        for (int c = 0; c < 3; ++c)
            for (int path = 0; path < 3; ++path) {
                const Figures figures = measure(kCallers[c], callers[path], processes[path]);
                rate[path][c].push_back(figures.callsPerSecond);
                median[path][c].push_back(figures.medianUs);
                processor[path][c].push_back(figures.processorUsPerCall);
                // Only path 1, through qiro-nats, fills bridgeProcessor, which is indexed [count
                // of callers][process].
                for (size_t i = 0; path == 1 && i < figures.processorUsPerCallOf.size(); ++i)
                    bridgeProcessor[c][i].push_back(figures.processorUsPerCallOf[i]);
            }
    natsConnection_Destroy(raw);

    std::printf("40-byte calls, medians of %d rounds of 1 s (calls/s; p50 in us of one caller)\n",
                kRounds);
    std::printf("%-26s %12s %10s %12s %10s %12s %10s\n", "path", "1 caller", "p50", "8 callers",
                "p50", "64 callers", "p50");
    for (int path = 0; path < 3; ++path) {
        std::printf("%-26s", names[path]);
        for (int c = 0; c < 3; ++c)
            std::printf(" %12.0f %10.1f", qiro::bench::medianOf(rate[path][c]),
                        qiro::bench::medianOf(median[path][c]));
        std::printf("\n");
    }
    std::printf("processor time per call, us, of the processes on the path (this one included)\n");
    for (int path = 0; path < 3; ++path) {
        std::printf("%-26s", names[path]);
        for (int c = 0; c < 3; ++c)
            std::printf(" %12.1f %10s", qiro::bench::medianOf(processor[path][c]), "");
        std::printf("\n");
    }
    const char* bridgeProcesses[] = {"callers", "nats-server", "importing qiro-nats",
                                     "exporting qiro-nats", "service"};
    std::printf("of which through qiro-nats, process by process\n");
    for (int i = 0; i < 5; ++i) {
        std::printf("  %-24s", bridgeProcesses[i]);
        for (int c = 0; c < 3; ++c)
            std::printf(" %12.1f %10s", qiro::bench::medianOf(bridgeProcessor[c][i]), "");
        std::printf("\n");
    }
    // This compares the p50 at 1 caller. For example, 130 us against 100 us gives 1.30, which is
    // checked against at most 1.3.
    const double latencyRatio =
        qiro::bench::medianOf(median[1][0]) / qiro::bench::medianOf(median[0][0]);
    std::printf("qiro-nats / raw NATS, p50 at 1 caller: %.2f (goal %s)\n", latencyRatio,
                qiro::bench::verdict(latencyRatio, {qiro::bench::Goal::AtMost, 1.3}).c_str());
    // c starts at 1, so only 8 and 64 callers are compared for throughput, each against at least
    // 0.75.
    for (int c = 1; c < 3; ++c) {
        const double ratio = qiro::bench::medianOf(rate[1][c]) / qiro::bench::medianOf(rate[0][c]);
        std::printf("qiro-nats / raw NATS, calls/s at %d callers: %.2f (goal %s)\n", kCallers[c],
                    ratio, qiro::bench::verdict(ratio, {qiro::bench::Goal::AtLeast, 0.75}).c_str());
    }
    std::error_code ignored;
    // Errors go into ignored instead of being thrown, so removing the temporary directory never
    // fails the run.
    std::filesystem::remove_all(farBus, ignored);
    return 0;
}

}  // namespace

// Exactly "--respond URL" selects the responder role, and any other arguments run the benchmark.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--respond") == 0)
        return respond(argv[2]);
    try {
        return benchmark();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_nats: %s\n", failure.what());
        return 1;
    }
}
