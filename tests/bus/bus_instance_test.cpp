// SPDX-License-Identifier: Apache-2.0
// Instances, their registry, their services and endpoints, and the message loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "bus/bus_instance.h"
#include "bus/endpoint.h"
#include "bus/instance_registry.h"
#include "platform/win32_messages.h"
#include "tests/bus/bus_test_support.h"

namespace qiro {
namespace {

using testing::callOnce;
using testing::ScriptedService;
using testing::ServerThread;

// One sid shared by most tests here; kSid + 1 gives a second, distinct sid where a test needs one.
constexpr uint32_t kSid = 4242;

// Calls `sid` from a thread of its own, as a caller elsewhere on the machine would.
CallStatus callFromAnotherThread(uint32_t sid) {
    // Written only by the caller thread; the join() below orders that write before the return
    // reads it.
    CallStatus status = CallStatus::BusError;
    std::thread caller([&] {
        // A fresh instance on the new thread, so the call never goes through an instance that
        // belongs to the test's own thread.
        BusInstance* instance = createInstance();
        uint32_t type = 0;
        std::string reply;
        // Code 0 with an empty request gets the base answer, the description, so 16 bytes of reply
        // room hold an answer such as "here"; the call waits at most 5000 ms.
        status = callOnce(instance, sid, &type, 0, "", &reply, 16, 5000);
        delete instance;
    });
    caller.join();
    return status;
}

TEST(InstanceRegistryTest, FindsTheFirstInstanceOfTheCallingThreadOnly) {
    BusInstance* first = createInstance();
    BusInstance* second = createInstance();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->threadId, GetCurrentThreadId());
    // With two instances on one thread, the lookup gives the one created first.
    EXPECT_EQ(instanceRegistry().findForCurrentThread(), first);

    BusInstance* seenElsewhere = first;
    // seenElsewhere starts non-null, so the expectation below holds only if the other thread's
    // lookup really returned null.
    std::thread other([&] { seenElsewhere = instanceRegistry().findForCurrentThread(); });
    other.join();
    EXPECT_EQ(seenElsewhere, nullptr);

    delete first;
    // Once the first is deleted, the second becomes the thread's first instance.
    EXPECT_EQ(instanceRegistry().findForCurrentThread(), second);
    delete second;
    EXPECT_EQ(instanceRegistry().findForCurrentThread(), nullptr);
}

// A thread that ends without destroying its instance has it destroyed at its end, services and
// all, so that no later thread that gets the same id finds it.
TEST(InstanceRegistryTest, InstanceLeftByAnEndingThreadIsDestroyedWithIt) {
    int destroyed = 0;
    BusInstance* left = nullptr;
    std::thread owner([&] {
        left = createInstance();
        left->addService(new ScriptedService(kSid, nullptr, 0, nullptr, &destroyed), nullptr);
    });
    owner.join();
    // The service's destruction counter shows that the instance was torn down, with its services,
    // when the owning thread ended.
    EXPECT_EQ(destroyed, 1);
    bool stillRegistered = false;
    InstanceRegistry& registry = instanceRegistry();
    // The list is walked only between enter() and leave(), so no other thread changes it during
    // the walk.
    registry.enter();
    for (ListNode* node = registry.head; node != nullptr; node = node->next) {
        // left is only compared as an address and never dereferenced, as it has been destroyed.
        stillRegistered = stillRegistered || static_cast<BusInstance*>(node) == left;
    }
    registry.leave();
    EXPECT_FALSE(stillRegistered);
}

TEST(BusInstanceTest, SidNamesAreQiroBlankAndDecimal) {
    // One byte more than kSidNameMax for the terminating null.
    char name[kSidNameMax + 1];
    makeSidName(0, name);
    EXPECT_STREQ(name, "QIRO 0");
    // The largest uint32_t, ten digits, checks that the buffer fits the longest name.
    makeSidName(4294967295u, name);
    EXPECT_STREQ(name, "QIRO 4294967295");
}

TEST(BusInstanceTest, AddedServiceGetsARegisteredEndpointAndIsOwned) {
    BusInstance* instance = createInstance();
    ASSERT_NE(instance->ddeInstance, 0u);
    int destroyed = 0;
    auto* service = new ScriptedService(kSid, nullptr, 0, nullptr, &destroyed);
    // Result 1 means added; with no `before` service given.
    ASSERT_EQ(instance->addService(service, nullptr), 1);
    EXPECT_EQ(instance->findService(kSid), service);
    Endpoint* endpoint = instance->findEndpoint(kSid);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_NE(endpoint->nameHandle, nullptr);
    // A second add of the same service is refused with 0 because it already sits in a list, so
    // count stays 1.
    EXPECT_EQ(instance->addService(service, nullptr), 0) << "already in a list";
    EXPECT_EQ(instance->count, 1u);
    EXPECT_EQ(destroyed, 0);
    delete instance;
    EXPECT_EQ(destroyed, 1) << "the instance destroys the services it owns";
}

TEST(BusInstanceTest, ServiceInAnotherListIsRefusedAndStaysThere) {
    BusInstance* instance = createInstance();
    NodeList elsewhere;
    auto* service = new ScriptedService(kSid);
    elsewhere.insert(service, nullptr);
    EXPECT_EQ(instance->addService(service, nullptr), 0);
    // The refusal leaves the service's owner as the other list, untouched.
    EXPECT_EQ(service->owner, &elsewhere);
    EXPECT_EQ(instance->findEndpoint(kSid), nullptr);
    auto* stranger = new ScriptedService(kSid + 1);
    // A free service is still refused when the `before` it should go in front of belongs to
    // another list.
    EXPECT_EQ(instance->addService(stranger, service), 0) << "before is not ours";
    EXPECT_EQ(stranger->owner, nullptr);
    // stranger was refused, so it is the test's to delete.
    delete stranger;
    delete instance;
}

// The name can be connected to while the instance serves, and no longer once it is destroyed
// (with its thread), taking its services along.
TEST(BusInstanceTest, DestroyedInstanceCanNoLongerBeReached) {
    int destroyed = 0;
    ServerThread server([&](BusInstance* instance) {
        instance->addService(new ScriptedService(kSid, nullptr, 0, "here", &destroyed), nullptr);
    });
    EXPECT_EQ(callFromAnotherThread(kSid), CallStatus::Ok);
    // stop() gives run()'s result, 1 here because a service was still offered when the loop ended.
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(destroyed, 1);
    // The server thread deleted its instance on stopping, so the name is gone.
    EXPECT_EQ(callFromAnotherThread(kSid), CallStatus::NoService);
}

TEST(BusInstanceTest, RemoveServiceGivesTheServiceBackAndDropsTheEndpoint) {
    BusInstance* instance = createInstance();
    int destroyed = 0;
    auto* service = new ScriptedService(kSid, nullptr, 0, nullptr, &destroyed);
    ASSERT_EQ(instance->addService(service, nullptr), 1);
    // Removal gives the service back without destroying it: destroyed stays 0 and the owner is
    // cleared.
    EXPECT_EQ(instance->removeService(service), 1);
    EXPECT_EQ(service->owner, nullptr);
    EXPECT_EQ(instance->findEndpoint(kSid), nullptr);
    EXPECT_EQ(instance->removeService(service), 0) << "not ours any more";
    EXPECT_EQ(destroyed, 0);

    // A service whose endpoint is gone is still removed, with result 0.
    ASSERT_EQ(instance->addService(service, nullptr), 1);
    ASSERT_EQ(instance->dropEndpoint(instance->findEndpoint(kSid), true), 1);
    // Result 0 here only reports the missing endpoint; owner and count show the removal still
    // happened.
    EXPECT_EQ(instance->removeService(service), 0);
    EXPECT_EQ(service->owner, nullptr);
    EXPECT_EQ(instance->count, 0u);
    // A removed service is the caller's, so the test deletes it itself.
    delete service;
    EXPECT_EQ(destroyed, 1);
    delete instance;
}

TEST(BusInstanceTest, DeletingAServiceTakesItOutOfItsInstance) {
    BusInstance* instance = createInstance();
    auto* service = new ScriptedService(kSid);
    ASSERT_EQ(instance->addService(service, nullptr), 1);
    delete service;
    // Destroying a service unlinks it from its instance, with no call from the test.
    EXPECT_EQ(instance->count, 0u);
    EXPECT_EQ(instance->findService(kSid), nullptr);
    EXPECT_EQ(instance->findEndpoint(kSid), nullptr) << "removed through removeService";
    delete instance;
}

// Two services of one sid share one endpoint; removing either unregisters the name, so the
// other one can no longer be reached until a service of the sid is added again. The changes are
// made on the serving thread by a control service, as the instance belongs to that thread.
TEST(BusInstanceTest, TwoServicesOfOneSidShareTheirName) {
    // A separate sid, so control calls reach the control service and never the kSid services.
    constexpr uint32_t kControlSid = kSid + 1;
    constexpr uint32_t kRemoveSecond = 1;
    constexpr uint32_t kAddThird = 2;
    BusInstance* serving = nullptr;
    ScriptedService* second = nullptr;
    int removeResult = -1;
    ServerThread server([&](BusInstance* instance) {
        serving = instance;
        second = new ScriptedService(kSid, nullptr, 0, "second");
        instance->addService(new ScriptedService(kSid, nullptr, 0, "first"), nullptr);
        instance->addService(second, nullptr);
        // Runs on the serving thread inside its message loop, so the instance is only ever changed
        // by the thread it belongs to.
        auto control = [&](uint32_t code, uint8_t*, uint32_t, uint32_t* replyLength) {
            *replyLength = 0;
            if (code == kRemoveSecond) {
                removeResult = serving->removeService(second);
                // removeService returned the service to the caller, so deleting it here is the
                // only destruction.
                delete second;
            } else if (code == kAddThird) {
                serving->addService(new ScriptedService(kSid, nullptr, 0, "third"), nullptr);
            }
            return CallStatus::Ok;
        };
        instance->addService(new ScriptedService(kControlSid, control), nullptr);
    });
    BusInstance* caller = createInstance();
    uint32_t type = 0;
    std::string reply;
    ASSERT_EQ(callOnce(caller, kSid, &type, 0, "", &reply, 16), CallStatus::Ok);
    EXPECT_STREQ(reply.c_str(), "first") << "the earlier service in list order answers";

    // Reply capacity 0 is enough because the control handler answers with a reply length of 0.
    ASSERT_EQ(callOnce(caller, kControlSid, &type, kRemoveSecond, "", &reply, 0), CallStatus::Ok);
    EXPECT_EQ(removeResult, 1);
    EXPECT_EQ(callFromAnotherThread(kSid), CallStatus::NoService)
        << "the first service is still there, but its name is gone";

    ASSERT_EQ(callOnce(caller, kControlSid, &type, kAddThird, "", &reply, 0), CallStatus::Ok);
    // Adding a service of the sid again registers the name again, so calls reach it once more.
    EXPECT_EQ(callFromAnotherThread(kSid), CallStatus::Ok);
    // Returns 1 because the first, third and control services are still in the instance.
    EXPECT_EQ(server.stop(), 1);
    delete caller;
}

TEST(BusInstanceTest, UnregisterAllDestroysServicesAndDropsEveryEndpoint) {
    BusInstance* instance = createInstance();
    int destroyed = 0;
    instance->addService(new ScriptedService(1, nullptr, 0, nullptr, &destroyed), nullptr);
    instance->addService(new ScriptedService(2, nullptr, 0, nullptr, &destroyed), nullptr);
    // The endpoint for sid 3 has no service behind it.
    ASSERT_NE(instance->openEndpoint(3, false), nullptr) << "an endpoint as a call makes it";
    // One endpoint for each of the two services plus the opened one makes three.
    EXPECT_EQ(instance->endpoints.count, 3u);
    EXPECT_NE(instance->unregisterAll(), 0);
    // Unlike removeService, unregisterAll destroys the services it drops.
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(instance->count, 0u);
    EXPECT_EQ(instance->endpoints.count, 0u);
    delete instance;
}

TEST(BusInstanceTest, RunEndsOnTheQuitMessageAndTellsWhetherServicesAreLeft) {
    BusInstance* instance = createInstance();
    // PostQuitMessage queues WM_QUIT for this thread, so run() returns as soon as it reads it.
    PostQuitMessage(0);
    // 0 because the instance has no services.
    EXPECT_EQ(instance->run(), 0);
    instance->addService(new ScriptedService(kSid), nullptr);
    // Posting WM_QUIT to the thread's own id has the same effect as PostQuitMessage.
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
    // 1 because a service is left when the loop ends.
    EXPECT_EQ(instance->run(), 1);
    delete instance;
}

#if !defined(_WIN32)  // The Windows transport keeps no runtime directory to refuse.
// An instance whose runtime directory cannot be had has no DDE instance: it refuses every
// service (which stays the caller's), its calls give BusError, and it is destroyed cleanly.
TEST(BusInstanceTest, InstanceWithoutDdeRefusesServicesAndCalls) {
    const char* saved = std::getenv("QIRO_RUNTIME_DIR");
    // Copied at once, as setenv may invalidate the pointer getenv returned.
    std::string restore = saved != nullptr ? saved : "";
    setenv("QIRO_RUNTIME_DIR", "/nonexistent/qiro/run", 1);
    BusInstance* instance = createInstance();
    // Restored right after creation, so that only this instance is made with the unusable
    // directory.
    setenv("QIRO_RUNTIME_DIR", restore.c_str(), 1);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->ddeInstance, 0u);
    int destroyed = 0;
    auto* service = new ScriptedService(kSid, nullptr, 0, nullptr, &destroyed);
    EXPECT_EQ(instance->addService(service, nullptr), 0);
    EXPECT_EQ(service->owner, nullptr);
    uint32_t type = 0;
    std::string reply;
    // Without a DDE instance the call fails with BusError rather than NoService.
    EXPECT_EQ(callOnce(instance, kSid, &type, 0, "", &reply, 4), CallStatus::BusError);
    EXPECT_EQ(instance->unregisterAll(), 0);
    EXPECT_EQ(instance->count, 0u);
    delete instance;
    EXPECT_EQ(destroyed, 0) << "a refused service is not the instance's to destroy";
    // The refused service stayed the test's, so the test deletes it.
    delete service;
}
#endif

}  // namespace
}  // namespace qiro
