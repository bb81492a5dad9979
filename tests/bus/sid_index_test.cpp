// SPDX-License-Identifier: Apache-2.0
// The index by sid beside an instance's lists: services found in list order, and lookups that
// stay right through heavy adding and removing of sids that crowd the same slots.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bus/endpoint.h"
#include "bus/node_list.h"
#include "bus/service.h"
#include "bus/sid_index.h"

namespace qiro {
namespace {

// The sids programs use: a run of neighbours, and strides that share their low bits, which a
// table indexed by the low bits alone would pile into one slot.
std::vector<uint32_t> crowdedSids() {
    std::vector<uint32_t> sids;
    for (uint32_t i = 0; i < 3000; ++i) {
        sids.push_back(i);
        sids.push_back(0x10000u * (i + 1));
        sids.push_back(0xFFFFFFFFu - 4096u * i);
    }
    return sids;
}

TEST(SidIndexTest, EverySidIsFoundThroughAddingAndRemovingInAnyOrder) {
    std::vector<uint32_t> sids = crowdedSids();
    std::vector<std::unique_ptr<Service>> services;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    SidIndex index;
    for (uint32_t sid : sids) {
        services.push_back(std::make_unique<Service>(sid));
        endpoints.push_back(std::make_unique<Endpoint>(sid));
        ASSERT_TRUE(index.noteService(services.back().get()));
        ASSERT_TRUE(index.noteEndpoint(endpoints.back().get()));
    }
    // Every second sid leaves, services first for some and endpoints first for others.
    for (size_t i = 0; i < sids.size(); i += 2) {
        if (i % 4 == 0) {
            index.forgetService(services[i].get());
            EXPECT_EQ(index.firstService(sids[i]), nullptr);
            EXPECT_EQ(index.endpoint(sids[i]), endpoints[i].get()) << "the endpoint stays";
            index.forgetEndpoint(endpoints[i].get());
        } else {
            index.forgetEndpoint(endpoints[i].get());
            EXPECT_EQ(index.endpoint(sids[i]), nullptr);
            EXPECT_EQ(index.firstService(sids[i]), services[i].get()) << "the service stays";
            index.forgetService(services[i].get());
        }
    }
    for (size_t i = 0; i < sids.size(); ++i) {
        bool kept = i % 2 == 1;
        ASSERT_EQ(index.firstService(sids[i]), kept ? services[i].get() : nullptr) << sids[i];
        ASSERT_EQ(index.endpoint(sids[i]), kept ? endpoints[i].get() : nullptr) << sids[i];
    }
    // The others leave from the last to the first, as an instance's destruction takes them.
    for (size_t i = sids.size(); i-- > 0;) {
        if (i % 2 == 1) {
            index.forgetService(services[i].get());
            index.forgetEndpoint(endpoints[i].get());
        }
    }
    for (uint32_t sid : sids) {
        ASSERT_EQ(index.firstService(sid), nullptr);
        ASSERT_EQ(index.endpoint(sid), nullptr);
    }
}

TEST(SidIndexTest, AnEndpointThatIsNotTheIndexedOneIsNotForgotten) {
    SidIndex index;
    Endpoint indexed(7);
    Endpoint stray(7);
    ASSERT_TRUE(index.noteEndpoint(&indexed));
    index.forgetEndpoint(&stray);
    EXPECT_EQ(index.endpoint(7), &indexed);
}

// A list of services of a few sids, kept as an instance keeps its index: noted once linked,
// forgotten while still linked.
class ListedServices {
  public:
    Service* add(uint32_t sid, Service* before) {
        auto* service = new Service(sid);
        list.insert(service, before);
        EXPECT_TRUE(index.noteService(service));
        return service;
    }
    void remove(Service* service) {
        index.forgetService(service);
        list.remove(service);
        delete service;
    }

    NodeList list;
    SidIndex index;
};

TEST(SidIndexTest, TheFirstServiceOfASidInListOrderIsFound) {
    ListedServices services;
    Service* a = services.add(1, nullptr);
    Service* other = services.add(2, nullptr);
    Service* b = services.add(1, nullptr);
    EXPECT_EQ(services.index.firstService(1), a) << "added after the first";
    Service* c = services.add(1, other);
    EXPECT_EQ(services.index.firstService(1), a) << "put in between, still after the first";
    Service* d = services.add(1, a);
    EXPECT_EQ(services.index.firstService(1), d) << "put in ahead of the first";
    services.remove(d);
    EXPECT_EQ(services.index.firstService(1), a);
    services.remove(a);
    EXPECT_EQ(services.index.firstService(1), c) << "the next of the sid in list order";
    services.remove(b);
    EXPECT_EQ(services.index.firstService(1), c);
    services.remove(c);
    EXPECT_EQ(services.index.firstService(1), nullptr);
    EXPECT_EQ(services.index.firstService(2), other);
}

}  // namespace
}  // namespace qiro
