// SPDX-License-Identifier: Apache-2.0
// Bus calls between processes: a `qiro serve` or a helper process of this test program serves,
// this process calls; servers are killed between and during calls.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "bus/bus_instance.h"
#include "bus/endpoint.h"
#include "platform/ddeml.h"
#include "tests/bus/bus_test_support.h"

namespace qiro {
namespace {

using testing::callOnce;
using testing::ChildProcess;
using testing::ScriptedService;
using testing::startServe;

constexpr uint32_t kEchoCode = 1;
constexpr uint32_t kSlowCode = 2;
constexpr uint32_t kScribbleCode = 3;

CallStatus slowAnswer(uint32_t code, uint8_t* data, uint32_t length, uint32_t* replyLength) {
    if (code == kSlowCode) {
        std::printf("handling\n");
        std::fflush(stdout);
        uint32_t ms = 0;
        std::memcpy(&ms, data, std::min<uint32_t>(length, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return testing::echo(code, data, length, replyLength);
}

// Says on standard output when it is destroyed (write(2): it may happen during exit).
class AnnouncingService : public Service {
  public:
    AnnouncingService(uint32_t sid, const char* farewell) : Service(sid), farewell(farewell) {}
    ~AnnouncingService() override {
        ssize_t ignored = write(STDOUT_FILENO, farewell, std::strlen(farewell));
        (void)ignored;
    }
    const char* farewell;
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Serves the sid with echo (code 1) and a slow echo (code 2) that first says "handling" and
// then sleeps for the milliseconds in its first four request bytes, until it is killed.
[[noreturn]] void serveSlowly(uint32_t sid) {
    BusInstance* instance = createInstance();
    instance->addService(new ScriptedService(sid, slowAnswer), nullptr);
    say(("serving sid " + std::to_string(sid)).c_str());
    instance->run();
    delete instance;
    _exit(0);
}

// Serves the sid, and on kScribbleCode overwrites the request where it lies and dies before it
// answers: what a service killed half-way through its reply leaves behind.
[[noreturn]] void scribbleAndDie(uint32_t sid) {
    BusInstance* instance = createInstance();
    auto scribble = [](uint32_t code, uint8_t* data, uint32_t length, uint32_t* replyLength) {
        if (code == kScribbleCode) {
            std::memset(data, 0xEE, length);
            _exit(0);
        }
        return testing::echo(code, data, length, replyLength);
    };
    instance->addService(new ScriptedService(sid, scribble), nullptr);
    say(("serving sid " + std::to_string(sid)).c_str());
    instance->run();
    _exit(0);
}

// Leaves an instance on the main thread and one on another thread that is still running, then
// ends the program with exit(): only the main thread's instance is to be destroyed.
[[noreturn]] void exitWithInstancesLeft(uint32_t sid) {
    std::promise<void> made;
    std::thread other([&made, sid] {
        BusInstance* instance = createInstance();
        instance->addService(new AnnouncingService(sid + 1, "destroyed other\n"), nullptr);
        made.set_value();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    });
    other.detach();
    made.get_future().wait();
    BusInstance* instance = createInstance();
    instance->addService(new AnnouncingService(sid, "destroyed main\n"), nullptr);
    say("exiting");
    std::exit(0);
}

// The helper modes of this program: started again with kHelperSidVariable set, it runs the
// helper that kHelperModeVariable names, before any test.
constexpr const char* kHelperModeVariable = "QIRO_TEST_HELPER_MODE";

class HelperMode : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* sid = std::getenv(testing::kHelperSidVariable);
        const char* mode = std::getenv(kHelperModeVariable);
        if (sid == nullptr || mode == nullptr) {
            return;
        }
        if (std::strcmp(mode, "exit") == 0) {
            exitWithInstancesLeft(uint32_t(std::atoi(sid)));
        }
        if (std::strcmp(mode, "scribble") == 0) {
            scribbleAndDie(uint32_t(std::atoi(sid)));
        }
        serveSlowly(uint32_t(std::atoi(sid)));
    }
};

const auto* const helperMode = ::testing::AddGlobalTestEnvironment(new HelperMode);

// Starts the helper `mode` and returns once it said `firstLine` (the test framework speaks
// first).
std::unique_ptr<ChildProcess> startHelper(const char* mode, uint32_t sid,
                                          const std::string& firstLine) {
    testing::setVariable(testing::kHelperSidVariable, std::to_string(sid).c_str());
    testing::setVariable(kHelperModeVariable, mode);
    auto child =
        std::make_unique<ChildProcess>(std::vector<std::string>{testing::ownProgramPath()});
    testing::setVariable(testing::kHelperSidVariable, nullptr);
    testing::setVariable(kHelperModeVariable, nullptr);
    std::string line = child->readLine();
    while (!line.empty() && line != firstLine) {
        line = child->readLine();
    }
    EXPECT_EQ(line, firstLine);
    return child;
}

std::unique_ptr<ChildProcess> startSlowServer(uint32_t sid) {
    return startHelper("slow", sid, "serving sid " + std::to_string(sid));
}

std::string millisecondsRequest(uint32_t ms) {
    return std::string(reinterpret_cast<const char*>(&ms), sizeof ms);
}

class BusProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { caller = createInstance(); }
    void TearDown() override { delete caller; }
    CallStatus call(uint32_t sid, uint32_t code, const std::string& request, uint32_t timeout = 0) {
        return callOnce(caller, sid, &type, code, request, &reply, 64, timeout);
    }
    BusInstance* caller = nullptr;
    uint32_t type = 0;
    std::string reply;
};

TEST_F(BusProcessTest, ServeAnswersWithEveryStatusOfTheServingSide) {
    auto echoing = startServe({"500", "--type", "5", "--description", "far away", "--echo"});
    auto plain = startServe({"501"});

    type = 5;
    ASSERT_EQ(call(500, kEchoCode, "across"), CallStatus::Ok);
    EXPECT_EQ(reply, "across");
    ASSERT_EQ(call(500, 0, ""), CallStatus::Ok);
    EXPECT_EQ(reply, std::string("far away", 9));

    type = 6;
    EXPECT_EQ(call(500, kEchoCode, "x"), CallStatus::WrongType);
    EXPECT_EQ(type, 5u);

    type = 0;
    EXPECT_EQ(call(501, kEchoCode, "x"), CallStatus::UnknownCode);
    ASSERT_EQ(call(501, 0, ""), CallStatus::Ok);
    EXPECT_EQ(reply, "") << "no description";
    EXPECT_EQ(call(502, kEchoCode, "x"), CallStatus::NoService);
}

// Another runtime directory is another bus: a service there is not reachable from this one.
TEST_F(BusProcessTest, AServiceOnAnotherBusIsNotReachable) {
    const std::string ownBus = std::getenv("QIRO_RUNTIME_DIR");
    const std::string otherBus = ownBus + "-other";
    testing::setVariable("QIRO_RUNTIME_DIR", otherBus.c_str());
    std::unique_ptr<ChildProcess> elsewhere;
    {
        // A caller of that bus reaches it.
        BusInstance* otherCaller = createInstance();
        elsewhere = startServe({"505", "--echo"});
        uint32_t otherType = 0;
        std::string otherReply;
        EXPECT_EQ(callOnce(otherCaller, 505, &otherType, kEchoCode, "there", &otherReply, 64),
                  CallStatus::Ok);
        delete otherCaller;
    }
    testing::setVariable("QIRO_RUNTIME_DIR", ownBus.c_str());
    EXPECT_EQ(call(505, kEchoCode, "here"), CallStatus::NoService);
}

TEST_F(BusProcessTest, LateAnswerAfterATimeOutIsNotTakenForTheNextOne) {
    auto server = startSlowServer(510);
    EXPECT_EQ(call(510, kSlowCode, millisecondsRequest(500), 50), CallStatus::Timeout);
    ASSERT_EQ(call(510, kEchoCode, "fresh"), CallStatus::Ok);
    EXPECT_EQ(reply, "fresh");
}

// The cached conversation dies with its server; the next call connects afresh, to whichever
// process serves the sid by then, or ends in NoService when none does.
TEST_F(BusProcessTest, ServerKilledBetweenCallsIsReplacedOnTheNextCall) {
    auto first = startServe({"520", "--echo"});
    ASSERT_EQ(call(520, kEchoCode, "one"), CallStatus::Ok);
    first->kill();
    first->wait();

    auto second = startServe({"520", "--echo"});
    ASSERT_EQ(call(520, kEchoCode, "two"), CallStatus::Ok);
    EXPECT_EQ(reply, "two");

    second->kill();
    second->wait();
    EXPECT_EQ(call(520, kEchoCode, "three"), CallStatus::NoService);
    EXPECT_EQ(caller->findEndpoint(520), nullptr);
}

TEST_F(BusProcessTest, ServerKilledDuringACallEndsItWithNoService) {
    auto server = startSlowServer(530);
    std::thread killer([&] {
        if (server->readLine() == "handling") {
            server->kill();
        }
    });
    EXPECT_EQ(call(530, kSlowCode, millisecondsRequest(10000), 20000), CallStatus::NoService);
    killer.join();
    EXPECT_EQ(caller->findEndpoint(530), nullptr);
}

// The first server of the sid rewrites the request half-way and dies; the call goes on to the
// next server, which must see the request as the caller sent it, not what the dead one left.
TEST_F(BusProcessTest, ACallRetriedAfterItsServerDiedSendsTheWholeRequestAgain) {
    for (size_t size : {size_t{40}, size_t{200 * 1024}}) {
        uint32_t sid = 550 + uint32_t(size % 7);
        auto dying = startHelper("scribble", sid, "serving sid " + std::to_string(sid));
        auto echoing = startServe({std::to_string(sid), "--echo"});
        std::string request(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            request[i] = static_cast<char>('a' + i % 23);
        }
        std::string answer;
        ASSERT_EQ(callOnce(caller, sid, &type, kScribbleCode, request, &answer, size, 0),
                  CallStatus::Ok)
            << size << " bytes";
        EXPECT_TRUE(answer == request) << size << " bytes: the retry carried the dead one's bytes";
        EXPECT_TRUE(dying->endsSoon()) << size << " bytes: the call never reached the dying server";
    }
}

// A registered service that does not answer in time is busy, not missing: the caller's time-out
// bounds connecting as well as waiting, and the status is Timeout. Given time enough, the caller
// waits behind the busy service and is answered.
TEST_F(BusProcessTest, ACallToABusyOrStoppedServiceEndsInTimeoutWithinItsTimeOut) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    // Connecting on its own would give up long before the calls' time-outs.
    DdeSetConnectTimeout(200);
    auto slow = startSlowServer(560);
    std::thread occupier([] {
        BusInstance* other = createInstance();
        uint32_t otherType = 0;
        std::string otherReply;
        callOnce(other, 560, &otherType, kSlowCode, millisecondsRequest(2500), &otherReply, 64,
                 20000);
        delete other;
    });
    ASSERT_EQ(slow->readLine(), "handling");
    auto start = steady_clock::now();
    EXPECT_EQ(call(560, kEchoCode, "busy", 300), CallStatus::Timeout);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000)) << "waited for the busy service";
    EXPECT_EQ(call(560, kEchoCode, "waits its turn", 20000), CallStatus::Ok);
    EXPECT_EQ(reply, "waits its turn");
    occupier.join();

#ifndef _WIN32
    // Windows has no way to stop a process and let it go on.
    auto stopped = startServe({"561", "--echo"});
    stopped->signal(SIGSTOP);
    start = steady_clock::now();
    EXPECT_EQ(call(561, kEchoCode, "stopped", 300), CallStatus::Timeout);
    EXPECT_LT(steady_clock::now() - start, milliseconds(4000)) << "waited past the time-out";
    stopped->signal(SIGCONT);
    EXPECT_EQ(call(561, kEchoCode, "resumed", 20000), CallStatus::Ok);
#endif
    DdeSetConnectTimeout(5000);
}

TEST(ProgramExitTest, DestroysOnlyTheExitingThreadsInstances) {
    auto helper = startHelper("exit", 540, "exiting");
    EXPECT_EQ(helper->readLine(), "destroyed main");
    EXPECT_EQ(helper->readLine(), "") << "nothing more: the other thread's instance stays";
    EXPECT_EQ(helper->wait(), 0);
}

}  // namespace
}  // namespace qiro
