// SPDX-License-Identifier: Apache-2.0
// phabdb on databases and folders made to harm: unpacking writes nothing outside its folder, and
// listing never hands the terminal a control character from the database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db_fixtures.h"
#include "photon/db/widget_db.h"
#include "photon/db/widget_db_write.h"
#include "tool_runner.h"

namespace photon::db {
namespace {

namespace fs = std::filesystem;

// A minimal module text: one window and one label holding "hello". The unpack tests look for
// "widget PtLabel 2 w" in the file that unpack writes from it.
const std::string kModule =
    "PhAB201.01\nPtWindow\n1\nroot\n1004\ndata\n0\n0\nPtLabel\n2\nw\n3011\nstring\nhello\n0\n";

// Reads a whole file as bytes. A file that cannot be opened reads as empty.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets an "outside" folder holding a victim file and an empty "out" folder to unpack
// into. The tests then check that the victim is unchanged.
class PhabdbUnpack : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(outside_);
        fs::create_directory(folder_);
        // Known contents, so any write through a link or an escaping path shows up.
        std::ofstream(victim_) << "precious\n";
    }

    // Writes the database to hostile.phab and returns its path for the command line.
    std::string write(const std::vector<uint8_t>& bytes) {
        auto file = directory_.path() / "hostile.phab";
        testing::writeFile(file, bytes);
        return file.string();
    }

    testing::TemporaryDirectory directory_;
    // These initialisers run in declaration order, so directory_ must stay declared first;
    // otherwise its path would be read before it exists.
    fs::path outside_ = directory_.path() / "outside";
    fs::path folder_ = directory_.path() / "out";
    fs::path victim_ = outside_ / "victim.wgtw";
};

TEST_F(PhabdbUnpack, RefusesModuleNamesThatLeaveTheFolder) {
    // An absolute path and a relative escape are both tried. check must refuse each one as well as
    // unpack, with status 1 and the name quoted.
    for (const std::string& name : {victim_.string(), std::string("../outside/victim.wgtw")}) {
        std::string file = write(testing::assembleDatabase({{name, kModule}}));
        for (const char* command : {"check", "unpack"}) {
            std::vector<std::string> arguments{command, file};
            if (std::string(command) == "unpack")
                arguments.push_back(folder_.string());
            auto run = testing::runPhabdb(arguments);
            EXPECT_EQ(run.status, 1) << command << " " << name << ": " << run.out;
            EXPECT_NE(run.err.find("module name \"" + name + "\" is not a plain file name"),
                      std::string::npos)
                << run.err;
        }
        // The victim is checked after both commands have run on each name.
        EXPECT_EQ(contents(victim_), "precious\n") << name;
    }
}

// The symlink points at the victim. unpack must succeed, leave the victim alone and leave a
// regular file holding the module text.
TEST_F(PhabdbUnpack, ReplacesASymlinkInTheFolderInsteadOfWritingThroughIt) {
    fs::create_symlink(victim_, folder_ / "victim.wgtw");
    std::string file = write(testing::assembleDatabase({{"victim.wgtw", kModule}}));
    auto run = testing::runPhabdb({"unpack", file, folder_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(contents(victim_), "precious\n");
    EXPECT_FALSE(fs::is_symlink(folder_ / "victim.wgtw"));
    EXPECT_NE(contents(folder_ / "victim.wgtw").find("widget PtLabel 2 w"), std::string::npos);
}

// A hard link shares the victim's data, so writing in place would change the victim; the file must
// be replaced instead.
TEST_F(PhabdbUnpack, ReplacesAHardLinkInTheFolderInsteadOfWritingThroughIt) {
    fs::create_hard_link(victim_, folder_ / "victim.wgtw");
    std::string file = write(testing::assembleDatabase({{"victim.wgtw", kModule}}));
    auto run = testing::runPhabdb({"unpack", file, folder_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(contents(victim_), "precious\n");
}

// Here the pictures subfolder is a link to outside. Unpack must fail, name that folder, and leave
// the victim as the only entry outside.
TEST_F(PhabdbUnpack, RefusesAPictureFolderThatIsASymlink) {
    fs::create_directory_symlink(outside_, folder_ / "pictures");
    // One label with a 2×2 palette picture, so that unpacking has to write into the pictures
    // folder.
    Module module{"a.wgtw",
                  0,
                  0,
                  0,
                  {Widget{"PtLabel",
                          1,
                          "victim",
                          {{3001, ValueType::Pixmap, testing::palettePicture(2, 2, 2)}}}}};
    auto bytes = writeDatabase(Database{{module}});
    ASSERT_TRUE(bytes.ok());
    auto run = testing::runPhabdb({"unpack", write(*bytes), folder_.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find((folder_ / "pictures").string()), std::string::npos) << run.err;
    EXPECT_EQ(fs::directory_iterator(outside_)->path(), victim_);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

// The names and text carry ESC, BEL and byte 0x9B, both raw and as the UTF-8 pair C2 9B, plus an é
// and a backslash.
TEST(PhabdbList, ShowsControlCharactersEscaped) {
    const std::string module =
        "PhAB201.01\nPtWindow\n1\nro\x1b]0;owned\x07ot\n1004\ndata\n0\n0\n"
        "PtLabel\n2\nw\x9b\n3011\nstring\nred \x1b[31mtext\xc2\x9b and caf\xc3\xa9 \\\n0\n";
    testing::TemporaryDirectory directory;
    auto file = directory.path() / "escapes.phab";
    testing::writeFile(file, testing::assembleDatabase({{"a.wgtw", module}}));
    auto run = testing::runPhabdb({"list", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Every byte must be a newline or printable: at least 0x20 and neither 0x7F nor 0x9B. Other
    // high bytes pass, so the é bytes C3 A9 are allowed.
    for (char c : run.out) {
        auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && byte != 0x9B))
            << "raw byte " << int(byte) << " in\n"
            << run.out;
    }
    EXPECT_NE(run.out.find("PtWindow ro\\x1b]0;owned\\x07ot"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("PtLabel w\\x9b"), std::string::npos) << run.out;
    // C2 9B is escaped byte by byte, é stays raw, and the literal backslash is printed as two.
    EXPECT_NE(run.out.find("text \"red \\x1b[31mtext\\xc2\\x9b and caf\xc3\xa9 \\\\\""),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace photon::db
