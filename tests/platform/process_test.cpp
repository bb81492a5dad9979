// SPDX-License-Identifier: Apache-2.0
// The transport between real processes: pokes, the shared format number, servers that die or
// stall, stale registrations, the choice among several registrations and a clean stop on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "tests/platform/child_process.h"

namespace qiro::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string pattern(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(seed + i * 13);
    }
    return data;
}

std::string inverted(std::string data) {
    for (char& c : data) {
        c = static_cast<char>(~c);
    }
    return data;
}

// Answers with the data's first byte replaced by `mark`, so a test can tell who served it.
PokeHandler markWith(char mark) {
    return [mark](BYTE* data, DWORD size) {
        if (size > 0) {
            data[0] = static_cast<BYTE>(mark);
        }
        return DDE_FACK;
    };
}

class ProcessTest : public TransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ProcessTest, PokeIsRewrittenInPlaceByAnotherProcess) {
    ChildProcess server = startServerProcess("QIRO 42");
    std::string ready = server.readLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    Client client;
    // The clipboard format is the same number in both processes.
    EXPECT_EQ(ready, "ready " + std::to_string(RegisterClipboardFormatA("QIRO")));
    HCONV conversation = client.connect("QIRO 42");
    ASSERT_NE(conversation, nullptr);
    for (char seed : {'a', 'b', 'c'}) {
        std::string data = pattern(GetParam(), seed);
        ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
        EXPECT_TRUE(data == inverted(pattern(GetParam(), seed)));
    }
    server.kill(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST_P(ProcessTest, ServerKilledBetweenCallsIsReportedAndItsRegistrationRemoved) {
    ChildProcess server = startServerProcess("QIRO 43");
    ASSERT_FALSE(server.readLine().empty());
    Client client;
    HCONV conversation = client.connect("QIRO 43");
    ASSERT_NE(conversation, nullptr);
    std::string data = pattern(GetParam(), 'x');
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    server.kill(SIGKILL);
    server.wait();
    data = pattern(GetParam(), 'y');
    UINT error = client.poke(conversation, data);
    EXPECT_TRUE(error == DMLERR_SERVER_DIED || error == DMLERR_NO_CONV_ESTABLISHED) << error;
    EXPECT_TRUE(data == pattern(GetParam(), 'y'));
    // A poke on the broken conversation fails again instead of hanging.
    error = client.poke(conversation, data);
    EXPECT_TRUE(error == DMLERR_SERVER_DIED || error == DMLERR_NO_CONV_ESTABLISHED) << error;
    EXPECT_TRUE(DdeDisconnect(conversation));
    EXPECT_EQ(registrationFileCount(), 1);
    EXPECT_EQ(client.connect("QIRO 43"), nullptr);
    EXPECT_EQ(DdeGetLastError(client.instance()), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(registrationFileCount(), 0);
}

TEST_P(ProcessTest, ServerKilledDuringACallGivesServerDiedAndKeepsTheData) {
    int notify[2];
    ASSERT_EQ(pipe(notify), 0);
    // The callback scribbles over the data, tells the test it is inside, and never returns.
    ChildProcess server = startServerProcess("QIRO 44", [&](BYTE* data, DWORD size) {
        std::memset(data, 'z', size);
        report(notify[1], "inside");
        pause();
        return DDE_FACK;
    });
    close(notify[1]);
    ASSERT_FALSE(server.readLine().empty());
    std::thread killer([&] {
        char c;
        if (read(notify[0], &c, 1) == 1) {
            server.kill(SIGKILL);
        }
    });
    Client client;
    HCONV conversation = client.connect("QIRO 44");
    ASSERT_NE(conversation, nullptr);
    std::string data = pattern(GetParam(), 'k');
    EXPECT_EQ(client.poke(conversation, data, 60000), DMLERR_SERVER_DIED);
    EXPECT_TRUE(data == pattern(GetParam(), 'k'));
    killer.join();
    close(notify[0]);
}

TEST_P(ProcessTest, LateAnswerAfterATimeOutIsNotTakenForTheNextOne) {
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    // The first poke is answered only once the test lets it, after the client gave up; its
    // answer marks the data 'L'. Later pokes are answered at once with 'N'.
    ChildProcess server = startServerProcess("QIRO 45", [&](BYTE* data, DWORD size) {
        static int count = 0;
        char mark = 'N';
        if (count++ == 0) {
            char c;
            if (read(release[0], &c, 1) != 1) {
                return 0u;
            }
            mark = 'L';
        }
        std::memset(data, mark, size);
        return DDE_FACK;
    });
    close(release[0]);
    ASSERT_FALSE(server.readLine().empty());
    Client client;
    HCONV conversation = client.connect("QIRO 45");
    ASSERT_NE(conversation, nullptr);
    HDDEDATA first = client.makeItem(pattern(GetParam(), 'f'));
    ASSERT_NE(first, nullptr);
    UINT format = RegisterClipboardFormatA("QIRO");
    EXPECT_EQ(DdeClientTransaction(reinterpret_cast<BYTE*>(first), DDE_DATA_IS_HANDLE, conversation,
                                   nullptr, format, XTYP_POKE, 200, nullptr),
              nullptr);
    EXPECT_EQ(DdeGetLastError(client.instance()), DMLERR_POKEACKTIMEOUT);
    ASSERT_EQ(write(release[1], "go", 2), 2);
    std::string data = pattern(GetParam(), 's');
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    EXPECT_TRUE(data == std::string(GetParam(), 'N'));
    // The late answer reached neither poke: the timed-out item still holds what it was given.
    EXPECT_TRUE(client.readItem(first) == pattern(GetParam(), 'f'));
    DdeFreeDataHandle(first);
    close(release[1]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProcessTest, ::testing::Values(size_t{40}, size_t{1024 * 1024}));

TEST_F(TransportTest, OldestLiveRegistrationWinsAndStaleOnesAreSkipped) {
    ChildProcess oldest = startServerProcess("QIRO 50", markWith('A'));
    ASSERT_FALSE(oldest.readLine().empty());
    ChildProcess middle = startServerProcess("QIRO 50", markWith('B'));
    ASSERT_FALSE(middle.readLine().empty());
    ChildProcess newest = startServerProcess("QIRO 50", markWith('C'));
    ASSERT_FALSE(newest.readLine().empty());
    Client client;
    std::string data = "?";
    HCONV conversation = client.connect("QIRO 50");
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    EXPECT_EQ(data, "A");
    DdeDisconnect(conversation);

    oldest.kill(SIGKILL);
    oldest.wait();
    ASSERT_EQ(registrationFileCount(), 3);
    conversation = client.connect("QIRO 50");
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    EXPECT_EQ(data, "B");
    EXPECT_EQ(registrationFileCount(), 2);  // the dead one's registration is gone
    DdeDisconnect(conversation);

    // A clean stop unregisters: the next connect goes to the newest without meeting a stale one.
    middle.kill(SIGTERM);
    EXPECT_EQ(middle.wait(), 0);
    EXPECT_EQ(registrationFileCount(), 1);
    conversation = client.connect("QIRO 50");
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    EXPECT_EQ(data, "C");
}

// The registrations one process made of a name are its threads serving together: connects take
// them in turn. Between processes the oldest still wins, so another process's registration,
// older or newer, is never mixed in while the oldest process serves.
TEST_F(TransportTest, ConnectsTakeTheOldestProcessesRegistrationsInTurn) {
    const auto markOfNewConversation = [](Client& client, const char* name) {
        HCONV conversation = client.connect(name);
        std::string data = "?";
        if (conversation == nullptr || client.poke(conversation, data) != DMLERR_NO_ERROR) {
            data = "none";
        }
        DdeDisconnect(conversation);
        return data;
    };
    Client client;
    {
        ServerThread a("QIRO 51", markWith('A'));
        ServerThread b("QIRO 51", markWith('B'));
        ServerThread c("QIRO 51", markWith('C'));
        ASSERT_TRUE(a.ready() && b.ready() && c.ready());
        ChildProcess newer = startServerProcess("QIRO 51", markWith('P'));
        ASSERT_FALSE(newer.readLine().empty());
        std::multiset<std::string> reached;
        for (int i = 0; i < 6; ++i) {
            reached.insert(markOfNewConversation(client, "QIRO 51"));
        }
        EXPECT_EQ(reached, (std::multiset<std::string>{"A", "A", "B", "B", "C", "C"}));
    }
    ChildProcess older = startServerProcess("QIRO 52", markWith('P'));
    ASSERT_FALSE(older.readLine().empty());
    ServerThread x("QIRO 52", markWith('X'));
    ServerThread y("QIRO 52", markWith('Y'));
    ASSERT_TRUE(x.ready() && y.ready());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(markOfNewConversation(client, "QIRO 52"), "P");
    }
}

// A forked child shares the pages of every buffer its parent had mapped. Its data items must be
// its own: a child that makes a large item after the parent freed one, and writes into it, leaves
// the parent's next large item as the parent wrote it.
TEST_F(TransportTest, ForkedChildNeverWritesIntoItsParentsItems) {
    constexpr size_t kLarge = 100 * 1024;  // in shared memory
    Client client;
    HDDEDATA freed = client.makeItem(std::string(kLarge, 'f'));
    ASSERT_NE(freed, nullptr);
    DdeFreeDataHandle(freed);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    ChildProcess child([&go](int reportFd) {
        close(go[1]);
        DWORD instance = 0;
        if (DdeInitializeA(
                &instance,
                [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) -> HDDEDATA {
                    return nullptr;
                },
                kBusFlags, 0) != DMLERR_NO_ERROR) {
            return 1;
        }
        HDDEDATA item = DdeCreateDataHandle(instance, nullptr, kLarge, 0, nullptr,
                                            RegisterClipboardFormatA("QIRO"), HDATA_APPOWNED);
        report(reportFd, item != nullptr ? "made" : "no item");
        char signal = 0;
        if (item == nullptr || read(go[0], &signal, 1) != 1) {
            return 1;
        }
        DWORD size = 0;
        BYTE* bytes = DdeAccessData(item, &size);
        if (bytes != nullptr) {
            std::memset(bytes, 'c', size);
        }
        report(reportFd, "written");
        return 0;
    });
    close(go[0]);
    ASSERT_EQ(child.readLine(), "made");
    HDDEDATA next = client.makeItem(std::string(kLarge, 'p'));
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(child.readLine(), "written");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(client.readItem(next) == std::string(kLarge, 'p'))
        << "the child wrote into the parent's item";
    DdeFreeDataHandle(next);
}

TEST_F(TransportTest, ServerThatDoesNotDispatchMakesConnectFailInBoundedTime) {
    ChildProcess server([](int reportFd) {
        DWORD instance = 0;
        DdeInitializeA(
            &instance,
            [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) -> HDDEDATA {
                return reinterpret_cast<HDDEDATA>(TRUE);
            },
            kBusFlags, 0);
        HSZ name = DdeCreateStringHandleA(instance, "QIRO 51", CP_WINANSI);
        DdeNameService(instance, name, nullptr, DNS_REGISTER);
        report(reportFd, "ready");
        pause();  // never dispatches
        return 0;
    });
    ASSERT_FALSE(server.readLine().empty());
    DdeSetConnectTimeout(300);
    Client client;
    auto start = steady_clock::now();
    EXPECT_EQ(client.connect("QIRO 51"), nullptr);
    auto waited = steady_clock::now() - start;
    DdeSetConnectTimeout(5000);
    EXPECT_EQ(DdeGetLastError(client.instance()), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_GE(waited, milliseconds(250));
    EXPECT_LT(waited, milliseconds(5000));
    // Stalled is not dead: its registration stays.
    EXPECT_EQ(registrationFileCount(), 1);
}

}  // namespace
}  // namespace qiro::testing
