// SPDX-License-Identifier: Apache-2.0
// score.pml as damage, other games and the user leave it: a damaged file is reported and kept,
// records of another game survive this one's Quit, only a regular file of a sensible size is
// read, a symlink or a read-only file is respected, and the saved file has the right mode.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "pelm_fixture.h"
#include "score_file.h"

namespace {

namespace fs = std::filesystem;

constexpr const char DatabaseTable[] = "Wimble\n1000\nNerd\n800\nIron Kite\n500\nKiller\n200\n";

// Reads the whole file byte for byte, so NUL bytes and escape sequences compare exactly. A file
// that cannot be opened gives an empty string.
std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Writes in binary mode and truncates any existing file, so the bytes land unchanged, NUL bytes
// included.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Wraps the fixture's window actions so each test can compare what the game prints on standard
// error with what its notice shows.
class PelmScoreFile : public PelmGame {
  protected:
    // Opens the window; returns what it printed on standard error.
    std::string openCapturingErrors() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Standard output is captured as well and then thrown away, so only standard error is
        // returned.
        openWindow();
        std::string errors = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        return errors;
    }
    // Quits; returns what it printed on standard error.
    std::string quit() {
        ::testing::internal::CaptureStderr();
        // The click's result is checked only after the capture has stopped.
        bool clicked = clickQuit();
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(clicked);
        return errors;
    }
    // Gives an empty string when no notice widget exists or it holds no text, so the find() checks
    // below simply fail rather than dereference null.
    std::string noticeText() const {
        PtWidget_t* text = driver->find("PtNoticeText");
        char* value = nullptr;
        if (text != nullptr) {
            PtGetResource(text, Pt_ARG_TEXT_STRING, &value, 0);
        }
        return value != nullptr ? value : "";
    }
    fs::path scoreFile() const { return workDirectory / "score.pml"; }
    fs::path damagedCopy() const { return workDirectory / "score.pml.damaged"; }
};

// Describes one damaged file. In written, each slot holds the value read when it was usable and
// the built-in table's value for that slot otherwise. A name that is too long is cut to 18 bytes
// rather than replaced, and lines after the eighth are dropped.
struct DamageCase {
    const char* name;
    std::string file;
    const char* report;   // what standard error says at the window's opening
    const char* written;  // what Quit writes: every record that could be read
};

void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

class DamagedScoreFile : public PelmScoreFile, public ::testing::WithParamInterface<DamageCase> {};

// Checks the whole path. Opening prints one report line on standard error and the notice shows the
// same problem. Quit is silent and exits with status 0, the original bytes are kept as
// score.pml.damaged, and score.pml is rewritten.
TEST_P(DamagedScoreFile, IsReportedKeptBesideAndItsReadableRecordsSurvive) {
    const DamageCase& c = GetParam();
    writeScoreFile(c.file);
    EXPECT_EQ(openCapturingErrors(), std::string("gremgame: score.pml ") + c.report +
                                         "; the lines that could be read are used, and the file "
                                         "is kept as score.pml.damaged when the table is saved\n");
    ASSERT_NE(scoreFileProblem(), nullptr);
    EXPECT_NE(noticeText().find(scoreFileProblem()), std::string::npos) << noticeText();
    EXPECT_EQ(quit(), "");
    EXPECT_EQ(driver->exitStatus(), 0);
    EXPECT_EQ(contents(damagedCopy()), c.file) << "the damaged original is not kept";
    EXPECT_EQ(readScoreFile(), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedScoreFile,
    ::testing::Values(DamageCase{"LeadingBlankLine", "\nAnn\n1500\nBob\n800\nCy\n500\nDi\n200\n",
                                 "line 2: not a whole number from -2147483648 to 2147483647",
                                 "\n1000\n1500\n800\n800\n500\n500\n200\n"},
                      DamageCase{"NulInALongLine",
                                 std::string("Ann") + std::string(1, '\0') + std::string(90, 'x') +
                                     "\n1500\nBob\n800\nCy\n500\nDi\n200\n",
                                 "line 1: holds a control character",
                                 "Wimble\n1500\nBob\n800\nCy\n500\nDi\n200\n"},
                      DamageCase{"ThousandsSeparator", "Ann\n12,345\nBob\n800\nCy\n500\nDi\n200\n",
                                 "line 2: not a whole number from -2147483648 to 2147483647",
                                 "Ann\n1000\nBob\n800\nCy\n500\nDi\n200\n"},
                      DamageCase{"TrailingLetter", "Ann\n12345x\nBob\n800\nCy\n500\nDi\n200\n",
                                 "line 2: not a whole number from -2147483648 to 2147483647",
                                 "Ann\n1000\nBob\n800\nCy\n500\nDi\n200\n"},
                      DamageCase{"EscapeInAName", "Ann\n1\nB\x1b[2Jb\n800\nCy\n500\nDi\n200\n",
                                 "line 3: holds a control character",
                                 "Ann\n1\nNerd\n800\nCy\n500\nDi\n200\n"},
                      DamageCase{"NameOfNineteenBytes",
                                 "Ann\n1\nBob\n2\nABCDEFGHIJKLMNOPQRS\n3\nDi\n4\n",
                                 "line 5: a name of more than 18 bytes",
                                 "Ann\n1\nBob\n2\nABCDEFGHIJKLMNOPQR\n3\nDi\n4\n"},
                      DamageCase{"NinthLine", "a\n1\nb\n2\nc\n3\nd\n4\nextra\n",
                                 "line 9: the table has eight lines, this one is extra",
                                 "a\n1\nb\n2\nc\n3\nd\n4\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// "-2" and "+4" are both read as numbers, and Quit writes "+4" back as "4".
TEST_F(PelmScoreFile, ASoundFileIsNeitherReportedNorCopied) {
    // Names of 18 bytes fill their slots exactly, as the stored format gives them room for.
    const std::string file = "ABCDEFGHIJKLMNOPQR\n1\nb\n-2\nc\n3\nd\n+4\n";
    writeScoreFile(file);
    EXPECT_EQ(openCapturingErrors(), "");
    EXPECT_EQ(scoreFileProblem(), nullptr);
    // nome1 keeps the name's newline after its 18 bytes.
    EXPECT_STREQ(nome1, "ABCDEFGHIJKLMNOPQR\n");
    EXPECT_EQ(quit(), "");
    EXPECT_FALSE(fs::exists(damagedCopy()));
    EXPECT_EQ(readScoreFile(), "ABCDEFGHIJKLMNOPQR\n1\nb\n-2\nc\n3\nd\n4\n");
}

// Quit merges slot by slot with what the file holds at that moment, and the higher record wins.
// The Dummy slot takes Mine's 30 over a's 10. The Normal slot keeps Other's 90 over Lower. The
// Dominator slot keeps Four's 400 over this game's 40.
TEST_F(PelmScoreFile, ARecordAnotherGameSavedMeanwhileIsKept) {
    writeScoreFile("a\n10\nb\n20\nc\n30\nd\n40\n");
    openCapturingErrors();
    // Another game, started from the same file, saves a record of Dominator and one of Normal
    // above the one this game is about to make.
    writeFile(scoreFile(), "a\n10\nb\n20\nOther\n90\nFour\n400\n");
    playGame(ABN_PtDummy, 3);
    enterName("Mine");
    playGame(ABN_PtNormal, 5);
    enterName("Lower");
    EXPECT_EQ(quit(), "");
    EXPECT_EQ(driver->exitStatus(), 0);
    EXPECT_EQ(readScoreFile(), "Mine\n30\nb\n20\nOther\n90\nFour\n400\n");
}

// The expected table holds both Mine 30 and Theirs 70. Only a Quit that waits for the folder's
// lock and then rereads score.pml can produce it.
TEST_F(PelmScoreFile, SavingWaitsForAnotherGameThatHoldsTheFolder) {
    writeScoreFile("a\n10\nb\n20\nc\n30\nd\n40\n");
    openCapturingErrors();
    playGame(ABN_PtBeginner, 3);
    enterName("Mine");
    // Another game is saving: it holds the folder's lock, and only then writes its table.
    std::atomic<bool> locked{false};
    // The thread takes the folder's flock lock and replaces score.pml by rename only after 300 ms.
    // Closing the descriptor releases the lock.
    std::thread other([&] {
        int folder = open(workDirectory.c_str(), O_RDONLY | O_DIRECTORY);
        flock(folder, LOCK_EX);
        locked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeFile(workDirectory / "other.new", "a\n10\nb\n20\nc\n30\nTheirs\n70\n");
        fs::rename(workDirectory / "other.new", scoreFile());
        close(folder);
    });
    // Quit starts only once the lock is held, so it always meets a locked folder.
    while (!locked) {
        std::this_thread::yield();
    }
    std::string errors = quit();
    other.join();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(readScoreFile(), "a\n10\nMine\n30\nc\n30\nTheirs\n70\n");
}

struct UnreadableCase {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* report;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

class UnreadableScoreFile : public PelmScoreFile,
                            public ::testing::WithParamInterface<UnreadableCase> {};

// Each case makes score.pml in a form the game refuses before reading it. The window still opens
// on the built-in table, whose first name is Wimble.
TEST_P(UnreadableScoreFile, IsNotReadAndTheBuiltInTableIsUsed) {
    GetParam().make(scoreFile());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    openWindow();
    std::string errors = ::testing::internal::GetCapturedStderr();
    // Nothing from the refused file, such as bytes from /dev/zero, may reach standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing is echoed";
    EXPECT_EQ(errors, std::string("gremgame: score.pml: ") + GetParam().report +
                          "; not read, the built-in table is used\n");
    EXPECT_EQ(text(ABN_PtNome1), "Wimble");
    EXPECT_NE(noticeText().find(std::string("score.pml: ") + GetParam().report), std::string::npos)
        << noticeText();
}

// A symlink to /dev/zero is judged by its target, a character device. A plain blocking open of a
// FIFO with no writer would wait forever. Both are refused as not regular files.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableScoreFile,
    ::testing::Values(
        UnreadableCase{"TooLarge",
                       [](const fs::path& file) {
                           std::string table;
                           // Appends 9 bytes at a time until the size first goes past
                           // MaxScoreFileBytes, so the file is just over the limit.
                           while (table.size() <= MaxScoreFileBytes) {
                               table += "Ann\n1500\n";
                           }
                           writeFile(file, table);
                       },
                       "larger than 65536 bytes"},
        UnreadableCase{"SymlinkToADevice",
                       [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
                       "not a regular file"},
        UnreadableCase{"Fifo", [](const fs::path& file) { mkfifo(file.c_str(), 0644); },
                       "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The link names its target relatively, as shared/table. A rename onto score.pml would replace the
// link itself with a regular file, so the test checks that the link survives and that the target
// got New's 20 in the Dummy slot.
TEST_F(PelmScoreFile, ASymlinkedFileIsWrittenAtItsTarget) {
    fs::create_directory(workDirectory / "shared");
    writeFile(workDirectory / "shared" / "table", "a\n10\nb\n20\nc\n30\nd\n40\n");
    fs::create_symlink("shared/table", scoreFile());
    openCapturingErrors();
    playGame(ABN_PtDummy, 2);
    enterName("New");
    EXPECT_EQ(quit(), "");
    EXPECT_TRUE(fs::is_symlink(scoreFile()));
    EXPECT_EQ(contents(workDirectory / "shared" / "table"), "New\n20\nb\n20\nc\n30\nd\n40\n");
}

// The file is made read-only for its owner and group.
TEST_F(PelmScoreFile, AReadOnlyFileIsLeftAsItIsWithANotice) {
    const std::string table = "a\n10\nb\n20\nc\n30\nd\n40\n";
    writeScoreFile(table);
    fs::permissions(scoreFile(), fs::perms::owner_read | fs::perms::group_read);
    openCapturingErrors();
    playGame(ABN_PtDummy, 2);
    enterName("New");
    std::string errors = quit();
    const char* reason = "the file is read-only, so it is left as it is";
    EXPECT_EQ(errors, "gremgame: cannot write " + scoreFile().string() + ": " + reason + "\n");
    // No exit status means Quit did not end the game, so the window stays open for the notice.
    EXPECT_FALSE(driver->exitStatus().has_value());
    EXPECT_NE(noticeText().find(reason), std::string::npos) << noticeText();
    EXPECT_EQ(readScoreFile(), table);
    // The read-only mode itself is not changed by the failed save.
    EXPECT_EQ(fs::status(scoreFile()).permissions(), fs::perms::owner_read | fs::perms::group_read);
}

// One umask and starting file, with the permission bits expected on score.pml after Quit.
struct ModeCase {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // the file's mode before Quit; none: no file yet
    mode_t saved;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
    *out << c.name;
}

class SavedFileMode : public PelmScoreFile, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SavedFileMode, IsWhatAPlainWriteWouldGive) {
    const ModeCase& c = GetParam();
    if (c.existing) {
        writeScoreFile("a\n10\nb\n20\nc\n30\nd\n40\n");
        ASSERT_EQ(chmod(scoreFile().c_str(), *c.existing), 0);
    }
    openCapturingErrors();
    // The umask is process-wide, so it is set only around Quit and restored at once. The
    // expectations match 0666 less the umask for a new file: 0644 under 022 and 0664 under 002. An
    // existing 0664 file keeps its mode even under 077, which would otherwise give 0600.
    mode_t previous = umask(c.umask);
    std::string errors = quit();
    umask(previous);
    EXPECT_EQ(errors, "");
    struct stat info {};
    ASSERT_EQ(stat(scoreFile().c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, c.saved);
}

INSTANTIATE_TEST_SUITE_P(Modes, SavedFileMode,
                         ::testing::Values(ModeCase{"NewWithUmask022", 022, std::nullopt, 0644},
                                           ModeCase{"NewWithUmask002", 002, std::nullopt, 0664},
                                           ModeCase{"SharedFileKeepsItsMode", 077, 0664, 0664}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
