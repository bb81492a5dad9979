// SPDX-License-Identifier: Apache-2.0
// The serving side's answer to one request record, and the bus callback's answers to DDE.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bus/bus_callback.h"
#include "bus/bus_instance.h"
#include "tests/bus/bus_test_support.h"

namespace qiro {
namespace {

using testing::ScriptedService;

// The sid and type that the fixture's ScriptedService offers.
constexpr uint32_t kSid = 10;
constexpr uint32_t kType = 3;

// Each code drives answerRequest into one branch of its reply rules.
enum Code : uint32_t {
    kEcho = 1,
    kRefuseAfterWriting = 2,  // sets a reply length of 10, then returns UnknownCode
    kOverrun = 3,             // claims one byte more than the room
    kOddStatus = 4,           // returns 9, a value without a name
    kReportRoom = 5,          // replies with the room and request length it saw
};

// Here data holds the request on entry and the reply on return. On entry *replyLength is the room
// the dispatch allows; on return it is the reply's length.
CallStatus scriptedAnswer(uint32_t code, uint8_t* data, uint32_t length, uint32_t* replyLength) {
    switch (code) {
        case kEcho:
            return testing::echo(code, data, length, replyLength);
        case kRefuseAfterWriting:
            *replyLength = 10;
            return CallStatus::UnknownCode;
        case kOverrun:
            *replyLength += 1;
            return CallStatus::Ok;
        case kOddStatus:
            return CallStatus(9);
        case kReportRoom: {
            // Reports what the handler was given: the room, capped to the body that is present,
            // and the request length. That makes an 8-byte reply.
            uint32_t seen[2] = {*replyLength, length};
            std::memcpy(data, seen, sizeof seen);
            *replyLength = sizeof seen;
            return CallStatus::Ok;
        }
    }
    return CallStatus::UnknownCode;
}

// The record is the header followed by bodySize bytes of 0xAB. requestLength and capacity are only
// claims and may exceed the body, which is how the BadRequest and capping cases are built.
std::vector<uint8_t> makeRecord(uint32_t type, uint32_t code, uint32_t requestLength,
                                uint32_t capacity, uint32_t bodySize, uint32_t sid = kSid) {
    std::vector<uint8_t> record(kHeaderSize + bodySize, 0xAB);
    MessageHeader header{kRequestMagic, sid, type, code, requestLength, capacity};
    std::memcpy(record.data(), &header, kHeaderSize);
    return record;
}

// Reads the header back after answerRequest has rewritten the record in place.
MessageHeader headerOf(const std::vector<uint8_t>& record) {
    MessageHeader header;
    std::memcpy(&header, record.data(), kHeaderSize);
    return header;
}

// Each test has one instance on its own thread, serving kSid, so answerRequest on that thread
// reaches it.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        instance = createInstance();
        ASSERT_NE(instance->ddeInstance, 0u);
        // addService returns 1 on success, and the ScriptedService then belongs to the instance.
        ASSERT_EQ(instance->addService(new ScriptedService(kSid, scriptedAnswer, kType), nullptr),
                  1);
    }
    void TearDown() override { delete instance; }
    BusInstance* instance = nullptr;
};

// One request record and the reply header expected for it: the status goes in lengthOrStatus and
// the reply length in capacityOrLength.
struct DispatchCase {
    const char* name;
    uint32_t sid, type, code, requestLength, capacity, bodySize;
    CallStatus status;
    uint32_t replyLength;
    uint32_t replyType;
};

class DispatchStatusTest : public DispatchTest,
                           public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchStatusTest, RewritesTheRecordIntoItsReply) {
    const DispatchCase& c = GetParam();
    std::vector<uint8_t> record =
        makeRecord(c.type, c.code, c.requestLength, c.capacity, c.bodySize, c.sid);
    // answerRequest returns 1 when it turned the record into a reply.
    ASSERT_EQ(answerRequest(record.data(), uint32_t(record.size())), 1);
    MessageHeader reply = headerOf(record);
    EXPECT_EQ(reply.magic, kReplyMagic);
    EXPECT_EQ(reply.sid, c.sid);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.type, c.replyType);
    EXPECT_EQ(reply.lengthOrStatus, uint32_t(c.status));
    EXPECT_EQ(reply.capacityOrLength, c.replyLength);
}

// Some cases have numbers worth tracing. Echo has 6 request bytes, room 8 and an 8-byte body, so
// it replies with 6 bytes. In WrongTypeBeforeBadRequest, 50 claimed bytes exceed the 4-byte body,
// yet the type is checked first. In RoomCutToTheData, the room of 100 shrinks to the 40 bytes
// present. Refusals and overruns report a reply length of 0. Code 0 with no body wants the
// description but has no room.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DispatchStatusTest,
    ::testing::Values(DispatchCase{"Echo", kSid, kType, kEcho, 6, 8, 8, CallStatus::Ok, 6, kType},
                      DispatchCase{"NoServiceForSid", 11, kType, kEcho, 0, 0, 0,
                                   CallStatus::NoService, 0, kType},
                      DispatchCase{"WrongTypeCarriesTheServicesType", kSid, 99, kEcho, 4, 4, 4,
                                   CallStatus::WrongType, 0, kType},
                      DispatchCase{"WrongTypeBeforeBadRequest", kSid, 99, kEcho, 50, 0, 4,
                                   CallStatus::WrongType, 0, kType},
                      DispatchCase{"RequestLongerThanTheData", kSid, kType, kEcho, 5, 0, 4,
                                   CallStatus::BadRequest, 0, kType},
                      DispatchCase{"RoomCutToTheData", kSid, kType, kReportRoom, 8, 100, 40,
                                   CallStatus::Ok, 8, kType},
                      DispatchCase{"ReplyBeyondTheRoom", kSid, kType, kOverrun, 0, 100, 40,
                                   CallStatus::ReplyTooLong, 0, kType},
                      DispatchCase{"RefusalDropsTheReplyLength", kSid, kType, kRefuseAfterWriting,
                                   0, 20, 20, CallStatus::UnknownCode, 0, kType},
                      DispatchCase{"UnnamedStatusPassesThrough", kSid, kType, kOddStatus, 0, 20, 20,
                                   CallStatus(9), 0, kType},
                      DispatchCase{"HeaderAloneAsksForTheDescriptionWithoutRoom", kSid, kType, 0, 0,
                                   0, 0, CallStatus::ReplyTooLong, 0, kType}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// The capacity claims 100, but only 40 body bytes exist, so the handler sees 40.
TEST_F(DispatchTest, HandlerSeesTheCappedRoomAndTheRequestLength) {
    std::vector<uint8_t> record = makeRecord(kType, kReportRoom, 8, 100, 40);
    ASSERT_EQ(answerRequest(record.data(), uint32_t(record.size())), 1);
    uint32_t seen[2];
    std::memcpy(seen, record.data() + kHeaderSize, sizeof seen);
    EXPECT_EQ(seen[0], 40u) << "room";
    EXPECT_EQ(seen[1], 8u) << "request length";
}

TEST_F(DispatchTest, RecordsThatAreNoRequestsAreLeftUntouched) {
    std::vector<uint8_t> tooShort = makeRecord(kType, kEcho, 0, 0, 0);
    // One byte short of a full header.
    tooShort.pop_back();
    std::vector<uint8_t> before = tooShort;
    EXPECT_EQ(answerRequest(tooShort.data(), uint32_t(tooShort.size())), 0);
    EXPECT_EQ(tooShort, before);

    std::vector<uint8_t> wrongMagic = makeRecord(kType, kEcho, 0, 0, 4);
    // Any magic other than kRequestMagic means the record is not a request.
    std::memcpy(wrongMagic.data(), "QirR", 4);
    before = wrongMagic;
    EXPECT_EQ(answerRequest(wrongMagic.data(), uint32_t(wrongMagic.size())), 0);
    EXPECT_EQ(wrongMagic, before);
}

TEST_F(DispatchTest, ThreadWithoutInstanceAnswersBusError) {
    std::vector<uint8_t> record = makeRecord(kType, kEcho, 0, 0, 0);
    int answered = -1;
    // This thread has no instance. The record is still answered, with BusError.
    std::thread other([&] { answered = answerRequest(record.data(), uint32_t(record.size())); });
    other.join();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(headerOf(record).lengthOrStatus, uint32_t(CallStatus::BusError));
    EXPECT_EQ(headerOf(record).magic, kReplyMagic);
}

// A thread that owns two instances serves every request with the services of the one it made
// first, whichever received the request.
TEST_F(DispatchTest, SecondInstanceOfAThreadIsNotTheOneThatServes) {
    // The second instance is created after the fixture's, so it does not serve, and sid 20 gets
    // NoService.
    BusInstance* second = createInstance();
    ASSERT_EQ(second->addService(new ScriptedService(20, scriptedAnswer, kType), nullptr), 1);
    std::vector<uint8_t> record = makeRecord(kType, kEcho, 0, 0, 0, 20);
    ASSERT_EQ(answerRequest(record.data(), uint32_t(record.size())), 1);
    EXPECT_EQ(headerOf(record).lengthOrStatus, uint32_t(CallStatus::NoService));
    delete second;
}

// The instance that serves a thread's requests is found again whenever the thread's instances
// change: a request after the first instance is gone reaches the one left, and after that one
// is gone too, none (each answered once before the change, so a kept answer would be stale).
TEST_F(DispatchTest, ServingInstanceFollowsTheThreadsInstancesAsTheyChange) {
    auto statusFor = [](uint32_t sid) {
        std::vector<uint8_t> record = makeRecord(kType, kEcho, 0, 0, 0, sid);
        EXPECT_EQ(answerRequest(record.data(), uint32_t(record.size())), 1);
        return CallStatus(headerOf(record).lengthOrStatus);
    };
    BusInstance* second = createInstance();
    ASSERT_EQ(second->addService(new ScriptedService(20, scriptedAnswer, kType), nullptr), 1);
    EXPECT_EQ(statusFor(kSid), CallStatus::Ok);
    // Once the first instance is deleted, the second becomes the serving one.
    delete instance;
    instance = nullptr;
    EXPECT_EQ(statusFor(20), CallStatus::Ok);
    EXPECT_EQ(statusFor(kSid), CallStatus::NoService);
    delete second;
    // With no instance left on the thread, the answer is BusError.
    EXPECT_EQ(statusFor(20), CallStatus::BusError);
    instance = createInstance();
    ASSERT_EQ(instance->addService(new ScriptedService(30, scriptedAnswer, kType), nullptr), 1);
    EXPECT_EQ(statusFor(30), CallStatus::Ok);
}

TEST(BusCallbackTest, AcceptsConnectionsAndRefusesWhatIsNoPokeWithData) {
    auto answer = [](UINT type) {
        return reinterpret_cast<uintptr_t>(
            busCallback(type, 0, nullptr, nullptr, nullptr, nullptr, 0, 0));
    };
    // A connection is accepted with TRUE. Requests, executes and a poke without data all get 0.
    EXPECT_EQ(answer(XTYP_CONNECT), uintptr_t(TRUE));
    EXPECT_EQ(answer(XTYP_REQUEST), 0u);
    EXPECT_EQ(answer(XTYP_EXECUTE), 0u);
    EXPECT_EQ(answer(XTYP_POKE), 0u) << "a poke without data";
}

}  // namespace
}  // namespace qiro
