// SPDX-License-Identifier: Apache-2.0
// What one local peer's behaviour can do to the others: a caller that gives up while its service
// is busy must not leave its connection behind, and a service must never reach the data of
// pokes that the same process sends to other services.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/platform/process_usage.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

using namespace std::chrono_literals;

// The process's open descriptors once they have stopped changing for a while (about five
// seconds at most): what the transport's threads hold when they are idle.
int settledDescriptorCount() {
    int last = openDescriptorCount();
    for (int same = 0, i = 0; same < 10 && i < 250; ++i) {
        std::this_thread::sleep_for(20ms);
        int now = openDescriptorCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

class PeerIsolationTest : public TransportTest {};

// A service whose callback waits for a slow service of its own keeps dispatching meanwhile; the
// callers that give up and hang up during that wait are closed once the callback is done, however
// their poke arrived.
TEST_F(PeerIsolationTest, CallersThatGiveUpDuringANestedCallAreClosed) {
    ServerThread slow("QIRO 81", [](BYTE*, DWORD) {
        std::this_thread::sleep_for(300ms);
        return DDE_FACK;
    });
    ASSERT_TRUE(slow.ready());
    // The nesting service calls the slow one from its callback, through an instance of its own
    // made for that call: a caller's poke that comes meanwhile is served nested in that wait.
    std::atomic<int> served{0};
    ServerThread nesting("QIRO 80", [&served](BYTE*, DWORD) -> UINT {
        UINT answer = 0;
        {
            Client nested;
            HCONV toSlow = nested.connect("QIRO 81");
            std::string data = "nested";
            if (toSlow != nullptr && nested.poke(toSlow, data, 5000) == DMLERR_NO_ERROR) {
                answer = DDE_FACK;
            }
        }
        ++served;
        return answer;
    });
    ASSERT_TRUE(nesting.ready());
    {
        Client first;  // this thread's wait and wake descriptors, which stay, are made now
    }
    int baseline = settledDescriptorCount();
    constexpr int kCallers = 4;
    for (int i = 0; i < kCallers; ++i) {
        Client caller;
        HCONV conversation = caller.connect("QIRO 80");
        ASSERT_NE(conversation, nullptr);
        std::string data = "gives up";
        EXPECT_EQ(caller.poke(conversation, data, 50), DMLERR_POKEACKTIMEOUT);
    }
    for (int i = 0; i < 1000 && served.load() < kCallers; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(served.load(), kCallers);
    // Each caller's connection, channel and bells are gone again once the services are idle.
    EXPECT_EQ(settledDescriptorCount(), baseline);
}
// A service that keeps a pointer into a large request after answering it (as a worker thread of
// a buggy service would) may go on writing there; that must never reach what the same process
// later sends to another service, whether in a new item or in the same one sent again.
TEST_F(PeerIsolationTest, AServiceThatKeepsWritingIntoARequestCannotReachLaterPokesToOthers) {
    std::atomic<BYTE*> kept{nullptr};
    std::atomic<DWORD> keptSize{0};
    ServerThread keeper("QIRO 82", [&](BYTE* data, DWORD size) -> UINT {
        kept = data;
        keptSize = size;
        return DDE_FACK;
    });
    // The honest service answers with the bytes it got, after the keeper has written into what
    // it kept, at the moment the request sits in the honest service's hands.
    ServerThread honest("QIRO 83", [&](BYTE*, DWORD) -> UINT {
        if (BYTE* target = kept.load()) {
            std::memset(target, 'K', keptSize.load());
        }
        return DDE_FACK;
    });
    ASSERT_TRUE(keeper.ready());
    ASSERT_TRUE(honest.ready());
    constexpr size_t kLarge = 100 * 1024;  // in shared memory
    const UINT format = RegisterClipboardFormatA("QIRO");
    for (bool sameItem : {false, true}) {
        SCOPED_TRACE(sameItem ? "the same item sent again" : "a new item");
        kept = nullptr;
        Client client;
        HCONV toKeeper = client.connect("QIRO 82");
        HCONV toHonest = client.connect("QIRO 83");
        ASSERT_NE(toKeeper, nullptr);
        ASSERT_NE(toHonest, nullptr);
        auto send = [&](HDDEDATA item, HCONV conversation) {
            return DdeClientTransaction(reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE,
                                        conversation, nullptr, format, XTYP_POKE, 10000,
                                        nullptr) != nullptr;
        };
        HDDEDATA first = client.makeItem(std::string(kLarge, 'a'));
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(send(first, toKeeper));
        ASSERT_NE(kept.load(), nullptr);
        HDDEDATA second = first;
        if (!sameItem) {
            DdeFreeDataHandle(first);
            second = client.makeItem(std::string(kLarge, 'b'));
            ASSERT_NE(second, nullptr);
        }
        const std::string sent = client.readItem(second);
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(send(second, toHonest));
            EXPECT_TRUE(client.readItem(second) == sent)
                << "round " << round << ": the honest service got the keeper's bytes";
        }
        DdeFreeDataHandle(second);
        kept = nullptr;
    }
}

}  // namespace
}  // namespace qiro::testing
