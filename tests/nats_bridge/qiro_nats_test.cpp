// SPDX-License-Identifier: Apache-2.0
// qiro-nats against real NATS servers. The test process's own bus is the calling machine, where
// an importing bridge runs; the services live on other "machines": processes of
// nats_test_services, each on a bus directory of its own, beside an exporting bridge.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_instance.h"
#include "nats_servers.h"
#include "support/certificates.h"
#include "support/child_process.h"
#include "support/test_service.h"

namespace qiro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A bus directory of its own: another machine's bus.
class BusDirectory {
  public:
    BusDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qiro-nats-bus-XXXXXX").string();
        path = mkdtemp(pattern.data());
        // Owner-only access. A bus directory opened to all makes the bridge refuse it, as the last
        // bus test checks.
        chmod(path.c_str(), 0700);
    }
    ~BusDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// A machine: its bus, its services and its exporting bridge.
struct Machine {
    // Declared first so it is destroyed last: members go in reverse order, so the bridge and then
    // the services end before their bus directory is removed.
    BusDirectory bus;
    std::unique_ptr<ChildProcess> services;
    std::unique_ptr<ChildProcess> bridge;
};

// Starts qiro-nats on the bus `busDirectory` and waits until it reports that it bridges; fails
// the test with its stderr when it does not.
std::unique_ptr<ChildProcess> startBridge(const std::string& busDirectory,
                                          const std::vector<std::string>& arguments) {
    // QIRO_RUNTIME_DIR picks the bus the bridge joins, so one helper serves both the test's own
    // bus and a machine's bus.
    auto bridge = std::make_unique<ChildProcess>(
        programPath("qiro-nats"), arguments,
        ChildProcess::Environment{{"QIRO_RUNTIME_DIR", busDirectory}});
    const bool started = eventually(
        [&] {
            // The wait ends once stderr holds "exporting " or once the process has exited, so a
            // bridge that dies at start does not cost the full 20 s.
            return bridge->errors().find("exporting ") != std::string::npos || !bridge->running();
        },
        20000);
    // A true `started` alone is not enough, because an exit also ends the wait. EXPECT rather than
    // ASSERT lets the test go on and report its own failures.
    EXPECT_TRUE(started && bridge->running()) << "qiro-nats did not start:\n" << bridge->errors();
    return bridge;
}

void startMachine(Machine& machine, const std::string& name, const std::vector<std::string>& sids,
                  const std::vector<std::string>& bridgeArguments) {
    // Builds the argument list for nats_test_services: the name first, then the sids, as in {"B",
    // "500", "501:9", "502"}.
    std::vector<std::string> arguments = {name};
    arguments.insert(arguments.end(), sids.begin(), sids.end());
    machine.services = std::make_unique<ChildProcess>(
        programPath("nats_test_services"), arguments,
        ChildProcess::Environment{{"QIRO_RUNTIME_DIR", machine.bus.path}});
    // nats_test_services prints "ready" only after every sid is registered, and it is the first
    // thing it writes. The bridge therefore starts against a bus where all the services are
    // already offered. A failed ASSERT here returns only from this helper.
    ASSERT_TRUE(
        eventually([&] { return machine.services->output().starts_with("ready\n"); }, 20000))
        << machine.services->errors();
    machine.bridge = startBridge(machine.bus.path, bridgeArguments);
}

// How many slow calls the services of a machine have taken so far.
size_t slowCallsSeen(ChildProcess& services) {
    const std::string said = services.output();
    size_t taken = 0;
    // Searching again from at + 1 counts each "slow " once. For example, "ready\nslow 580\nslow
    // 581\n" gives 2. The count covers all output so far, so it only grows.
    for (size_t at = said.find("slow "); at != std::string::npos; at = said.find("slow ", at + 1))
        ++taken;
    return taken;
}

// Waits until the services of a machine have taken `count` slow calls in all.
bool slowCallsTaken(ChildProcess& services, size_t count) {
    // Uses >= because the count only rises. A later check with slowCallsSeen can still tell
    // whether more calls came.
    return eventually([&] { return slowCallsSeen(services) >= count; }, 20000);
}

std::string word(uint32_t value) {
    // Returns the four bytes of `value` in host byte order. This is the payload form the tests
    // give kStatus, kPattern and kSlowEcho, and slow echo returns it unchanged.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

struct Reply {
    // A status of 0 is a served call; data is filled only then.
    uint32_t status = 0;
    uint32_t type = 0;
    std::string data;
    int64_t elapsedMs = 0;
};

// One call on the test process's bus, from an instance of the calling thread.
Reply callBus(uint32_t sid, uint32_t code, std::string data = "", uint32_t type = 0,
              uint32_t room = 65536, uint32_t timeoutMs = 20000) {
    // Each calling thread creates its own instance on its first call and reuses it. The test
    // threads that call at once therefore never share an instance.
    thread_local std::unique_ptr<BusInstance> instance(createInstance());
    Reply reply;
    // The type is passed in and may be written back by the call. That is how the sid 501 case sees
    // type 9.
    reply.type = type;
    // `room` zero bytes is the most the reply may take. For example, room 50 against the 100-byte
    // pattern ends with the status the first test expects for an over-long reply.
    std::string replyBuffer(room, '\0');
    BufferPiece request{reinterpret_cast<uint8_t*>(data.data()), uint32_t(data.size())};
    // The call writes the reply's length into answer.length, which bounds the substring below.
    BufferPiece answer{reinterpret_cast<uint8_t*>(replyBuffer.data()), room};
    // Only the call itself is timed, so elapsedMs excludes building the buffers.
    const auto start = Clock::now();
    reply.status =
        uint32_t(instance->call(sid, &reply.type, code, &request, 1, &answer, 1, timeoutMs));
    reply.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // On any other status the data stays empty, which is why every failing case expects "".
    if (reply.status == 0)
        reply.data = replyBuffer.substr(0, answer.length);
    return reply;
}

// A plain NATS client of the test: a caller or a service that knows only the subjects and
// headers, not our library.
class PlainClient {
  public:
    explicit PlainClient(const std::string& url) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
    }
    ~PlainClient() {
        // Subscriptions are destroyed before the connection. handlers_ is destroyed after this
        // body runs, so no callback can reach a freed handler.
        for (natsSubscription* subscription : subscriptions_)
            natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection_);
    }
    natsConnection* connection() { return connection_; }

    // Serves `subject`, answering every request with what `answer` makes of it.
    template <typename Answer>
    void serve(const std::string& subject, Answer answer) {
        // The handler goes on the heap because the subscription keeps only its raw pointer.
        // handlers_ owns it with a deleter that knows its type, since the vector holds handlers of
        // different lambda types as void.
        auto* handler = new Answer(std::move(answer));
        handlers_.emplace_back(handler, [](void* p) { delete static_cast<Answer*>(p); });
        natsSubscription* subscription = nullptr;
        ASSERT_EQ(
            natsConnection_Subscribe(
                &subscription, connection_, subject.c_str(),
                [](natsConnection* connection, natsSubscription*, natsMsg* request, void* closure) {
                    // An answer of nullptr means no reply is sent, and the caller waits until its
                    // own timeout.
                    natsMsg* reply = (*static_cast<Answer*>(closure))(request);
                    if (reply != nullptr) {
                        natsConnection_PublishMsg(connection, reply);
                        natsMsg_Destroy(reply);
                    }
                    // The callback owns the request message and must destroy it whether or not it
                    // answered.
                    natsMsg_Destroy(request);
                },
                handler),
            NATS_OK);
        subscriptions_.push_back(subscription);
        // The flush returns once the server has handled the subscribe. A call made right after
        // serve() then finds the subscriber.
        ASSERT_EQ(natsConnection_Flush(connection_), NATS_OK);
    }

  private:
    natsConnection* connection_ = nullptr;
    std::vector<natsSubscription*> subscriptions_;
    // Owns handlers of any type behind void, each with the deleter serve() gave it.
    std::vector<std::unique_ptr<void, void (*)(void*)>> handlers_;
};

natsMsg* replyTo(natsMsg* request, const std::string& data,
                 const std::vector<std::pair<const char*, std::string>>& headers) {
    natsMsg* reply = nullptr;
    // Addresses the reply to the request's reply subject, which is how the requester receives it.
    natsMsg_Create(&reply, natsMsg_GetReply(request), nullptr, data.data(), int(data.size()));
    for (const auto& [name, value] : headers)
        natsMsgHeader_Set(reply, name, value.c_str());
    return reply;
}

std::string header(natsMsg* message, const char* name) {
    const char* value = nullptr;
    // Returns empty when the header is absent; `value` is read only after NATS_OK.
    return natsMsgHeader_Get(message, name, &value) == NATS_OK ? value : "";
}

class QiroNatsTest : public ::testing::Test {
  protected:
    // Every test calls testRuntimeDir() before anything else; the importers in these tests run on
    // the bus it names.
    void SetUp() override { testRuntimeDir(); }
};

TEST_F(QiroNatsTest, CarriesCallsAndPassesEveryStatusThrough) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"500", "501:9", "502"},
                 {"--server", server.clientUrl(), "--export", "500-503"});
    auto importer = startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import",
                                                   "500-503", "--timeout", "1s"});

    // Each row gives the sid, code, data, the caller's room, the expected status and the expected
    // reply data.
    const struct {
        const char* what;
        uint32_t sid, code;
        std::string data;
        uint32_t room;
        uint32_t status;
        std::string reply;
    } cases[] = {
        {"echo", 500, kEcho, "hello", 65536, 0, "hello"},
        {"description", 500, 0, "", 65536, 0, std::string("B", 2)},
        {"a service's own status", 500, kStatus, word(42), 65536, 42, ""},
        {"unknown code", 500, 77, "x", 65536, 2, ""},
        {"reply beyond the caller's room", 500, kPattern, word(100), 50, 4, ""},
        {"exported, served by nobody there", 503, kEcho, "x", 65536, 1, ""},
    };
    for (const auto& c : cases) {
        // Each case presents type 0, so it tests the status path alone.
        const Reply reply = callBus(c.sid, c.code, c.data, 0, c.room);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.data, c.reply) << c.what;
    }

    // A slow service: the importer's own time limit ends the call with Timeout.
    const Reply slow = callBus(502, kSlowEcho, word(4000));
    // The 4000 ms slow echo outlasts the importer's --timeout 1s. Status 6 within 3000 ms shows
    // that the importer's limit, not the service, ended the call.
    EXPECT_EQ(slow.status, 6u);
    EXPECT_LT(slow.elapsedMs, 3000);

    // The service of sid 501 has type 9: the first call learns it, the caller then sees it and
    // is served when it presents it.
    EXPECT_EQ(callBus(501, kEcho, "t", 0).status, 7u);
    // Presenting 0 again still fails, but now reply.type carries back the type 9 that the first
    // call learned.
    const Reply wrongType = callBus(501, kEcho, "t", 0);
    EXPECT_EQ(wrongType.status, 7u);
    EXPECT_EQ(wrongType.type, 9u);
    // Presenting 9 gets the echo.
    EXPECT_EQ(callBus(501, kEcho, "t", 9).data, "t");
}

TEST_F(QiroNatsTest, ASlowImportedCallHoldsUpNoOtherAndAStopLetsItFinish) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"580", "581"}, {"--server", server.clientUrl(), "--export", "580-581"});
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "580-581"});

    Reply slow;
    // Runs on its own thread so that the main thread can call while the slow call is held at the
    // service.
    std::thread slowCaller([&] { slow = callBus(580, kSlowEcho, word(2500)); });
    // The slow call has crossed the bridge and is under way at the service.
    EXPECT_TRUE(slowCallsTaken(*b.services, 1));
    // Answered within 1500 ms while the 2500 ms call is still under way, so the slow call did not
    // block the bridge.
    const Reply fast = callBus(581, kEcho, "not held up");
    EXPECT_EQ(fast.data, "not held up");
    EXPECT_LT(fast.elapsedMs, 1500);
    // Stopped with the slow call still under way, the importer lets it finish first.
    ASSERT_EQ(kill(importer->pid(), SIGTERM), 0);
    // Joins only after SIGTERM, so the slow call is still in flight when the importer is told to
    // stop.
    slowCaller.join();
    EXPECT_EQ(slow.status, 0u);
    EXPECT_EQ(slow.data, word(2500));
    // An exit status of 0 after SIGTERM means the importer stopped in order, after answering.
    EXPECT_EQ(importer->waitForExit(20000), 0) << importer->errors();
}

// Each caller is served on a bus thread of its own: a short call is answered when its reply
// comes, not held back until a longer call of another caller, taken after it, has ended.
TEST_F(QiroNatsTest, AShortCallIsNotHeldBackByALongerOneThatCameAfterIt) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"582", "583"}, {"--server", server.clientUrl(), "--export", "582-583"});
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "582-583"});

    Reply shorter, longer;
    std::thread shortCaller([&] { shorter = callBus(582, kSlowEcho, word(500)); });
    // Waiting until the 500 ms call is at the service fixes the order: the shorter call is taken
    // first.
    ASSERT_TRUE(slowCallsTaken(*b.services, 1));
    std::thread longCaller([&] { longer = callBus(583, kSlowEcho, word(6000)); });
    // Both calls are at the service before either caller is joined.
    ASSERT_TRUE(slowCallsTaken(*b.services, 2));
    shortCaller.join();
    longCaller.join();
    EXPECT_EQ(shorter.status, 0u);
    EXPECT_EQ(shorter.data, word(500));
    // 4000 ms is well before the longer call's 6000 ms could end, so the shorter reply was not
    // held behind it.
    EXPECT_LT(shorter.elapsedMs, 4000);
    EXPECT_EQ(longer.status, 0u);
    EXPECT_EQ(longer.data, word(6000));
}

// Spread over threads, the imported calls under way at once still number at most
// --max-forwarded; a call beyond waits until one of them has ended.
TEST_F(QiroNatsTest, ImportedCallsUnderWayNeverExceedTheBound) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"584", "585", "586"},
                 {"--server", server.clientUrl(), "--export", "584-586"});
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "584-586",
                                       "--max-forwarded", "2", "--import-threads", "4"});
    // With --max-forwarded 2, the importer reports 2 bus threads though 4 were asked for.
    EXPECT_NE(importer->errors().find("on 2 bus threads, up to 2 calls"), std::string::npos)
        << importer->errors();

    std::vector<Reply> replies(3);
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { replies[i] = callBus(584 + i, kSlowEcho, word(3000)); });
    // Two of the three 3000 ms calls have reached the services.
    ASSERT_TRUE(slowCallsTaken(*b.services, 2));
    // Well within the first two calls' time, the third is still held back by the bridge.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // After 1000 ms the first two calls still have about 2000 ms to run, so a third "slow" line
    // here would mean more than two calls were under way.
    EXPECT_EQ(slowCallsSeen(*b.services), 2u);
    for (std::thread& caller : callers)
        caller.join();
    // After every caller has returned, the held-back call has run once a slot freed.
    EXPECT_EQ(slowCallsSeen(*b.services), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].status, 0u) << i;
        EXPECT_EQ(replies[i].data, word(3000)) << i;
    }
}

// Stopped with calls under way on several import threads, the importer ends each thread only
// once its calls are answered.
TEST_F(QiroNatsTest, AStopLetsTheCallsOfEveryImportThreadFinish) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"587", "588", "589"},
                 {"--server", server.clientUrl(), "--export", "587-589"});
    auto importer = startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import",
                                                   "587-589", "--import-threads", "3"});

    std::vector<Reply> replies(3);
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { replies[i] = callBus(587 + i, kSlowEcho, word(1500)); });
    // All three calls are at the services before SIGTERM, so each import thread has a call in
    // flight.
    ASSERT_TRUE(slowCallsTaken(*b.services, 3));
    ASSERT_EQ(kill(importer->pid(), SIGTERM), 0);
    for (std::thread& caller : callers)
        caller.join();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].status, 0u) << i;
        EXPECT_EQ(replies[i].data, word(1500)) << i;
    }
    // A clean exit follows every call being answered.
    EXPECT_EQ(importer->waitForExit(20000), 0) << importer->errors();
}

TEST_F(QiroNatsTest, NoExporterGivesNoServiceAtOnce) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "510"});
    // No bridge exports sid 510.
    const Reply reply = callBus(510, kEcho, "anyone?");
    EXPECT_EQ(reply.status, 1u);
    // Status 1 comes in under a second, far below the 20 s callBus allows, so the importer did not
    // wait out a timeout.
    EXPECT_LT(reply.elapsedMs, 1000);
}

TEST_F(QiroNatsTest, CallsBeyondTheLargestPayloadAreRefusedWholeNeverCut) {
    // Used only as a private temporary directory for the server's config file.
    BusDirectory config;
    const std::string file = config.path + "/server.conf";
    std::ofstream(file) << "max_payload: 65536\n";
    NatsServer server({"-c", file});
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"520"}, {"--server", server.clientUrl(), "--export", "520"});
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "520"});

    const std::string fits(60000, 'f');
    // 60000 bytes stay below the 65536-byte limit with room to spare, and cross whole.
    EXPECT_EQ(callBus(520, kEcho, fits, 0, 65536).data, fits);
    // The data alone equals the limit, so the request cannot go over NATS and is refused with
    // status 3 rather than sent cut.
    EXPECT_EQ(callBus(520, kEcho, std::string(65536, 'r'), 0, 65536).status, 3u);
    // The room of 200000 would take the reply, but a 100000-byte reply exceeds the server's limit,
    // so the caller gets status 4 and no part of it.
    EXPECT_EQ(callBus(520, kPattern, word(100000), 0, 200000).status, 4u);
    // Each side logs the refusal it made: the importer for the request, the exporter for the
    // reply.
    EXPECT_NE(importer->errors().find("larger than the NATS servers take"), std::string::npos)
        << importer->errors();
    EXPECT_NE(b.bridge->errors().find("does not fit the largest NATS payload"), std::string::npos)
        << b.bridge->errors();
}

TEST_F(QiroNatsTest, PlainNatsClientsCallAndServeByTheSubjectsAndHeadersAlone) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b;
    startMachine(b, "B", {"530"}, {"--server", server.clientUrl(), "--export", "530"});
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "531-532"});
    PlainClient plain(server.clientUrl());

    // A plain caller of a bus service.
    natsMsg* request = nullptr;
    // The subject is "qiro." plus the sid, and the code and call token go in headers; this is all
    // a plain client needs.
    natsMsg_Create(&request, "qiro.530", nullptr, "plain", 5);
    natsMsgHeader_Set(request, "Qiro-Code", "1");
    // The token is arbitrary text that the exporter returns unchanged, letting a caller match the
    // reply to its request.
    natsMsgHeader_Set(request, "Qiro-Call", "my-token");
    natsMsg* reply = nullptr;
    ASSERT_EQ(natsConnection_RequestMsg(&reply, plain.connection(), request, 10000), NATS_OK);
    // Carries the echo code, which the headers give as "1" here.
    EXPECT_EQ(header(reply, "Qiro-Status"), "0");
    EXPECT_EQ(header(reply, "Qiro-Call"), "my-token");
    EXPECT_EQ(std::string(natsMsg_GetData(reply), size_t(natsMsg_GetDataLength(reply))), "plain");
    natsMsg_Destroy(reply);
    // Without a code the request is refused, not guessed.
    natsMsgHeader_Delete(request, "Qiro-Code");
    ASSERT_EQ(natsConnection_RequestMsg(&reply, plain.connection(), request, 10000), NATS_OK);
    EXPECT_EQ(header(reply, "Qiro-Status"), "3");
    natsMsg_Destroy(reply);
    natsMsg_Destroy(request);

    // A plain service for bus callers: it answers with the code it got and a status of its own.
    plain.serve("qiro.531", [](natsMsg* request) {
        // Echoes the call token, as a reply must carry it to be taken as the answer to that call.
        return replyTo(request, "code " + header(request, "Qiro-Code"),
                       {{"Qiro-Status", "0"}, {"Qiro-Call", header(request, "Qiro-Call")}});
    });
    plain.serve("qiro.532", [](natsMsg* request) {
        return replyTo(request, "",
                       {{"Qiro-Status", "42"}, {"Qiro-Call", header(request, "Qiro-Call")}});
    });
    // The code 17 reaches the plain service as the header text "17".
    EXPECT_EQ(callBus(531, 17, "x").data, "code 17");
    // A plain service's own status, 42, reaches the bus caller unchanged.
    EXPECT_EQ(callBus(532, 1, "x").status, 42u);
}

TEST_F(QiroNatsTest, ARepliesThatDoNotAnswerTheCallGiveBusErrorNeverAWrongOk) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    auto importer =
        startBridge(testRuntimeDir(), {"--server", server.clientUrl(), "--import", "540"});
    PlainClient hostile(server.clientUrl());
    // The request's data says how to answer wrongly.
    hostile.serve("qiro.540", [](natsMsg* request) -> natsMsg* {
        // The request's data names the kind of wrong reply to send back.
        const std::string how(natsMsg_GetData(request), size_t(natsMsg_GetDataLength(request)));
        const std::string token = header(request, "Qiro-Call");
        if (how == "no headers")
            return replyTo(request, "data", {});
        if (how == "bad status")
            return replyTo(request, "data", {{"Qiro-Status", "zero"}, {"Qiro-Call", token}});
        if (how == "signed status")
            return replyTo(request, "data", {{"Qiro-Status", "+0"}, {"Qiro-Call", token}});
        if (how == "another call")
            return replyTo(request, "data", {{"Qiro-Status", "0"}, {"Qiro-Call", token + "x"}});
        if (how == "no token")
            return replyTo(request, "data", {{"Qiro-Status", "0"}});
        if (how == "data beside a failure")
            return replyTo(request, "data", {{"Qiro-Status", "3"}, {"Qiro-Call", token}});
        if (how == "wrong type without a type")
            return replyTo(request, "", {{"Qiro-Status", "7"}, {"Qiro-Call", token}});
        if (how == "longer than the room")
            return replyTo(request, std::string(100, 'l'),
                           {{"Qiro-Status", "0"}, {"Qiro-Call", token}});
        // Any other data gets no reply at all.
        return nullptr;
    });
    for (const char* how :
         {"no headers", "bad status", "signed status", "another call", "no token",
          "data beside a failure", "wrong type without a type", "longer than the room"}) {
        // The room is 64 bytes: "data" fits it, but the 100-byte reply of the last case does not.
        const Reply reply = callBus(540, kEcho, how, 0, 64);
        // Each wrong reply gives status 5 with empty data. Even the over-long reply counts as 5
        // here, where a real service's overflow gave 4 in the first test.
        EXPECT_EQ(reply.status, 5u) << how;
        EXPECT_EQ(reply.data, "") << how;
    }
}

TEST_F(QiroNatsTest, TwoExportersShareASidAndOneKilledLeavesTheOtherServing) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    Machine b1, b2;
    startMachine(b1, "B1", {"550"}, {"--server", server.clientUrl(), "--export", "550"});
    startMachine(b2, "B2", {"550"}, {"--server", server.clientUrl(), "--export", "550"});
    auto importer = startBridge(
        testRuntimeDir(), {"--server", server.clientUrl(), "--import", "550", "--timeout", "2s"});

    std::set<std::string> servedBy;
    // Calls up to 200 times, stopping once both machines have answered code 0. Each description is
    // a name plus its NUL, hence three bytes.
    for (int i = 0; i < 200 && servedBy.size() < 2; ++i)
        servedBy.insert(callBus(550, 0).data);
    EXPECT_EQ(servedBy, (std::set<std::string>{std::string("B1", 3), std::string("B2", 3)}));

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, failedAfterKill{0}, okAfterKill{0};
    // Far in the future until the kill.
    std::atomic<int64_t> killedAt{INT64_MAX / 2};
    // Milliseconds since the steady clock's epoch, comparable across the caller threads.
    auto now = [] { return Clock::now().time_since_epoch() / std::chrono::milliseconds(1); };
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string data = "call " + std::to_string(t) + "/" + std::to_string(i);
                const int64_t started = now();
                // The 5000 ms timeout is longer than the importer's 2 s, so a failure here comes
                // from the bridge, not the caller.
                const Reply reply = callBus(550, kEcho, data, 0, 64, 5000);
                // Any served call whose data is not its own echo counts as wrong.
                if (reply.status == 0 && reply.data != data)
                    ++wrong;
                // Calls begun a moment after the kill must all be answered by the survivor.
                if (started > killedAt + 500)
                    ++(reply.status == 0 ? okAfterKill : failedAfterKill);
            }
        });
    // Calls run for 500 ms against both exporters before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    killedAt = now();
    // Kills only B1's bridge; B1's services keep running but can no longer be reached.
    b1.bridge->stop(SIGKILL);
    // Calls that start more than 500 ms after the kill have about 2000 ms left to run here, and
    // each of them must be served by B2.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failedAfterKill, 0);
    // At least one call must fall in that window, or the zero failures would prove nothing.
    EXPECT_GT(okAfterKill, 0);
}

TEST_F(QiroNatsTest, AnExporterWhoseServerDiesReconnectsToTheClusterAndServesAgain) {
    NatsCluster cluster;
    ASSERT_TRUE(cluster.up()) << cluster.server(0).log();
    Machine b;
    startMachine(b, "B", {"560"}, {"--server", cluster.server(0).clientUrl(), "--export", "560"});
    // The importer is on server 2 and the exporter on server 0, so calls cross the cluster's
    // routes.
    auto importer = startBridge(testRuntimeDir(), {"--server", cluster.server(2).clientUrl(),
                                                   "--import", "560", "--timeout", "2s"});
    // The routes between the servers may still be forming.
    ASSERT_TRUE(eventually([] { return callBus(560, kEcho, "up").status == 0; }, 20000));

    // The exporter's own server dies with SIGKILL, as on a crash.
    cluster.server(0).kill();
    // Up to 15 s are allowed for the exporter to reconnect elsewhere and serve again.
    EXPECT_TRUE(eventually([] { return callBus(560, kEcho, "again").status == 0; }, 15000))
        << b.bridge->errors();
    // Twenty calls in a row must all be served once one has succeeded.
    for (int i = 0; i < 20; ++i) {
        const std::string data = "after " + std::to_string(i);
        EXPECT_EQ(callBus(560, kEcho, data).data, data);
    }
    EXPECT_NE(b.bridge->errors().find("reconnected to"), std::string::npos) << b.bridge->errors();
}

// Sends a request on its own thread and keeps what came back.
class PendingRequest {
  public:
    PendingRequest(natsConnection* connection, const std::string& subject, uint32_t code,
                   const std::string& data, int waitMs = 20000) {
        // [=, this] copies the connection pointer, subject, code and data into the thread, so it
        // does not depend on the caller's arguments staying alive.
        thread_ = std::thread([=, this] {
            natsMsg* request = nullptr;
            natsMsg_Create(&request, subject.c_str(), nullptr, data.data(), int(data.size()));
            natsMsgHeader_Set(request, "Qiro-Code", std::to_string(code).c_str());
            natsMsg* reply = nullptr;
            // On a timeout or any other failure no reply exists, and status_ keeps "none".
            if (natsConnection_RequestMsg(&reply, connection, request, waitMs) == NATS_OK) {
                status_ = header(reply, "Qiro-Status");
                natsMsg_Destroy(reply);
            }
            natsMsg_Destroy(request);
        });
    }
    // Joins before reading status_, so the thread's write is visible. Call it exactly once per
    // object before destruction, since destroying a joinable std::thread ends the program.
    std::string status() {
        thread_.join();
        return status_;
    }

  private:
    std::thread thread_;
    // "none" marks a request that got no reply.
    std::string status_ = "none";
};

TEST_F(QiroNatsTest, ExportedCallsBeyondTheWorkersWaitInTheQueueAndBeyondItAreRefused) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    PlainClient caller(server.clientUrl());
    Machine b;
    startMachine(
        b, "B", {"575", "576", "577", "578"},
        {"--server", server.clientUrl(), "--export", "575-578", "--workers", "2", "--queue", "1"});
    // Both workers are taken, at once.
    PendingRequest first(caller.connection(), "qiro.575", kSlowEcho, word(2000));
    // The workers take these two 2000 ms calls, leaving the queue of one empty.
    PendingRequest second(caller.connection(), "qiro.576", kSlowEcho, word(2000));
    // Both workers are busy before the next two requests are sent.
    ASSERT_TRUE(slowCallsTaken(*b.services, 2));
    // Of two more, one waits in the queue and is served once a worker is free; the other finds
    // the queue full and is answered Timeout without reaching its service.
    PendingRequest third(caller.connection(), "qiro.577", kSlowEcho, word(100));
    PendingRequest fourth(caller.connection(), "qiro.578", kSlowEcho, word(100));
    // Which of the two gets the queue slot is not fixed, so the statuses are compared as a
    // multiset.
    std::multiset<std::string> lastTwo = {third.status(), fourth.status()};
    EXPECT_EQ(lastTwo, (std::multiset<std::string>{"0", "6"}));
    EXPECT_EQ(first.status(), "0");
    EXPECT_EQ(second.status(), "0");
    // Three calls reached services: the refused one never got there.
    EXPECT_EQ(slowCallsSeen(*b.services), 3u);
}

TEST_F(QiroNatsTest, StopAnswersTheCallsInFlightOrCountsThoseItMustAbandon) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    PlainClient caller(server.clientUrl());
    {
        Machine b;
        startMachine(b, "B", {"570", "571", "572"},
                     {"--server", server.clientUrl(), "--export", "570-572"});
        std::vector<std::unique_ptr<PendingRequest>> inFlight;
        for (const char* subject : {"qiro.570", "qiro.571", "qiro.572"})
            inFlight.push_back(std::make_unique<PendingRequest>(caller.connection(), subject,
                                                                kSlowEcho, word(1500)));
        ASSERT_TRUE(slowCallsTaken(*b.services, 3));
        // The stop returns the exit status, and 0 means every call in flight was answered first.
        EXPECT_EQ(b.bridge->stop(SIGTERM), 0) << b.bridge->errors();
        for (auto& request : inFlight)
            EXPECT_EQ(request->status(), "0");
        EXPECT_NE(b.bridge->errors().find("every call in flight was answered"), std::string::npos);
    }
    {
        Machine b;
        startMachine(
            b, "B", {"573"},
            {"--server", server.clientUrl(), "--export", "573", "--drain-timeout", "300ms"});
        // Waits 4000 ms, longer than the call itself, so "none" means no reply was sent rather
        // than the caller giving up.
        PendingRequest slow(caller.connection(), "qiro.573", kSlowEcho, word(3000), 4000);
        ASSERT_TRUE(slowCallsTaken(*b.services, 1));
        // An exit status of 1 reports the abandoned call.
        EXPECT_EQ(b.bridge->stop(SIGTERM), 1) << b.bridge->errors();
        EXPECT_NE(b.bridge->errors().find("1 calls abandoned"), std::string::npos)
            << b.bridge->errors();
        EXPECT_EQ(slow.status(), "none");
    }
}

TEST_F(QiroNatsTest, TlsWithClientCertificatesAndAPasswordFromAFile) {
    const CertificateSet& certificates = trustedCertificates();
    const TlsFiles server = certificates.server();
    NatsServer natsServer({"--tls", "--tlscert", server.certificate, "--tlskey", server.key,
                           "--tlscacert", server.authority, "--tlsverify", "--user", "bridge",
                           "--pass", "s3cret"});
    ASSERT_FALSE(natsServer.clientUrl().empty()) << natsServer.log();
    BusDirectory files;
    const std::string userFile = files.path + "/user", wrongUser = files.path + "/wrong";
    // The user file holds the user name on the first line and the password on the second.
    std::ofstream(userFile) << "bridge\ns3cret\n";
    std::ofstream(wrongUser) << "bridge\nguess\n";
    const TlsFiles client = certificates.client();
    std::vector<std::string> tls = {"--server",   natsServer.clientUrl(),
                                    "--tls-cert", client.certificate,
                                    "--tls-key",  client.key,
                                    "--tls-ca",   client.authority};

    // Both roles share the TLS options and differ only in their half and sid.
    std::vector<std::string> exporting = tls, importing = tls;
    exporting.insert(exporting.end(), {"--user-file", userFile, "--export", "590"});
    importing.insert(importing.end(), {"--user-file", userFile, "--import", "590"});
    Machine b;
    startMachine(b, "B", {"590"}, exporting);
    auto importer = startBridge(testRuntimeDir(), importing);
    EXPECT_EQ(callBus(590, kEcho, "inside TLS").data, "inside TLS");

    // Refused: a wrong password, and a server certificate of a CA the bridge does not know.
    std::vector<std::string> wrongPassword = tls;
    wrongPassword.insert(wrongPassword.end(), {"--user-file", wrongUser, "--export", "591"});
    std::vector<std::string> strangeCa = {"--server",    natsServer.clientUrl(),
                                          "--tls-cert",  client.certificate,
                                          "--tls-key",   client.key,
                                          "--tls-ca",    strangerCertificates().authority(),
                                          "--user-file", userFile,
                                          "--export",    "591"};
    // Both are refused by the connection: the process exits 1, naming the server.
    for (const auto& arguments : {wrongPassword, strangeCa}) {
        ChildProcess refused(programPath("qiro-nats"), arguments);
        EXPECT_EQ(refused.waitForExit(30000), 1) << refused.errors();
        EXPECT_NE(refused.errors().find("cannot connect to " + natsServer.clientUrl()),
                  std::string::npos)
            << refused.errors();
    }
    // A file that cannot be used is named, with status 2.
    ChildProcess missing(programPath("qiro-nats"),
                         {"--tls-ca", files.path + "/none.pem", "--export", "591"});
    EXPECT_EQ(missing.waitForExit(30000), 2);
    EXPECT_NE(missing.errors().find("--tls-ca " + files.path + "/none.pem"), std::string::npos)
        << missing.errors();
    ChildProcess noUser(programPath("qiro-nats"),
                        {"--user-file", files.path + "/none", "--export", "591"});
    EXPECT_EQ(noUser.waitForExit(30000), 2);
    EXPECT_NE(noUser.errors().find(files.path + "/none"), std::string::npos) << noUser.errors();
}

TEST_F(QiroNatsTest, CredentialsFromANatsCredsFile) {
    // A server in operator mode: it admits the users of the account its operator signed.
    const std::string credentials = QIRO_NATS_CREDENTIALS_DIR;
    // The macro names the directory holding the operator config and the .creds files.
    NatsServer natsServer({"-c", credentials + "/operator.conf"});
    ASSERT_FALSE(natsServer.clientUrl().empty()) << natsServer.log();
    const std::string user = credentials + "/user.creds";
    Machine b;
    startMachine(b, "B", {"595"},
                 {"--server", natsServer.clientUrl(), "--creds", user, "--export", "595"});
    auto importer = startBridge(
        testRuntimeDir(), {"--server", natsServer.clientUrl(), "--creds", user, "--import", "595"});
    EXPECT_EQ(callBus(595, kEcho, "with credentials").data, "with credentials");

    // Refused by the server: no credentials, and a user of an account it does not know.
    const std::vector<std::string> refusals[] = {
        {"--server", natsServer.clientUrl(), "--export", "596"},
        {"--server", natsServer.clientUrl(), "--creds", credentials + "/stranger.creds", "--export",
         "596"}};
    for (const auto& arguments : refusals) {
        ChildProcess refused(programPath("qiro-nats"), arguments);
        EXPECT_EQ(refused.waitForExit(30000), 1) << refused.errors();
        EXPECT_NE(refused.errors().find("cannot connect to " + natsServer.clientUrl()),
                  std::string::npos)
            << refused.errors();
    }
    // A file that cannot be read, or that holds no credentials, is named, with status 2.
    BusDirectory files;
    const std::string notCredentials = files.path + "/not.creds";
    std::ofstream(notCredentials) << "no user here\n";
    // A missing file and a file without credentials are both named with the option, and both exit
    // 2.
    for (const std::string& unusable : {files.path + "/none.creds", notCredentials}) {
        ChildProcess refused(programPath("qiro-nats"), {"--server", natsServer.clientUrl(),
                                                        "--creds", unusable, "--export", "596"});
        EXPECT_EQ(refused.waitForExit(30000), 2) << refused.errors();
        EXPECT_NE(refused.errors().find("--creds " + unusable), std::string::npos)
            << refused.errors();
    }
}

TEST_F(QiroNatsTest, BadCommandLinesAreRefusedByNameWithStatusTwo) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{}, "nothing to bridge"},
        {{"--export", "5-3"}, "the range ends before it begins"},
        {{"--export", "x"}, "expected SID or FIRST-LAST"},
        {{"--export", "5", "--import", "1-9"}, "would call itself"},
        {{"--export", "0-5000"}, "more than 4096 sids"},
        {{"--export", "5", "--subject-prefix", "a.*"}, "--subject-prefix"},
        {{"--export", "5", "--subject-prefix", "a..b"}, "--subject-prefix"},
        {{"--export", "5", "--workers", "0"}, "--workers"},
        {{"--import", "5", "--import-threads", "0"}, "--import-threads"},
        {{"--import", "5", "--import-threads", "65"}, "--import-threads"},
        {{"--export", "5", "--tls-cert", "c.pem"}, "go together"},
        {{"--export", "5", "--bogus"}, "--bogus"},
        {{"--export", "5", "stray"}, "unexpected argument stray"},
    };
    // Each bad line must exit 2 and name what is wrong.
    for (const auto& c : cases) {
        ChildProcess bridge(programPath("qiro-nats"), c.arguments);
        EXPECT_EQ(bridge.waitForExit(20000), 2) << c.message;
        EXPECT_NE(bridge.errors().find(c.message), std::string::npos) << bridge.errors();
    }
    // --help is not a failure: it exits 0 and lists --import on stdout.
    ChildProcess help(programPath("qiro-nats"), {"--help"});
    EXPECT_EQ(help.waitForExit(20000), 0);
    EXPECT_NE(help.output().find("--import"), std::string::npos);
}

TEST_F(QiroNatsTest, ABusThatCannotBeUsedEndsTheBridgeWithTheReason) {
    NatsServer server;
    ASSERT_FALSE(server.clientUrl().empty()) << server.log();
    BusDirectory openToAll;
    // A bus directory open to all makes either half end with status 1, naming the path.
    chmod(openToAll.path.c_str(), 0777);
    for (const char* half : {"--export", "--import"}) {
        ChildProcess bridge(programPath("qiro-nats"), {"--server", server.clientUrl(), half, "5"},
                            ChildProcess::Environment{{"QIRO_RUNTIME_DIR", openToAll.path}});
        EXPECT_EQ(bridge.waitForExit(30000), 1) << half;
        EXPECT_NE(bridge.errors().find(openToAll.path), std::string::npos) << bridge.errors();
    }
}

TEST_F(QiroNatsTest, UnreachableServersEndTheBridgeWithStatusOneAndTheirNames) {
    // Nothing listens on port 1 of loopback.
    ChildProcess bridge(programPath("qiro-nats"),
                        {"--server", "nats://127.0.0.1:1", "--export", "5"});
    // Status 1 for a connection that cannot be made, unlike 2 for a bad command line.
    EXPECT_EQ(bridge.waitForExit(30000), 1);
    EXPECT_NE(bridge.errors().find("cannot connect to nats://127.0.0.1:1"), std::string::npos)
        << bridge.errors();
}

}  // namespace
}  // namespace qiro::testing
