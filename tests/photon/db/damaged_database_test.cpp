// SPDX-License-Identifier: Apache-2.0
// Damaged databases: each gives an error that names what is wrong and where, from the reader
// and from `phabdb check`, and never a crash.
#include <gtest/gtest.h>

#include <functional>

#include "db_fixtures.h"
#include "photon/db/widget_db.h"
#include "photon/db/widget_db_write.h"
#include "tool_runner.h"

namespace photon::db {
namespace {

using testing::assembleDatabase;

// Table-driven tests feed the reader and the `phabdb check` tool damaged databases, and each run
// must fail with an error whose `what` and `where` contain the expected substrings. Each `Damage`
// builds its bytes lazily, mostly by editing one line of `kGood` through `replaced` or by patching
// raw bytes after `assembleDatabase` or `withPicture`, so every case differs from a good database
// in one spot. `kGood` is a two-widget module: "root" at level 1 with resources 1004 and 1005, and
// "w" at level 2 with a 4-byte multi text, where each "0" line ends a widget's resource list.
// Separate tests cover the nesting limit, the error byte offset, picture blocks cut short and
// every truncation of a written database.
const std::string kGood =
    "PhAB201.01\nPtWindow\n1\nroot\n1004\ndata\n0\n1005\ndim\n600,470\n0\n"
    "PtLabel\n2\nw\n3011\nmulti\n4\nabcd0\n";

// Precondition: `from` must occur in `text`; otherwise `find` gives npos and
// `std::string::replace` throws `std::out_of_range`. Only the first occurrence is replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Wraps the text as the only module, named "a.wgtw", so its text starts at byte 68: the 4-byte
// count plus one 64-byte directory entry.
std::vector<uint8_t> withText(const std::string& text) {
    return assembleDatabase({{"a.wgtw", text}});
}

// A module text whose widget "w" holds a small picture, with `patch` applied to the block's bytes.
std::vector<uint8_t> withPicture(const std::function<void(uint8_t* block)>& patch) {
    // A 2 x 2 picture with a 2-entry palette has a 56-byte head, 8 bytes of palette at 4 bytes per
    // entry and 2 rows of 8 bytes, so the palette starts at block + 56 and the pixels at block +
    // 64.
    Module module{
        "a.wgtw",
        0,
        0,
        0,
        {Widget{"PtLabel", 1, "w", {{3001, ValueType::Pixmap, testing::palettePicture(2, 2, 2)}}}}};
    auto text = writeModuleText(module);
    std::string body(text->begin(), text->end());
    // The block starts right after "pixmap\n", which is 7 bytes long. The patch writes into the
    // string's buffer in place before it is assembled.
    patch(reinterpret_cast<uint8_t*>(body.data()) + body.find("pixmap\n") + 7);
    return withText(body);
}

// A module text of `depth` widgets, each the child of the one before.
std::string nestedText(uint32_t depth) {
    std::string text(kFormatLine);
    text += "\n";
    for (uint32_t level = 1; level <= depth; ++level)
        text += "PtPane\n" + std::to_string(level) + "\nw" + std::to_string(level - 1) + "\n0\n";
    return text;
}

// Stores `v` little-endian, matching the layout `assembleDatabase` writes.
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (8 * i));
}

// One damaged-database case. `name` becomes the test-name suffix, `bytes` builds the input on each
// call, and `what` and `where` are substrings the error's fields must contain.
struct Damage {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    const char* what;
    const char* where;
};

// Lets gtest print a failing parameter as its name instead of dumping the struct's bytes.
void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

std::vector<Damage> damages() {
    return {
        {"format_line", [] { return withText(replaced(kGood, "PhAB201.01", "PhAB200.00")); },
         "format line is \"PhAB200.00\"", "module \"a.wgtw\", line 1"},
        {"unknown_type_word", [] { return withText(replaced(kGood, "dim\n", "dimension\n")); },
         "unknown type word \"dimension\"", "line 9, widget \"root\", resource 1005"},
        {"multi_count_past_size", [] { return withText(replaced(kGood, "4\nabcd", "40\nabcd")); },
         "text of 40 bytes runs past the end of the module text", "widget \"w\", resource 3011"},
        {"picture_past_size",
         [] {
             // Offset 8 is bytes per row and offset 12 packs height in the high half and width in
             // the low half. A 600 x 440 picture at 600 bytes per row needs far more bytes than
             // the module text holds.
             return withPicture([](uint8_t* block) {
                 put32(block + 8, 600);
                 put32(block + 12, 440u << 16 | 600);
             });
         },
         "picture block of", "widget \"w\", resource 3001"},
        {"level_skips", [] { return withText(replaced(kGood, "PtLabel\n2\n", "PtLabel\n3\n")); },
         "skips a level", "line 13"},
        {"second_root", [] { return withText(replaced(kGood, "PtLabel\n2\n", "PtLabel\n1\n")); },
         "a second root", "line 13"},
        {"first_widget_not_root",
         [] { return withText(replaced(kGood, "PtWindow\n1\n", "PtWindow\n2\n")); },
         "the root must have level 1", "line 3"},
        {"text_ends_inside_widget", [] { return withText(kGood.substr(0, kGood.size() - 2)); },
         "runs past the end of the module text", "widget \"w\""},
        {"no_widgets", [] { return withText("PhAB201.01\n"); }, "module has no widgets",
         "module \"a.wgtw\""},
        {"resource_twice",
         [] { return withText(replaced(kGood, "1005\ndim\n600,470\n", "1004\ndata\n1\n")); },
         "resource stored twice", "resource 1004"},
        {"malformed_value", [] { return withText(replaced(kGood, "600,470", "600x470")); },
         "malformed dim value \"600x470\"", "resource 1005"},
        {"bytes_after_end_line", [] { return withText(kGood + "0\nPtLabel\n"); },
         "bytes after the line \"0\"", "module \"a.wgtw\""},
        {"entry_outside_section",
         [] {
             // Entry 1's size field sits at 4 + 56; this value makes the text run far past the end
             // of the section.
             auto bytes = withText(kGood);
             put32(bytes.data() + 4 + 56, 0x7FFFFFF0);
             return bytes;
         },
         "runs past the end of the section", "directory entry 1"},
        {"entry_misplaced",
         [] {
             // One module's text belongs at 4 + 64 = 68, already 4-aligned; the extra 4 makes the
             // offset field claim 72, which the expected message reports.
             auto bytes = withText(kGood);
             put32(bytes.data() + 4 + 52, 4 + 64 + 4);
             return bytes;
         },
         "text at offset 72, expected 68", "directory entry 1"},
        {"directory_past_section",
         [] {
             // A count of 1000 needs 4 + 64000 bytes of directory, far more than the section
             // holds.
             auto bytes = withText(kGood);
             put32(bytes.data(), 1000);
             return bytes;
         },
         "directory of 1000 entries runs past the end of the section", "directory"},
        {"too_short",
         [] {
             // Three bytes cannot hold even the 4-byte entry count.
             return std::vector<uint8_t>{1, 0, 0};
         },
         "too short", "directory"},
        {"missing_zero_line_after_text",
         [] {
             // The byte at size - 2 is the '0' of the "0\n" that `assembleDatabase` appends after
             // each module text.
             auto bytes = withText(kGood);
             bytes[bytes.size() - 2] = 'x';
             return bytes;
         },
         "not followed by \"0\" and a line feed", "module \"a.wgtw\""},
        {"names_out_of_order",
         [] {
             // Entry 2 sorts before entry 1, so the error names entry 2; the duplicate case below
             // expects the same message, since equal names also break the order.
             return assembleDatabase({{"b.wgtw", kGood}, {"a.wgtw", kGood}});
         },
         "not in name order", "directory entry 2"},
        {"duplicate_names",
         [] {
             return assembleDatabase({{"a.wgtw", kGood}, {"a.wgtw", kGood}});
         },
         "not in name order", "directory entry 2"},
        {"stray_bytes",
         [] {
             // The one extra byte lies after the trailing "0\n", outside every module text.
             auto bytes = withText(kGood);
             bytes.push_back('x');
             return bytes;
         },
         "1 stray bytes after the last module text", "end of the section"},
        {"name_not_terminated",
         [] {
             // 52 bytes fill the whole name field, leaving no NUL before the offset field at 52.
             return assembleDatabase({{std::string(52, 'n'), kGood}});
         },
         "not NUL-terminated", "directory entry 1"},
        {"unknown_image_type", [] { return withPicture([](uint8_t* b) { put32(b, 0x11); }); },
         "unknown image type 0x11", "resource 3001"},
        {"transparent_outside_palette",
         [] {
             // The test expects this word at offset 28 to read as transparent index 5 against 2
             // palette entries; setting byte 33 to 0x80 makes the index take effect.
             return withPicture([](uint8_t* b) {
                 put32(b + 28, 0x02000005);
                 b[33] = 0x80;
             });
         },
         "transparent index 5 outside the palette of 2 entries", "resource 3001"},
        {"transparent_flag_without_colour",
         [] { return withPicture([](uint8_t* b) { b[33] = 0x80; }); },
         "byte 33 is 0x80, expected 0x0", "resource 3001"},
        {"reserved_head_word", [] { return withPicture([](uint8_t* b) { b[40] = 1; }); },
         "words 36 to 55 are not 0", "resource 3001"},
        {"wrong_bytes_per_row", [] { return withPicture([](uint8_t* b) { put32(b + 8, 2); }); },
         "bytes per row 2 for width 2 (expected 8)", "resource 3001"},
        {"pixel_outside_palette", [] { return withPicture([](uint8_t* b) { b[56 + 8 + 1] = 7; }); },
         "pixel (1, 0) uses index 7", "resource 3001"},
        {"module_name_absolute",
         [] {
             return assembleDatabase({{"/tmp/x.wgtw", kGood}});
         },
         "module name \"/tmp/x.wgtw\" is not a plain file name", "directory entry 1"},
        {"module_name_climbs",
         [] {
             return assembleDatabase({{"../../x.wgtw", kGood}});
         },
         "module name \"../../x.wgtw\" is not a plain file name", "directory entry 1"},
        {"module_name_in_a_folder",
         [] {
             return assembleDatabase({{"sub/x.wgtw", kGood}});
         },
         "is not a plain file name", "directory entry 1"},
        {"module_name_parent",
         [] {
             return assembleDatabase({{"..", kGood}});
         },
         "module name \"..\" is not a plain file name", "directory entry 1"},
        {"widget_index_beyond_the_module",
         [] { return withText(replaced(kGood, "3011\nmulti", "1004\ndata\n45\n3011\nmulti")); },
         "widget index 45 outside the module's 2 widgets", "widget \"w\", resource 1004"},
        {"widget_index_twice",
         [] { return withText(replaced(kGood, "3011\nmulti", "1004\ndata\n0\n3011\nmulti")); },
         "widget index 0 also held by widget \"root\"", "widget \"w\", resource 1004"},
        {"nesting_deeper_than_the_limit", [] { return withText(nestedText(kMaxNestingLevel + 1)); },
         "nesting level 65 is deeper than 64", "line 259"},
        {"palette_entry_not_a_colour",
         [] { return withPicture([](uint8_t* b) { b[56 + 3] = 1; }); }, "palette entry 0",
         "resource 3001"},
    };
}

// Runs each test below once per `Damage` from `damages()`.
class DamagedDatabase : public ::testing::TestWithParam<Damage> {};

// Both `what` and `where` are matched as substrings, so each case pins only the distinctive part
// of the message.
TEST_P(DamagedDatabase, ReaderNamesWhatAndWhere) {
    auto database = readDatabase(GetParam().bytes());
    ASSERT_FALSE(database.ok());
    const Error& error = database.error();
    EXPECT_NE(error.what.find(GetParam().what), std::string::npos) << error.message();
    EXPECT_NE(error.where.find(GetParam().where), std::string::npos) << error.message();
}

TEST_P(DamagedDatabase, PhabdbCheckFailsWithTheMessage) {
    testing::TemporaryDirectory directory;
    auto file = directory.path() / "damaged.phab";
    testing::writeFile(file, GetParam().bytes());
    auto run = testing::runPhabdb({"check", file.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("phabdb: " + file.string() + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().what), std::string::npos) << run.err;
}

// Case names contain only letters, digits and underscores, which is what gtest accepts as a
// parameter name.
INSTANTIATE_TEST_SUITE_P(Damages, DamagedDatabase, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// Exactly `kMaxNestingLevel` levels must still be read, so the limit is inclusive; the deepest
// widget is the last one.
TEST(DamagedDatabase, NestingUpToTheLimitIsRead) {
    auto database = readDatabase(withText(nestedText(kMaxNestingLevel)));
    ASSERT_TRUE(database.ok()) << database.error().message();
    EXPECT_EQ(database->modules[0].widgets.back().level, kMaxNestingLevel);
}

TEST(DamagedDatabase, ErrorOffsetPointsAtTheDamage) {
    std::string text = replaced(kGood, "dim\n", "dimension\n");
    auto bytes = withText(text);
    auto database = readDatabase(bytes);
    ASSERT_FALSE(database.ok());
    // The offset is absolute in the database: 68 bytes of count and directory plus the word's
    // position inside the module text.
    EXPECT_EQ(database.error().offset, 4u + 64 + text.find("dimension"));
    EXPECT_NE(database.error().message().find("(byte " + std::to_string(*database.error().offset) +
                                              "): unknown type word"),
              std::string::npos)
        << database.error().message();
}

// Cutting 1 to 63 bytes leaves the cut inside the span the 64-byte palette covers. Every cut must
// still report the full 136-byte block (56 + 64 + 16) as running past the end.
TEST(DamagedDatabase, APictureBlockCutShortWithinItsPaletteSizeIsReportedAsCutShort) {
    // A 2 x 2 picture with 16 palette entries: 56 bytes of head, 64 of palette, 16 of pixels.
    Module module{
        "a.wgtw",
        0,
        0,
        0,
        {Widget{
            "PtLabel", 1, "w", {{3001, ValueType::Pixmap, testing::palettePicture(2, 2, 16)}}}}};
    auto text = writeModuleText(module);
    ASSERT_TRUE(text.ok());
    const std::string whole(text->begin(), text->end());
    const std::size_t blockEnd = whole.find("pixmap\n") + 7 + 56 + 64 + 16;
    // Short by fewer bytes than the palette holds: a length check that forgot the palette
    // would let the reader run past the end of the module text.
    for (std::size_t missing = 1; missing < 64; ++missing) {
        auto database = readDatabase(withText(whole.substr(0, blockEnd - missing)));
        ASSERT_FALSE(database.ok()) << missing << " bytes missing";
        EXPECT_NE(database.error().message().find("picture block of 136 bytes runs past the end "
                                                  "of the module text"),
                  std::string::npos)
            << database.error().message();
    }
}

// Tries every prefix from 0 bytes up to one byte short of a good two-module database, and every
// one must be refused.
TEST(DamagedDatabase, EveryTruncationOfAGoodDatabaseIsRefused) {
    Database good{{testing::sampleModule("a.wgtw"), testing::sampleModule("b.wgtw")}};
    auto bytes = writeDatabase(good);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(readDatabase(*bytes).ok());
    for (std::size_t size = 0; size < bytes->size(); ++size) {
        auto damaged = readDatabase(std::span<const uint8_t>(bytes->data(), size));
        EXPECT_FALSE(damaged.ok()) << "size " << size;
    }
}

}  // namespace
}  // namespace photon::db
