// SPDX-License-Identifier: Apache-2.0
// The readable source form of modules and PNG pictures.
#include <gtest/gtest.h>

#include "db_fixtures.h"
#include "photon/db/module_source.h"
#include "photon/db/png_picture.h"
#include "photon/db/source_string.h"
#include "photon/db/widget_db_write.h"

namespace photon::db {
namespace {

// Parses `text` as the source form of a module named "t.wgtw". Without a loader, any pixmap line
// fails with an error that names the picture file, so texts without pictures need no files.
Result<Module> parse(const std::string& text, const PictureLoader& load = nullptr) {
    PictureLoader none = [](const std::string& file) -> Result<Picture> {
        return Error{"no pictures here", file, std::nullopt};
    };
    return parseModuleSource(text, "t.wgtw", load ? load : none);
}

TEST(SourceForm, PrintThenParseGivesTheSameModule) {
    Module module = testing::sampleModule("t.wgtw");
    // Adds a multi text that holds quotes, a backslash, a tab, a control byte, line feeds and a
    // two-byte UTF-8 character, so that printing must escape each of them and parsing must undo
    // it.
    module.widgets[2].resources.push_back(
        {3011 + 1, ValueType::Multi,
         std::string("line one\n\"quoted\" \\ tab\t\x01\n\u00b4end\n")});
    std::vector<Picture> printed;
    std::string text = printModuleSource(module, [&](const Picture& p, const Widget&) {
        printed.push_back(p);
        // Each picture is printed as a file name of the form "pictures/pN.png", where N is its
        // position in `printed`, followed by its options.
        return "pictures/p" + std::to_string(printed.size() - 1) + ".png" + pictureOptions(p, p);
    });
    auto back = parse(text, [&](const std::string& file) -> Result<Picture> {
        // In "pictures/pN.png" the digit N is the character at index 10, since "pictures/p" is 10
        // characters. This lookup therefore holds only for up to ten pictures.
        Picture p = printed.at(std::size_t(file[10] - '0'));
        // The loader hands back the picture with byte32 cleared. For the equality below to hold,
        // any nonzero byte32 must come back from the text rather than from the file.
        p.byte32 = 0;
        return p;
    });
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text;
    // Streaming `text` on failure shows the whole printed source next to the mismatch.
    EXPECT_EQ(*back, module) << text;
}

TEST(SourceForm, MultiLineTextsAndFlagsInHex) {
    // Flags may be written in hex or in decimal: 66060288 is 0x3F00000. Consecutive quoted lines
    // under "multi" join with a line feed between them, so the empty quoted line adds a blank
    // line: "...key " + "\n" + "" + "\n" + "the team :-)".
    auto module = parse(
        "# comment\n"
        "time 972586559\n"
        "widget PtWindow 1 Aboutbx\n"
        "    1006 flag 0x2080080,0x4F8A059E\n"
        "    3011 multi\n"
        "        \"Push the \u00b4p\u00b4 key \"\n"
        "        \"\"\n"
        "        \"the team :-)\"\n"
        "    1008 flag 0,66060288\n"
        "    3010 font \"TextFont11ba\"\n");
    ASSERT_TRUE(module.ok()) << module.error().message();
    const Widget& w = module->widgets.at(0);
    EXPECT_EQ(module->timeStamp, 972586559u);
    EXPECT_EQ(*w.find(1006)->flags(), (Flags{0x2080080, 0x4F8A059E}));
    EXPECT_EQ(*w.find(3011)->text(), "Push the \u00b4p\u00b4 key \n\nthe team :-)");
    EXPECT_EQ(*w.find(1008)->flags(), (Flags{0, 0x3F00000}));
    EXPECT_EQ(*w.find(3010)->text(), "TextFont11ba");
}

struct BadSource {
    const char* text;
    const char* what;
    const char* line;
};

class BadSources : public ::testing::TestWithParam<BadSource> {};

// Each bad text must fail. The error's `what` must contain the expected phrase, and its `where`
// must name the line, counted from 1.
TEST_P(BadSources, NameTheLine) {
    auto module = parse(GetParam().text);
    ASSERT_FALSE(module.ok());
    EXPECT_NE(module.error().what.find(GetParam().what), std::string::npos)
        << module.error().message();
    EXPECT_NE(module.error().where.find(GetParam().line), std::string::npos)
        << module.error().message();
}

// Cases: a widget before any time line; a resource before the first widget; an unknown type word;
// a wrong separator; an unclosed quote; an unknown escape; a multi with no quoted lines, reported
// on its own line; a picture path that climbs out of the module's directory or is absolute; and a
// widget line that is missing fields.
INSTANTIATE_TEST_SUITE_P(
    Sources, BadSources,
    ::testing::Values(
        BadSource{"widget PtPane 1 p\n", "no line \"time SECONDS\"", "line 1"},
        BadSource{"time 1\n1005 dim 1,1\n", "before the first widget", "line 2"},
        BadSource{"time 1\nwidget PtPane 1 p\n1005 size 1,1\n", "unknown type word \"size\"",
                  "line 3"},
        BadSource{"time 1\nwidget PtPane 1 p\n1005 dim 1;1\n", "malformed dim", "line 3"},
        BadSource{"time 1\nwidget PtPane 1 p\n3011 multi \"open\n", "malformed multi", "line 3"},
        BadSource{"time 1\nwidget PtPane 1 p\n3011 multi \"bad \\q\"\n", "malformed multi",
                  "line 3"},
        BadSource{"time 1\nwidget PtPane 1 p\n3011 multi\n1005 dim 1,1\n", "without quoted lines",
                  "line 3"},
        BadSource{"time 1\nwidget PtPane 1 p\n3001 pixmap ../outside.png\n", "below the module",
                  "line 3"},
        BadSource{"time 1\nwidget PtPane 1 p\n3001 pixmap /etc/x.png\n", "below the module",
                  "line 3"},
        BadSource{"time 1\nwidget PtPane\n", "expected \"widget CLASS LEVEL NAME\"", "line 2"}));

TEST(SourceForm, PictureOptionsOverridePaletteEntriesAndHeadByte) {
    Picture base = testing::palettePicture(4, 2, 3, uint8_t(0));
    auto module =
        parse("time 1\nwidget PtLabel 1 g\n3001 pixmap g.png byte32=2 palette[0]=0x123456\n",
              [&](const std::string&) -> Result<Picture> { return base; });
    ASSERT_TRUE(module.ok()) << module.error().message();
    const Picture& p = *module->widgets[0].find(3001)->picture();
    EXPECT_EQ(p.byte32, 2);
    EXPECT_EQ(p.palette[0], 0x123456u);
    // The pixels are unchanged, so the image tag stays that of the file. The changed palette gets
    // the tag that assignTags computes for it.
    EXPECT_EQ(p.imageTag, base.imageTag);
    Picture expected = base;
    expected.palette[0] = 0x123456;
    assignTags(expected);
    EXPECT_EQ(p.paletteTag, expected.paletteTag);
    // pictureOptions lists only what differs from the file's picture, in the same spelling the
    // parser reads, with a leading space.
    EXPECT_EQ(pictureOptions(p, base), " byte32=2 palette[0]=0x123456");

    // Index 3 is past the last entry of a three-entry palette, so the override is refused.
    auto outside = parse("time 1\nwidget PtLabel 1 g\n3001 pixmap g.png palette[3]=0x0\n",
                         [&](const std::string&) -> Result<Picture> { return base; });
    ASSERT_FALSE(outside.ok());
    EXPECT_NE(outside.error().what.find("outside the picture's palette"), std::string::npos);
}

TEST(SourceForm, QuotedStringsRoundTripEveryByte) {
    // Every byte value except NUL goes through quoting and back unchanged.
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += char(c);
    auto back = unquoteSourceString(quoteSourceString(all));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
    EXPECT_EQ(quoteSourceString("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    // Refused: an empty text, a lone quote, no quotes, a quote inside the quotes, a hex escape
    // with one digit, and a backslash that escapes the closing quote.
    for (const char* bad : {"", "\"", "noquotes", "\"a\"b\"", "\"\\x4\"", "\"\\\""})
        EXPECT_FALSE(unquoteSourceString(bad).has_value()) << bad;
}

// Overwrites bytes of the data of the PNG chunk whose type starts at `type` and recomputes the
// chunk's CRC, so that libpng reads the changed values instead of refusing the chunk.
void patchChunk(std::string& file, std::size_t type, std::size_t at, const std::string& bytes) {
    // The chunk length is the big-endian 32-bit word just before the type.
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length = length << 8 | uint8_t(file[type - 4 + i]);
    // The data starts right after the four type bytes. `bytes` must fit inside the data, or the
    // chunk is no longer well formed.
    file.replace(type + 4 + at, bytes.size(), bytes);
    uint32_t crc = 0xFFFFFFFF;
    // The PNG CRC covers the type and the data, but not the length.
    for (unsigned char c : file.substr(type, 4 + length)) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    // The CRC is stored big-endian right after the data.
    for (int i = 0; i < 4; ++i)
        file[type + 4 + length + i] = char(crc >> (24 - 8 * i));
}

TEST(PngPictures, PaletteTransparencyAndDirectColourSurviveAFile) {
    testing::TemporaryDirectory directory;
    for (const Picture& original :
         {testing::palettePicture(82, 100, 233, uint8_t(0)), testing::palettePicture(89, 100, 256),
          testing::palettePicture(82, 100, 86, uint8_t(0x40)), testing::directPicture(320, 196)}) {
        auto path = (directory.path() / "p.png").string();
        ASSERT_FALSE(writePngPicture(original, path).has_value());
        auto back = readPngPicture(path);
        ASSERT_TRUE(back.ok()) << back.error().message();
        Picture expected = original;
        // readPngPicture returns pictures with both tags zero, so only the picture content is
        // compared.
        expected.imageTag = expected.paletteTag = 0;
        EXPECT_EQ(*back, expected);
    }
}

TEST(PngPictures, RefusesPartialTransparencyAndMissingFiles) {
    testing::TemporaryDirectory directory;
    auto missing = readPngPicture((directory.path() / "none.png").string());
    ASSERT_FALSE(missing.ok());
    // The message starts with the path and then names the failing step.
    EXPECT_NE(missing.error().message().find("none.png: open:"), std::string::npos);

    // Two transparent indices cannot be stored: the block has room for one.
    Picture picture = testing::palettePicture(4, 4, 4, uint8_t(1));
    auto path = (directory.path() / "two.png").string();
    ASSERT_FALSE(writePngPicture(picture, path).has_value());
    auto bytes = readFileBytes(path);
    ASSERT_TRUE(bytes.ok());
    std::string file(bytes->begin(), bytes->end());
    std::size_t trns = file.find("tRNS");
    ASSERT_NE(trns, std::string::npos);
    // The writer stores one alpha per entry up to the transparent index. Here entry 0 is 255 and
    // entry 1 is 0.
    ASSERT_EQ(uint8_t(file[trns + 4]), 255);  // index 0 opaque, index 1 transparent
    // Setting entry 0's alpha to 0 makes a second transparent entry. Because the CRC is
    // recomputed, the read fails on that content and not on a damaged chunk.
    patchChunk(file, trns, 0, std::string(1, '\0'));
    testing::writeFile(path, std::vector<uint8_t>(file.begin(), file.end()));
    auto two = readPngPicture(path);
    ASSERT_FALSE(two.ok());
    EXPECT_NE(two.error().what.find("tRNS"), std::string::npos) << two.error().message();
}

TEST(PngPictures, RefusesSidesBeyondTheLimitBeforeTakingMemory) {
    testing::TemporaryDirectory directory;
    auto path = (directory.path() / "huge.png").string();
    ASSERT_FALSE(writePngPicture(testing::palettePicture(4, 4, 4, std::nullopt), path).has_value());
    auto bytes = readFileBytes(path);
    ASSERT_TRUE(bytes.ok());
    const std::string original(bytes->begin(), bytes->end());
    const std::size_t ihdr = original.find("IHDR");
    ASSERT_NE(ihdr, std::string::npos);
    // Width and height, big-endian. A block stores each in 16 bits: 65537 would be read back
    // as 1. A million a side would be a terabyte of pixels; 65535 a side, which a block could
    // hold, still 4 GiB, and one pixel over the stated limit is refused as well.
    auto side = [](uint32_t value) {
        // Four bytes, most significant first, as IHDR stores them.
        return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    };
    const std::string four = side(4), over = side(65537), million = side(1000000);
    for (const std::string& sides :
         {million + million, four + over, over + four, side(65535) + side(65535),
          side(kMaxPictureSide + 1) + four, four + side(kMaxPictureSide + 1)}) {
        std::string file = original;
        // The IHDR data begins with the width and then the height, so eight bytes at offset 0
        // replace both.
        patchChunk(file, ihdr, 0, sides);
        testing::writeFile(path, std::vector<uint8_t>(file.begin(), file.end()));
        auto huge = readPngPicture(path);
        // The message dereferences `huge` only when the read wrongly succeeded.
        ASSERT_FALSE(huge.ok()) << "read as " << huge->width << " x " << huge->height;
        EXPECT_NE(huge.error().what.find("picture size"), std::string::npos)
            << huge.error().message();
        // The size error names the file, not a line.
        EXPECT_EQ(huge.error().where, path);
        EXPECT_NE(huge.error().what.find("outside the limit of 1 to " +
                                         std::to_string(kMaxPictureSide) + " pixels a side"),
                  std::string::npos)
            << huge.error().message();
    }
}

}  // namespace
}  // namespace photon::db
