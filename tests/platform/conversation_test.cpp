// SPDX-License-Identifier: Apache-2.0
// Conversations between threads of one process: names, self-connections, nested dispatch while
// a transaction waits, servers that end, and many threads calling and serving at once.
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

// Returns a copy with every byte's bits flipped, so applying it twice gives the input back. The
// many-threads test counts a poke as good only when the data comes back equal to this.
std::string inverted(std::string data) {
    for (char& c : data) {
        c = static_cast<char>(~c);
    }
    return data;
}

// Accepts any connect by answering XTYP_CONNECT with TRUE. Every other transaction gets DDE_FACK
// and its data is left untouched, so a poke to such a server comes back unchanged.
HDDEDATA acceptEverything(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return reinterpret_cast<HDDEDATA>(type == XTYP_CONNECT ? TRUE : DDE_FACK);
}

// An instance on the calling thread that registers names, for tests that serve on their own
// thread while they call.
class LocalServer {
  public:
    // Uses EXPECT rather than ASSERT, so the object is still built if initialisation fails. The
    // callback serves the transactions for names this object registers through name().
    explicit LocalServer(PFNCALLBACK callback = acceptEverything) {
        EXPECT_EQ(DdeInitializeA(&instance_, callback, kBusFlags, 0), DMLERR_NO_ERROR);
    }
    ~LocalServer() { DdeUninitialize(instance_); }
    DWORD instance() const { return instance_; }
    // Makes a temporary string handle, passes it to DdeNameService with the given command
    // (DNS_REGISTER or DNS_UNREGISTER), then frees it. Returns true when DdeNameService returned
    // non-null.
    bool name(const char* text, UINT command) {
        HSZ handle = DdeCreateStringHandleA(instance_, text, CP_WINANSI);
        bool done = DdeNameService(instance_, handle, nullptr, command) != nullptr;
        DdeFreeStringHandle(instance_, handle);
        return done;
    }
    // Uses one handle as both service and topic. Returns nullptr when no conversation is made, and
    // DdeGetLastError on instance() then gives the reason.
    HCONV connect(const char* text) {
        HSZ handle = DdeCreateStringHandleA(instance_, text, CP_WINANSI);
        HCONV conversation = DdeConnect(instance_, handle, handle, nullptr);
        DdeFreeStringHandle(instance_, handle);
        return conversation;
    }

  private:
    DWORD instance_ = 0;
};

TEST_F(TransportTest, UnregisteredNamesCannotBeConnectedTo) {
    LocalServer server;
    Client client;
    ASSERT_TRUE(server.name("QIRO 1", DNS_REGISTER));
    ASSERT_TRUE(server.name("QIRO 2", DNS_REGISTER));
    ASSERT_TRUE(server.name("QIRO 2", DNS_REGISTER));  // again: still one registration
    // Only "QIRO 1" and "QIRO 2" remain, one each, so there are 2 and not 3.
    EXPECT_EQ(registrationFileCount(), 2);
    ASSERT_TRUE(server.name("QIRO 1", DNS_UNREGISTER));
    // Unregistering "QIRO 1" makes a connect to it fail, even though the same instance still
    // serves "QIRO 2".
    EXPECT_EQ(client.connect("QIRO 1"), nullptr);
    EXPECT_EQ(DdeGetLastError(client.instance()), DMLERR_NO_CONV_ESTABLISHED);
    // A null name with DNS_UNREGISTER takes every name of the instance away.
    EXPECT_NE(DdeNameService(server.instance(), nullptr, nullptr, DNS_UNREGISTER), nullptr);
    EXPECT_EQ(registrationFileCount(), 0);
    EXPECT_EQ(client.connect("QIRO 2"), nullptr);
    // Names match exactly.
    ASSERT_TRUE(server.name("QIRO 3", DNS_REGISTER));
    // "QIRO 30" contains the registered name as a prefix and "qiro 3" differs from it only in
    // case; both fail.
    EXPECT_EQ(client.connect("QIRO 30"), nullptr);
    EXPECT_EQ(client.connect("qiro 3"), nullptr);
}

TEST_F(TransportTest, AnInstanceNeverConnectsToItself) {
    LocalServer self;
    ASSERT_TRUE(self.name("QIRO 3", DNS_REGISTER));
    // The name is registered, yet the registering instance cannot reach itself.
    EXPECT_EQ(self.connect("QIRO 3"), nullptr);
    EXPECT_EQ(DdeGetLastError(self.instance()), DMLERR_NO_CONV_ESTABLISHED);
    // A younger registration of another instance is reached instead of its own older one.
    ServerThread other("QIRO 3");
    ASSERT_TRUE(other.ready());
    // The same call now succeeds, and the other thread's connect counter shows the connection went
    // there.
    HCONV conversation = self.connect("QIRO 3");
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(other.connects.load(), 1);
}

TEST_F(TransportTest, HandlesOfAnotherThreadsInstanceAreNotUsable) {
    Client client;
    DWORD instance = client.instance();
    // Only the instance id crosses to the other thread; each call made there with it must fail.
    std::thread([instance] {
        EXPECT_EQ(DdeCreateStringHandleA(instance, "QIRO 4", CP_WINANSI), nullptr);
        EXPECT_EQ(DdeCreateDataHandle(instance, nullptr, 4, 0, nullptr, 0, 0), nullptr);
        EXPECT_FALSE(DdeUninitialize(instance));
    }).join();
    // The failed DdeUninitialize from the other thread left the instance alive: its own thread can
    // still make and free items.
    HDDEDATA item = client.makeItem("ok");
    EXPECT_NE(item, nullptr);
    EXPECT_TRUE(DdeFreeDataHandle(item));
}

// The two ways the serving thread in the test below can end: it calls DdeUninitialize after its
// loop, or it simply returns.
enum class ServerEnd { Uninitialised, ThreadEndedWithoutUninitialising };

class ServerEndTest : public TransportTest, public ::testing::WithParamInterface<ServerEnd> {};

TEST_P(ServerEndTest, CachedConversationReportsTheServerGone) {
    std::promise<DWORD> started;
    std::thread server([&] {
        DWORD instance = 0;
        DdeInitializeA(&instance, acceptEverything, kBusFlags, 0);
        HSZ name = DdeCreateStringHandleA(instance, "QIRO 5", CP_WINANSI);
        DdeNameService(instance, name, nullptr, DNS_REGISTER);
        // The thread id is published only after the name is registered, so the client that
        // connects after get() finds the name.
        started.set_value(GetCurrentThreadId());
        MSG message;
        // This loop is what lets the instance serve connects and pokes. GetMessageA returns 0 on
        // the WM_QUIT the test thread posts, and that ends the loop.
        while (GetMessageA(&message, nullptr, 0, 0)) {
            DispatchMessageA(&message);
        }
        if (GetParam() == ServerEnd::Uninitialised) {
            DdeUninitialize(instance);
        }
        // Otherwise the thread just ends, with its instance still alive.
    });
    DWORD serverThread = started.get_future().get();
    Client client;
    HCONV conversation = client.connect("QIRO 5");
    ASSERT_NE(conversation, nullptr);
    std::string data = "before";
    ASSERT_EQ(client.poke(conversation, data), DMLERR_NO_ERROR);
    PostThreadMessageA(serverThread, WM_QUIT, 0, 0);
    // The join comes before the second poke, so the poke always meets a server whose thread has
    // ended.
    server.join();
    UINT error = client.poke(conversation, data);
    // Either error code is accepted for a cached conversation whose server is gone.
    EXPECT_TRUE(error == DMLERR_SERVER_DIED || error == DMLERR_NO_CONV_ESTABLISHED) << error;
    // In both variants the name's registration is gone, including when the thread ended without
    // uninitialising.
    EXPECT_EQ(registrationFileCount(), 0);
    EXPECT_EQ(client.connect("QIRO 5"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerEndTest,
                         ::testing::Values(ServerEnd::Uninitialised,
                                           ServerEnd::ThreadEndedWithoutUninitialising));

// The nested-dispatch scenario: the test thread T pokes server X; X's callback pokes a name that
// T serves; T must serve that poke while it waits. T's serving callback then tries a transaction
// on T's own waiting instance, which must be refused with DMLERR_REENTRANCY.
struct NestedScene {
    // Client instance on the test thread whose poke is outstanding; the callback reads its last
    // error.
    DWORD waitingInstance = 0;
    HCONV waitingConversation = nullptr;
    // Passed as DDE_DATA_IS_HANDLE in the reentrant attempt, and freed by the test afterwards.
    HDDEDATA spareItem = nullptr;
    // Stays 0 if the reentrant poke succeeded, which fails the DMLERR_REENTRANCY expectation.
    UINT reentrantError = DMLERR_NO_ERROR;
    int nestedPokes = 0;
};
// Global because a PFNCALLBACK carries no context pointer; the test resets it at its end.
NestedScene scene;

HDDEDATA serveOnWaitingThread(UINT type, UINT format, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR,
                              ULONG_PTR) {
    if (type == XTYP_CONNECT) {
        return reinterpret_cast<HDDEDATA>(TRUE);
    }
    // Every transaction other than a connect counts, so any extra transaction would show up as
    // more than 1.
    ++scene.nestedPokes;
    // The 1000 ms timeout bounds the wait in case the transaction is not refused at once.
    HDDEDATA done =
        DdeClientTransaction(reinterpret_cast<BYTE*>(scene.spareItem), DDE_DATA_IS_HANDLE,
                             scene.waitingConversation, nullptr, format, XTYP_POKE, 1000, nullptr);
    scene.reentrantError = done == nullptr ? DdeGetLastError(scene.waitingInstance) : 0;
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(data, &size);
    // The 'T' bytes reach the forwarder's inner poke as "TTT", which shows that a server's writes
    // to poked data go back to the caller.
    std::memset(bytes, 'T', size);
    DdeUnaccessData(data);
    // DDE_FACK is an integer, so it goes through uintptr_t to become a handle.
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(DDE_FACK));
}

// Trace: the test thread pokes "outer" to the forwarder, whose callback connects back to "QIRO
// 100" on the test thread. The test thread serves that nested poke with 'T's while it still waits,
// and the forwarder then overwrites "outer" with 'F's, giving "FFFFF".
TEST_F(TransportTest, WaitingThreadServesNestedPokesAndRefusesReentrantTransactions) {
    LocalServer onThisThread(serveOnWaitingThread);
    ASSERT_TRUE(onThisThread.name("QIRO 100", DNS_REGISTER));
    std::string nestedResult;
    UINT nestedError = DMLERR_SYS_ERROR;
    ServerThread forwarder("QIRO 101", [&](BYTE* data, DWORD size) {
        Client inner;  // made on the forwarder's thread, inside its callback
        HCONV back = inner.connect("QIRO 100");
        std::string bytes = "abc";
        // A failed connect-back is recorded as DMLERR_NO_CONV_ESTABLISHED, so the expectation
        // below reports it.
        nestedError = back != nullptr ? inner.poke(back, bytes) : DMLERR_NO_CONV_ESTABLISHED;
        nestedResult = bytes;
        std::memset(data, 'F', size);
        return DDE_FACK;
    });
    ASSERT_TRUE(forwarder.ready());
    Client client;
    // The scene is filled in before the poke because the callback reads it while the poke is still
    // waiting.
    scene.waitingInstance = client.instance();
    scene.waitingConversation = client.connect("QIRO 101");
    ASSERT_NE(scene.waitingConversation, nullptr);
    scene.spareItem = client.makeItem("spare");
    std::string data = "outer";
    // The poke returns only after the forwarder's callback has returned, so nestedError and
    // nestedResult are already written.
    ASSERT_EQ(client.poke(scene.waitingConversation, data), DMLERR_NO_ERROR);
    EXPECT_EQ(data, "FFFFF");
    EXPECT_EQ(nestedError, DMLERR_NO_ERROR);
    EXPECT_EQ(nestedResult, "TTT");
    EXPECT_EQ(scene.nestedPokes, 1);
    EXPECT_EQ(scene.reentrantError, DMLERR_REENTRANCY);
    DdeFreeDataHandle(scene.spareItem);
    scene = NestedScene{};
}

// 3 servers and 4 client threads of 60 pokes each: 240 pokes in all, each of which must succeed.
TEST_F(TransportTest, ManyThreadsCallAndServeAtOnce) {
    constexpr int kServers = 3;
    constexpr int kClients = 4;
    constexpr int kPokes = 60;
    std::vector<std::unique_ptr<ServerThread>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(std::make_unique<ServerThread>("QIRO " + std::to_string(300 + i)));
        ASSERT_TRUE(servers.back()->ready());
    }
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value, because the loop variable changes while the threads run.
        clients.emplace_back([&, c] {
            Client client;
            std::vector<HCONV> conversations;
            for (int i = 0; i < kServers; ++i) {
                // A failed connect leaves nullptr in the vector; pokes that pick it are skipped
                // and so count as not good.
                conversations.push_back(client.connect("QIRO " + std::to_string(300 + i)));
            }
            // Seeding with c makes each thread's choice of servers differ from the others but
            // repeat from run to run.
            std::mt19937 random(c);
            for (int n = 0; n < kPokes; ++n) {
                // Every third poke is large: 100 KiB plus c, for example 102402 bytes for c = 2, n
                // = 3. That is above the 64 KiB at which the data-item tests find items in shared
                // memory. The other pokes are 40 + c bytes.
                size_t size = n % 3 == 0 ? 100 * 1024 + c : 40 + c;
                std::string data(size, static_cast<char>('a' + c));
                // The first byte carries n (0 to 59), so no two pokes from one thread carry the
                // same data.
                data[0] = static_cast<char>(n);
                std::string expected = inverted(data);
                HCONV conversation = conversations[random() % kServers];
                if (conversation != nullptr && client.poke(conversation, data) == DMLERR_NO_ERROR &&
                    data == expected) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(good.load(), kClients * kPokes);
    int pokes = 0;
    for (auto& server : servers) {
        pokes += server->pokes.load();
    }
    // The servers' poke counts must add up to exactly 240, so no poke was lost or served twice.
    EXPECT_EQ(pokes, kClients * kPokes);
}

}  // namespace
}  // namespace qiro::testing
