// SPDX-License-Identifier: Apache-2.0
#include "bus/message_header.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace qiro {
namespace {

// The offsets fix a 24-byte layout of six 4-byte fields with no padding. The byte comparison then
// shows each integer is stored least significant byte first: type 0x01020304 reads 04 03 02 01,
// and code 0xA0B0C0D0 reads D0 C0 B0 A0.
TEST(MessageHeaderTest, FieldsLieAtTheirOffsetsInLittleEndianOrder) {
    EXPECT_EQ(offsetof(MessageHeader, magic), 0u);
    EXPECT_EQ(offsetof(MessageHeader, sid), 4u);
    EXPECT_EQ(offsetof(MessageHeader, type), 8u);
    EXPECT_EQ(offsetof(MessageHeader, code), 12u);
    EXPECT_EQ(offsetof(MessageHeader, lengthOrStatus), 16u);
    EXPECT_EQ(offsetof(MessageHeader, capacityOrLength), 20u);

    // The braces fill the fields in declaration order: magic, sid, type, code, lengthOrStatus,
    // capacityOrLength.
    MessageHeader header{kRequestMagic, 1, 0x01020304, 0xA0B0C0D0, 10, 0xFFFFFFFF};
    unsigned char bytes[24];
    std::memcpy(bytes, &header, sizeof bytes);
    // The first four bytes must be the characters Q, i, r, C, so kRequestMagic is the integer
    // whose in-memory bytes spell those letters.
    const unsigned char expected[24] = {'Q',  'i',  'r',  'C',  0x01, 0x00, 0x00, 0x00,
                                        0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0,
                                        0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

TEST(MessageHeaderTest, ReplyMagicIsTheLettersQirR) {
    uint32_t magic = kReplyMagic;
    EXPECT_EQ(std::memcmp(&magic, "QirR", 4), 0);
    EXPECT_NE(kReplyMagic, kRequestMagic);
}

TEST(MessageHeaderTest, StatusNamesCoverTheEightStatusesOnly) {
    const char* names[] = {"Ok",           "NoService", "UnknownCode", "BadRequest",
                           "ReplyTooLong", "BusError",  "Timeout",     "WrongType"};
    // The values 0 to 7 map to the names in this exact order. Any value from 8 up yields nullptr,
    // so a caller must check for null before printing a name.
    for (uint32_t value = 0; value < 8; ++value) {
        ASSERT_NE(callStatusName(CallStatus(value)), nullptr) << value;
        EXPECT_STREQ(callStatusName(CallStatus(value)), names[value]);
    }
    EXPECT_EQ(callStatusName(CallStatus(8)), nullptr);
    EXPECT_EQ(callStatusName(CallStatus(0xFFFFFFFF)), nullptr);
}

}  // namespace
}  // namespace qiro
