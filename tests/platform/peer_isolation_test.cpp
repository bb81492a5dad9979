// SPDX-License-Identifier: Apache-2.0
// What one local peer's behaviour can do to the others: a caller that gives up while its service
// is busy must not leave its connection behind, and a service must never reach the data of
// pokes that the same process sends to other services.
#include <unistd.h>

#include <atomic>
#include <chrono>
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
}  // namespace
}  // namespace qiro::testing
