// SPDX-License-Identifier: Apache-2.0
// Data items and string handles: contents, growth, the size ceiling and who may free what.
#include <cstring>
#include <vector>

#include "tests/platform/process_usage.h"
#include "tests/platform/transport_fixture.h"

namespace qiro::testing {
namespace {

// Each test gets one client instance of its own.
class DataItemTest : public TransportTest {
  protected:
    Client client_;
};

TEST_F(DataItemTest, AddDataGrowsTheItemAndFillsGapsWithZeros) {
    HDDEDATA item = client_.makeItem("header");
    ASSERT_NE(item, nullptr);
    const BYTE tail[] = {'t', 'a', 'i', 'l'};
    // The offset 10 lies past the 6 bytes of "header", so bytes 6 to 9 become zeros and "tail"
    // fills 10 to 13: 14 bytes.
    item = DdeAddData(item, tail, sizeof tail, 10);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(client_.readItem(item), std::string("header\0\0\0\0tail", 14));
    // Overwriting inside the item keeps its size.
    item = DdeAddData(item, tail, 2, 0);
    EXPECT_EQ(client_.readItem(item), std::string("taader\0\0\0\0tail", 14));
    BYTE part[8] = {};
    // Only the 4 bytes from offset 10 to the end are copied, although the buffer holds 8.
    EXPECT_EQ(DdeGetData(item, part, sizeof part, 10), 4u);
    EXPECT_EQ(std::memcmp(part, "tail", 4), 0);
    EXPECT_EQ(DdeGetData(item, part, sizeof part, 14), 0u);
    // A null buffer makes DdeGetData return the item's full size.
    EXPECT_EQ(DdeGetData(item, nullptr, 0, 0), 14u);
    EXPECT_TRUE(DdeFreeDataHandle(item));
}

TEST_F(DataItemTest, GrowingIntoSharedMemoryKeepsTheContent) {
    std::string start = "0123456789";
    HDDEDATA item = client_.makeItem(start);
    std::string big(300 * 1024, 'q');
    // 300 KiB appended at offset 10 gives 307210 bytes, well past 64 KiB, so this growth crosses
    // into shared memory.
    item = DdeAddData(item, reinterpret_cast<const BYTE*>(big.data()),
                      static_cast<DWORD>(big.size()), static_cast<DWORD>(start.size()));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(client_.readItem(item) == start + big);
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(item, &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, start.size() + big.size());
    bytes[0] = 'X';  // changes through the access pointer are the item's content
    EXPECT_TRUE(DdeUnaccessData(item));
    EXPECT_FALSE(DdeUnaccessData(item));  // no access left to end
    EXPECT_EQ(client_.readItem(item)[0], 'X');
    EXPECT_TRUE(DdeFreeDataHandle(item));
}

// Items move into shared memory from 64 KiB on, whichever way they grew to their size.
TEST_F(DataItemTest, SharedMemoryStartsAt64KiB) {
    struct Case {
        size_t size;
        // shared is whether the accessed bytes must lie in a shared-memory buffer.
        bool grown;  // by DdeAddData from a small start, else made at once
        bool shared;
    };
    // The cases bracket the edge: 65535 bytes stays private even when grown, while 65536 is shared
    // both when grown and when made at once.
    const Case cases[] = {{40000, false, false}, {40000, true, false}, {65535, true, false},
                          {65536, false, true},  {65536, true, true},  {300000, true, true}};
    for (const Case& c : cases) {
        std::string bytes(c.size, 's');
        // A grown case starts at 1 byte, and DdeAddData at offset 0 then overwrites that byte and
        // grows the item to the full size.
        HDDEDATA item = c.grown ? client_.makeItem("s") : client_.makeItem(bytes);
        if (c.grown) {
            item = DdeAddData(item, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<DWORD>(bytes.size()), 0);
        }
        ASSERT_NE(item, nullptr);
        // The size pointer is null because only the address is checked, against the process's
        // mappings.
        BYTE* inside = DdeAccessData(item, nullptr);
        EXPECT_EQ(inSharedBuffer(inside), c.shared)
            << c.size << " bytes, " << (c.grown ? "grown" : "made at once");
        DdeUnaccessData(item);
        EXPECT_TRUE(DdeFreeDataHandle(item));
    }
}

// Freed shared buffers are kept for reuse, but not without bound: each holds a descriptor.
TEST_F(DataItemTest, FreeSharedBuffersAreKeptInBoundedNumber) {
    // Shared buffers already open before the test, so the first check measures only what this test
    // adds.
    int level = sharedBufferCount();
    std::vector<HDDEDATA> items;
    for (int i = 0; i < 64; ++i) {
        // 100000 bytes is above 65536, so each item needs a shared buffer.
        items.push_back(client_.makeItem(std::string(100 * 1000, 'p')));
        ASSERT_NE(items.back(), nullptr);
    }
    // At least 48 new buffers, which allows up to 16 to be reused from buffers freed earlier.
    EXPECT_GE(sharedBufferCount() - level, 64 - 16);
    for (HDDEDATA item : items) {
        DdeFreeDataHandle(item);
    }
    // After all 64 are freed, the kept buffers are bounded by 16 in absolute terms, not relative
    // to level.
    EXPECT_LE(sharedBufferCount(), 16);
}

TEST_F(DataItemTest, ItemsBeyondTheCeilingCannotBeMadeOrGrown) {
    // One byte past DDE_MAX_DATA_SIZE is refused.
    EXPECT_EQ(DdeCreateDataHandle(client_.instance(), nullptr, DDE_MAX_DATA_SIZE + 1, 0, nullptr, 0,
                                  HDATA_APPOWNED),
              nullptr);
    EXPECT_EQ(DdeGetLastError(client_.instance()), DMLERR_MEMORY_ERROR);
    HDDEDATA item = client_.makeItem("x");
    const BYTE byte = 1;
    // Writing 1 byte at offset DDE_MAX_DATA_SIZE would need one byte more than the ceiling.
    EXPECT_EQ(DdeAddData(item, &byte, 1, DDE_MAX_DATA_SIZE), nullptr);
    EXPECT_EQ(DdeAddData(item, &byte, 0xFFFFFFFF, 0xFFFFFFFF), nullptr);  // no wrap-around
    EXPECT_EQ(client_.readItem(item), "x");  // a refused growth leaves the item as it was
    EXPECT_TRUE(DdeFreeDataHandle(item));
}

TEST_F(DataItemTest, CreateTakesItsBytesFromTheSourceOffset) {
    const BYTE source[] = {'a', 'b', 'c', 'd', 'e'};
    // 3 bytes taken from offset 2 of the source: "cde".
    HDDEDATA item =
        DdeCreateDataHandle(client_.instance(), source, 3, 2, nullptr, 0, HDATA_APPOWNED);
    EXPECT_EQ(client_.readItem(item), "cde");
    DdeFreeDataHandle(item);
    // A null source gives an item of the requested size filled with zeros.
    item = DdeCreateDataHandle(client_.instance(), nullptr, 4, 0, nullptr, 0, HDATA_APPOWNED);
    EXPECT_EQ(client_.readItem(item), std::string(4, '\0'));
    DdeFreeDataHandle(item);
}

TEST_F(DataItemTest, StringHandlesBelongToTheirInstance) {
    HSZ name = DdeCreateStringHandleA(client_.instance(), "QIRO 9", CP_WINANSI);
    ASSERT_NE(name, nullptr);
    Client other;
    // The free from another instance is refused and the handle stays valid, so its owner's free
    // succeeds next.
    EXPECT_FALSE(DdeFreeStringHandle(other.instance(), name));
    EXPECT_TRUE(DdeFreeStringHandle(client_.instance(), name));
    std::string tooLong(256, 'n');
    // A name of 256 characters is refused.
    EXPECT_EQ(DdeCreateStringHandleA(client_.instance(), tooLong.c_str(), CP_WINANSI), nullptr);
    EXPECT_EQ(DdeCreateStringHandleA(0, "QIRO 9", CP_WINANSI), nullptr);
}

TEST_F(TransportTest, ClipboardFormatsAreStableAndDistinct) {
    UINT qiro = RegisterClipboardFormatA("QIRO");
    // Registered formats lie at 0xC000 and above.
    EXPECT_GE(qiro, 0xC000u);
    EXPECT_EQ(RegisterClipboardFormatA("QIRO"), qiro);
    EXPECT_EQ(RegisterClipboardFormatA("qiro"), qiro);  // names compare without case
    UINT other = RegisterClipboardFormatA("Other");
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, qiro);
    // An empty name gets no format and yields 0.
    EXPECT_EQ(RegisterClipboardFormatA(""), 0u);
}

}  // namespace
}  // namespace qiro::testing
