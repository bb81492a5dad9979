// SPDX-License-Identifier: Apache-2.0
// The list of exported sids and the bus as a peer sees it through it.
#include "tcp_to_bus/export_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace qiro {
namespace {

// Records the calls that reach it and answers each with Ok.
class RecordingBus final : public CallTarget {
  public:
    CallStatus call(uint32_t sid, uint32_t*, uint32_t, BufferPiece*, uint32_t, BufferPiece*,
                    uint32_t, uint32_t) override {
        calls.push_back(sid);
        return CallStatus::Ok;
    }
    std::vector<uint32_t> calls;
};

// Each entry is expected to be accepted; a refused one fails the test with its text and error, but
// the entries after it are still added because EXPECT does not stop the loop.
ExportList exporting(std::initializer_list<const char*> texts) {
    ExportList list;
    // One error string serves every entry and is read only when add returns false.
    std::string error;
    for (const char* text : texts)
        EXPECT_TRUE(list.add(text, error)) << text << ": " << error;
    return list;
}

TEST(ExportListTest, SingleSidsAndRanges) {
    // A single sid, an inclusive range, the largest uint32 and a one-sid range reach both ends of
    // the 32-bit space.
    const ExportList list = exporting({"200", "1000-1009", "4294967295", "0-0"});
    struct Case {
        uint32_t sid;
        bool exported;
    };
    // Each bound is paired with its neighbours. 1000 and 1009 in, 999 and 1010 out shows the range
    // includes both ends. 4294967294 out shows the top entry covers one sid only.
    for (const Case& c : std::vector<Case>{{200, true},
                                           {199, false},
                                           {201, false},
                                           {1000, true},
                                           {1009, true},
                                           {1005, true},
                                           {999, false},
                                           {1010, false},
                                           {4294967295u, true},
                                           {4294967294u, false},
                                           {0, true},
                                           {1, false}})
        EXPECT_EQ(list.allows(c.sid), c.exported) << c.sid;
}

// A list that was never given an entry restricts nothing; it does not export nothing.
TEST(ExportListTest, EmptyListExportsEverySid) {
    const ExportList list;
    EXPECT_TRUE(list.allows(0));
    EXPECT_TRUE(list.allows(123456));
}

TEST(ExportListTest, MalformedEntriesAreRefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // 4294967296 is one past the uint32 maximum, so an overflowing value is refused rather than
    // wrapped. The empty text and a leading space are refused too. Only a reversed range gets its
    // own reason, which is matched as a substring of the error.
    for (const Case& c : std::vector<Case>{{"", "expected SID or FIRST-LAST"},
                                           {"12x", "expected SID or FIRST-LAST"},
                                           {"-5", "expected SID or FIRST-LAST"},
                                           {"5-", "expected SID or FIRST-LAST"},
                                           {"1-2-3", "expected SID or FIRST-LAST"},
                                           {" 7", "expected SID or FIRST-LAST"},
                                           {"4294967296", "expected SID or FIRST-LAST"},
                                           {"99999999999", "expected SID or FIRST-LAST"},
                                           {"20-10", "ends before it begins"}}) {
        ExportList list;
        std::string error;
        EXPECT_FALSE(list.add(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        // A refused entry leaves nothing behind, so the list is still empty.
        EXPECT_TRUE(list.empty()) << c.text;
    }
}

TEST(ExportListTest, OtherSidsGetNoServiceWithoutABusCallAndTheirTypeUntouched) {
    RecordingBus bus;
    const ExportList list = exporting({"200-201"});
    // ExportedCalls wraps the bus and consults the list before anything reaches it.
    ExportedCalls calls(bus, list);
    // 77 is a marker: if a refused call wrote the type, the next check would see it change.
    uint32_t type = 77;
    // 300 lies outside 200-201, so NoService comes from ExportedCalls itself, with no bus call
    // recorded.
    EXPECT_EQ(calls.call(300, &type, 1, nullptr, 0, nullptr, 0, 0), CallStatus::NoService);
    EXPECT_EQ(type, 77u);
    EXPECT_TRUE(bus.calls.empty());
    // 201, the upper bound of the range, is forwarded, and it is the only sid the bus has seen.
    EXPECT_EQ(calls.call(201, &type, 1, nullptr, 0, nullptr, 0, 0), CallStatus::Ok);
    EXPECT_EQ(bus.calls, std::vector<uint32_t>{201});
}

}  // namespace
}  // namespace qiro
