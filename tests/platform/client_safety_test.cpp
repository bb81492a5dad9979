// SPDX-License-Identifier: Apache-2.0
// The calling side under faults: pokes that time out while their bytes still wait to be sent,
// nested pokes on one thread, huge pokes, and conversations whose server stopped answering.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/shared_pool.h"
#include "tests/platform/process_usage.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to 10 s for `done`; false when it never came.
template <typename Done>
bool waitFor(Done done) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A server whose callback holds the first poke that starts with 'w' until released, and checks
// that every other poke is one byte repeated (which each request of these tests is).
class HoldingServer {
  public:
    explicit HoldingServer(const char* name)
        : thread(name, [this](BYTE* data, DWORD size) { return handle(data, size); }) {}
    UINT handle(BYTE* data, DWORD size) {
        if (size > 0 && data[0] == 'w' && !held.exchange(true)) {
            waitFor([&] { return released.load(); });
            return DDE_FACK;
        }
        bool uniform = true;
        for (DWORD i = 1; i < size && uniform; ++i) {
            uniform = data[i] == data[0];
        }
        ++(uniform ? whole : mixed);
        return DDE_FACK;
    }

    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::atomic<int> whole{0};
    std::atomic<int> mixed{0};
    ServerThread thread;
};

// Pokes that give up while most of their bytes still wait in the connection: once the server
// reads again it must receive exactly what each caller sent, although the callers' items are
// freed and their memory reused by then.
TEST_F(TransportTest, TimedOutPokeNeverSendsFreedMemory) {
    qiro::platform::setSharedMemoryEnabled(false);  // the bytes travel in the frames
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);    // freed items are reused, not unmapped
    HoldingServer server("QIRO 210");
    ASSERT_TRUE(server.thread.ready());
    Client client;
    constexpr int kStuck = 3;
    HCONV holder = client.connect("QIRO 210");
    HCONV stuck[kStuck];
    for (HCONV& conversation : stuck) {
        conversation = client.connect("QIRO 210");
        ASSERT_NE(conversation, nullptr);
    }
    ASSERT_NE(holder, nullptr);
    std::string hold = "w";
    ASSERT_EQ(client.poke(holder, hold, 50), DMLERR_POKEACKTIMEOUT);
    ASSERT_TRUE(waitFor([&] { return server.held.load(); }));
    constexpr size_t kSize = 4 * 1024 * 1024;
    for (int i = 0; i < kStuck; ++i) {
        std::string data(kSize, static_cast<char>('a' + i));
        EXPECT_EQ(client.poke(stuck[i], data, 30), DMLERR_POKEACKTIMEOUT);
    }
    // New items of the same size take the freed memory over with other bytes.
    std::string filler(kSize, 'z');
    HDDEDATA fillers[kStuck];
    for (HDDEDATA& item : fillers) {
        item = client.makeItem(filler);
    }
    server.released = true;
    // Pokes on a fresh conversation keep this thread's loop turning, which sends what waits.
    HCONV probe = client.connect("QIRO 210");
    ASSERT_NE(probe, nullptr);
    for (int round = 0; round < 200 && server.whole + server.mixed < kStuck + 1; ++round) {
        std::string ping = "p";
        client.poke(probe, ping, 100);
    }
    EXPECT_EQ(server.mixed.load(), 0) << "a request carried bytes its caller never sent";
    EXPECT_GT(server.whole.load(), 1) << "the delayed requests never arrived";
    for (HDDEDATA item : fillers) {
        DdeFreeDataHandle(item);
    }
    qiro::platform::setSharedMemoryEnabled(true);
}

// The nested-poke scene: the test thread T pokes a shared item to X, whose callback waits until
// T, while waiting, has served a poke from thread U and made a poke of its own from inside that
// service. X then scribbles on the data and refuses: T's item must still hold what T sent, not
// what the nested poke sent.
struct NestedPokeScene {
    std::atomic<bool> outerArrived{false};
    std::atomic<bool> nestedDone{false};
    UINT nestedError = DMLERR_SYS_ERROR;
};
NestedPokeScene nested;
constexpr size_t kNestedSize = 256 * 1024;

HDDEDATA pokeFromNestedService(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    if (type == XTYP_CONNECT) {
        return reinterpret_cast<HDDEDATA>(TRUE);
    }
    Client inner;
    HCONV conversation = inner.connect("QIRO 222");
    std::string data(kNestedSize, 'B');
    nested.nestedError =
        conversation != nullptr ? inner.poke(conversation, data) : DMLERR_NO_CONV_ESTABLISHED;
    nested.nestedDone = true;
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(DDE_FACK));
}

TEST_F(TransportTest, NestedPokeOnTheWaitingThreadKeepsItsOwnSafetyCopy) {
    ServerThread refuser("QIRO 221", [](BYTE* data, DWORD size) {
        nested.outerArrived = true;
        waitFor([] { return nested.nestedDone.load(); });
        std::memset(data, 'x', size);
        return 0u;
    });
    ServerThread acknowledger("QIRO 222");
    ASSERT_TRUE(refuser.ready());
    ASSERT_TRUE(acknowledger.ready());
    DWORD local = 0;
    ASSERT_EQ(DdeInitializeA(&local, pokeFromNestedService, kBusFlags, 0), DMLERR_NO_ERROR);
    HSZ name = DdeCreateStringHandleA(local, "QIRO 220", CP_WINANSI);
    ASSERT_NE(DdeNameService(local, name, nullptr, DNS_REGISTER), nullptr);
    std::thread other([] {
        if (!waitFor([] { return nested.outerArrived.load(); })) {
            return;
        }
        Client client;
        HCONV conversation = client.connect("QIRO 220");
        std::string data = "u";
        if (conversation != nullptr) {
            client.poke(conversation, data);
        }
    });
    Client client;
    HCONV conversation = client.connect("QIRO 221");
    ASSERT_NE(conversation, nullptr);
    std::string data(kNestedSize, 'A');
    EXPECT_EQ(client.poke(conversation, data), DMLERR_NOTPROCESSED);
    other.join();
    EXPECT_EQ(nested.nestedError, DMLERR_NO_ERROR);
    EXPECT_TRUE(data == std::string(kNestedSize, 'A'));
    DdeFreeStringHandle(local, name);
    DdeUninitialize(local);
}

// The safety copy of a huge poke is not kept once the poke is over.
TEST_F(TransportTest, HugePokeGivesItsMemoryBack) {
    ServerThread server("QIRO 230", [](BYTE* data, DWORD size) {
        data[size - 1] = '!';
        return DDE_FACK;
    });
    ASSERT_TRUE(server.ready());
    Client client;
    HCONV conversation = client.connect("QIRO 230");
    ASSERT_NE(conversation, nullptr);
    constexpr size_t kHuge = 48 * 1024 * 1024;
    long before = anonymousKib();
    {
        std::string data(kHuge, 'h');
        ASSERT_EQ(client.poke(conversation, data, 60000), DMLERR_NO_ERROR);
        EXPECT_EQ(data[kHuge - 1], '!');
    }
    long after = anonymousKib();
    if (before < 0) {
        GTEST_SKIP() << "resident memory cannot be measured in this build";
    }
    EXPECT_LT(after - before, 16 * 1024) << "KiB still held after the poke";
}

// Pokes made while an earlier one is unanswered must not pile up behind it with what they hold;
// once the server answers again, the same conversation serves.
TEST_F(TransportTest, PokesAfterATimeOutDoNotPileUpDescriptors) {
    HoldingServer server("QIRO 240");
    ASSERT_TRUE(server.thread.ready());
    int level = openDescriptorCount();
    {
        Client client;
        HCONV conversation = client.connect("QIRO 240");
        ASSERT_NE(conversation, nullptr);
        constexpr size_t kSize = 100 * 1000;  // in shared memory
        std::string data(kSize, 'w');
        ASSERT_EQ(client.poke(conversation, data, 50), DMLERR_POKEACKTIMEOUT);
        ASSERT_TRUE(waitFor([&] { return server.held.load(); }));
        for (int i = 0; i < 60; ++i) {
            data.assign(kSize, static_cast<char>('a' + i % 20));
            EXPECT_EQ(client.poke(conversation, data, 10), DMLERR_POKEACKTIMEOUT);
            EXPECT_TRUE(data == std::string(kSize, static_cast<char>('a' + i % 20)));
        }
        EXPECT_LT(openDescriptorCount() - level, 24);
        server.released = true;
        data.assign(kSize, 's');
        EXPECT_EQ(client.poke(conversation, data, 10000), DMLERR_NO_ERROR);
        EXPECT_EQ(server.whole.load(), 1) << "only the last poke reached the server";
        EXPECT_EQ(server.mixed.load(), 0);
    }
    server.thread.stop();
    EXPECT_LE(openDescriptorCount() - level, 16) << "descriptors left after the instance ended";
}

// A poke that could not even be sent (here: no descriptor left to pass its buffer) says nothing
// of the server, which may still be writing into the buffer of an earlier poke that timed out.
// That buffer must never serve another item.
TEST_F(TransportTest, LocalSendFailureNeverRecyclesABufferTheServerMayStillWrite) {
    std::atomic<bool> released{false};
    std::atomic<int> written{0};
    ServerThread server("QIRO 250", [&](BYTE* data, DWORD size) {
        if (data[0] == 'x') {
            waitFor([&] { return released.load(); });
            std::memset(data, 'S', size);  // late, into the buffer the client set aside
            ++written;
        }
        return DDE_FACK;
    });
    ASSERT_TRUE(server.ready());
    Client client;
    HCONV conversation = client.connect("QIRO 250");
    ASSERT_NE(conversation, nullptr);
    constexpr size_t kSize = 100 * 1000;  // in shared memory
    std::string first(kSize, 'x');
    ASSERT_EQ(client.poke(conversation, first, 50), DMLERR_POKEACKTIMEOUT);
    // No descriptor can be made now: the next poke fails before it reaches the server.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    int lowestFree = dup(0);  // descriptors are numbered from the lowest free one
    close(lowestFree);
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    HDDEDATA second = client.makeItem(std::string(kSize, 'y'));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    DdeClientTransaction(reinterpret_cast<BYTE*>(second), DDE_DATA_IS_HANDLE, conversation, nullptr,
                         RegisterClipboardFormatA("QIRO"), XTYP_POKE, 50, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // New items take whatever buffers the pool has; the server then writes late.
    std::vector<HDDEDATA> items;
    for (int i = 0; i < 8; ++i) {
        items.push_back(client.makeItem(std::string(kSize, 'c')));
        ASSERT_NE(items.back(), nullptr);
    }
    released = true;
    ASSERT_TRUE(waitFor([&] { return written.load() == 1; }));
    for (HDDEDATA item : items) {
        EXPECT_TRUE(client.readItem(item) == std::string(kSize, 'c'));
        DdeFreeDataHandle(item);
    }
    DdeFreeDataHandle(second);
}

}  // namespace
}  // namespace qiro::testing
