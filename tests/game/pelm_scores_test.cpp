// SPDX-License-Identifier: Apache-2.0
// The high-score table of Pelm: score.pml loaded when the window opens and written by Quit, the
// record check at game over, and the new-record pane.
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "pelm_fixture.h"

namespace {

// The table of the widget database, which shows when no file has been read.
constexpr const char DatabaseTable[] = "Wimble\n1000\nNerd\n800\nIron Kite\n500\nKiller\n200\n";
constexpr PhPoint_t RecordPaneShown = {170, 290};

class PelmScores : public PelmGame {
  protected:
    // Opens the window with `file` as score.pml and returns what was echoed on standard output.
    std::string openWith(const std::string& file) {
        writeScoreFile(file);
        return openCapturingOutput();
    }
    std::string openCapturingOutput() {
        ::testing::internal::CaptureStdout();
        openWindow();
        return ::testing::internal::GetCapturedStdout();
    }
    void quit() {
        ASSERT_TRUE(clickQuit());
        ASSERT_TRUE(driver->exitStatus().has_value());
    }
    bool recordPaneShown() const { return place(ABN_PtRecord1) == RecordPaneShown; }
    // The notice that Quit shows when it cannot write the table, or null.
    PtWidget_t* saveNotice() const { return driver->find("PtNotice"); }
    std::string noticeText() const {
        char* value = nullptr;
        PtGetResource(driver->find("PtNoticeText"), Pt_ARG_TEXT_STRING, &value, 0);
        return value != nullptr ? value : "";
    }
    // score.pml with its folder, as the game names it to the player.
    std::string scoreFilePath() const {
        return (std::filesystem::current_path() / "score.pml").string();
    }
    long filesInWorkDirectory() const {
        return std::distance(std::filesystem::directory_iterator(workDirectory),
                             std::filesystem::directory_iterator());
    }
};

TEST_F(PelmScores, AFileWrittenByQuitIsReadBackUnchangedAndEchoed) {
    const std::string file = "Ann\n1500\nBob Builder\n-15\n\n0\nZoe\n2147483647\n";
    std::string echo = openWith(file);
    EXPECT_EQ(echo, "Ann\n\n1500\n\nBob Builder\n\n-15\n\n\n\n0\n\nZoe\n\n2147483647\n\n");
    EXPECT_EQ(text(ABN_PtNome1), "Ann\n");
    EXPECT_EQ(text(ABN_PtPunti1), "1500\n");
    EXPECT_EQ(text(ABN_PtNome2), "Bob Builder\n");
    EXPECT_EQ(text(ABN_PtPunti2), "-15\n");
    EXPECT_EQ(text(ABN_PtNome3), "\n");
    EXPECT_EQ(text(ABN_PtNome4), "Zoe\n");
    EXPECT_EQ(text(ABN_PtPunti4), "2147483647\n");
    EXPECT_STREQ(nome2, "Bob Builder\n");
    EXPECT_EQ(vscore2, -15);
    EXPECT_EQ(vscore4, 2147483647);
    quit();
    EXPECT_EQ(driver->exitStatus(), 0);
    EXPECT_EQ(readScoreFile(), file);
}

struct FileCase {
    const char* name;
    const char* file;     // nullptr: no score.pml at all
    const char* echo;     // what loading prints
    const char* written;  // what Quit writes back
};

class ScoreFileCases : public PelmScores, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ScoreFileCases, TheTableShownIsTheTableWritten) {
    const FileCase& c = GetParam();
    std::string echo = c.file != nullptr ? openWith(c.file) : openCapturingOutput();
    EXPECT_EQ(echo, c.echo);
    quit();
    EXPECT_EQ(driver->exitStatus(), 0);
    std::string written = readScoreFile();
    EXPECT_EQ(written, c.written);
    // What Quit wrote is what the labels show, line for line.
    std::string shown;
    for (int abn : {ABN_PtNome1, ABN_PtPunti1, ABN_PtNome2, ABN_PtPunti2, ABN_PtNome3, ABN_PtPunti3,
                    ABN_PtNome4, ABN_PtPunti4}) {
        std::string label = text(abn);
        shown += label.ends_with('\n') ? label : label + "\n";
    }
    EXPECT_EQ(shown, written);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScoreFileCases,
    ::testing::Values(
        FileCase{"Missing", nullptr, "", DatabaseTable}, FileCase{"Empty", "", "", DatabaseTable},
        FileCase{"ThreeLines", "Ann\n42\nBob\n", "Ann\n\n42\n\nBob\n\n",
                 "Ann\n42\nBob\n800\nIron Kite\n500\nKiller\n200\n"},
        FileCase{"NoNewlineAtTheEnd", "A\n1\nB\n2\nC\n3\nD\n-7",
                 "A\n\n1\n\nB\n\n2\n\nC\n\n3\n\nD\n\n-7\n", "A\n1\nB\n2\nC\n3\nD\n-7\n"},
        FileCase{"NameLongerThanItsSlot", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n5\n",
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n\n5\n\n",
                 "ABCDEFGHIJKLMNOPQR\n5\nNerd\n800\nIron Kite\n500\nKiller\n200\n"},
        FileCase{"LineLongerThanTheReadBuffer",
                 "0123456789012345678901234567890123456789012345678901234567890123456789"
                 "0123456789012345678901234567890123456789\n77\n",
                 "0123456789012345678901234567890123456789012345678901234567890123456789"
                 "012345678\n77\n\n",
                 "012345678901234567\n77\nNerd\n800\nIron Kite\n500\nKiller\n200\n"},
        FileCase{"LinesAfterTheEighth", "a\n1\nb\n2\nc\n3\nd\n4\nextra\n",
                 "a\n\n1\n\nb\n\n2\n\nc\n\n3\n\nd\n\n4\n\nextra\n\n", "a\n1\nb\n2\nc\n3\nd\n4\n"},
        // Score lines that are not whole numbers within range count as missing lines.
        FileCase{"ScoreWithoutDigits", "a\nnone\nb\n+\n", "a\n\nnone\n\nb\n\n+\n\n",
                 "a\n1000\nb\n800\nIron Kite\n500\nKiller\n200\n"},
        FileCase{"ScoresBeyondTheIntegerRange",
                 "a\n99999999999\nb\n2147483648\nc\n-2147483649\nd\n-2147483648\n",
                 "a\n\n99999999999\n\nb\n\n2147483648\n\nc\n\n-2147483649\n\nd\n\n-2147483648\n\n",
                 "a\n1000\nb\n800\nc\n500\nd\n-2147483648\n"},
        FileCase{"ScoresWithMoreThanANumber", "a\n12abc\nb\n 7 \r\nc\n3 4\n",
                 "a\n\n12abc\n\nb\n\n 7 \r\n\nc\n\n3 4\n\n",
                 "a\n1000\nb\n7\nc\n500\nKiller\n200\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PelmScores, NamesAreCutWithoutSplittingACharacter) {
    // 17 ASCII letters and a two-byte letter: the letter does not fit the 18 bytes of a name.
    openWith("abcdefghijklmnopq\xC3\xA9xyz\n1\n");
    EXPECT_STREQ(nome1, "abcdefghijklmnopq\n");
}

TEST_F(PelmScores, AScoreAboveTheBestOpensTheRecordPaneAndATieDoesNot) {
    openWith("a\n10\nb\n20\nc\n40\nd\n30\n");
    playGame(ABN_PtNormal, 4);  // 40: a tie
    EXPECT_FALSE(recordPaneShown());
    EXPECT_EQ(text(ABN_PtPunti3), "40\n");
    playGame(ABN_PtNormal, 5);  // 50: one hit more
    EXPECT_TRUE(recordPaneShown());
    EXPECT_EQ(text(ABN_PtScorec), "50");
    // The table changes on OK, name and score together.
    EXPECT_EQ(text(ABN_PtPunti3), "40\n");
    EXPECT_EQ(vscore3, 40);
    EXPECT_STREQ(nome3, "c\n");
    // The game itself is over and idle meanwhile.
    EXPECT_TRUE(selectable(ABN_PtGame));
    EXPECT_TRUE(selectable(ABN_PtOpzioni));
    enterName("Cy");
    EXPECT_EQ(text(ABN_PtPunti3), "50");
    EXPECT_EQ(vscore3, 50);
    EXPECT_STREQ(nome3, "Cy\n");
    EXPECT_EQ(text(ABN_PtNome3), "Cy\n");
}

TEST_F(PelmScores, TheRecordCheckComparesWithTheDatabaseTableWhenNoFileWasRead) {
    openCapturingOutput();
    playGame(ABN_PtDominator, 2);  // 20 against the database's 200
    EXPECT_FALSE(recordPaneShown());
    EXPECT_EQ(vscore4, 200);
}

TEST_F(PelmScores, NoDifficultyChosenMeansNoRecordCheck) {
    openWith("a\n-100\nb\n-100\nc\n-100\nd\n-100\n");
    ASSERT_TRUE(clickStart());
    playLevel(1, 0);
    ASSERT_EQ(vissec, 0);
    EXPECT_FALSE(recordPaneShown());
}

TEST_F(PelmScores, TheNameTypedOnTheRecordPaneIsStoredWithItsNewlineAndWrittenByQuit) {
    openWith("a\n10\nb\n20\nc\n30\nd\n-40\n");
    playGame(ABN_PtDominator, 0);  // 0 beats -40
    ASSERT_TRUE(recordPaneShown());
    enterName("Eve");
    EXPECT_FALSE(inView(ABN_PtRecord1));
    EXPECT_STREQ(nome4, "Eve\n");
    EXPECT_EQ(text(ABN_PtNome4), "Eve\n");
    quit();
    EXPECT_EQ(readScoreFile(), "a\n10\nb\n20\nc\n30\nEve\n0\n");
}

TEST_F(PelmScores, TheNameFieldIsReadyWhenTheRecordPaneOpensAndEnterConfirms) {
    openWith("a\n10\nb\n20\nc\n30\nd\n-40\n");
    playGame(ABN_PtDominator, 0);
    ASSERT_TRUE(recordPaneShown());
    // The player types at once, without clicking the field first.
    driver->type("Sam");
    EXPECT_EQ(text(ABN_PtNome), "Sam");
    driver->key(SDLK_RETURN);
    EXPECT_FALSE(inView(ABN_PtRecord1));
    EXPECT_STREQ(nome4, "Sam\n");
    // The pane is gone, so keys are hotkeys again.
    ASSERT_TRUE(clickStart());
    typeKey("p");
    EXPECT_EQ(paus, 1);
    EXPECT_EQ(text(ABN_PtNome), "Sam");
}

TEST_F(PelmScores, TheNameGoesToTheSlotOfTheRecordEvenAfterAnotherDifficultyIsChosen) {
    openWith("a\n10\nb\n20\nc\n30\nd\n40\n");
    playGame(ABN_PtNormal, 4);
    ASSERT_TRUE(recordPaneShown());
    ASSERT_TRUE(clickOptions());
    ASSERT_TRUE(chooseDifficulty(ABN_PtDummy));
    enterName("Max");
    EXPECT_STREQ(nome3, "Max\n");
    EXPECT_STREQ(nome1, "a\n");
    quit();
    EXPECT_EQ(readScoreFile(), "a\n10\nb\n20\nMax\n40\nd\n40\n");
}

TEST_F(PelmScores, ClosingTheWindowSavesTheTableAsQuitDoes) {
    openWith("a\n10\nb\n20\nc\n30\nd\n40\n");
    playGame(ABN_PtBeginner, 3);
    ASSERT_TRUE(recordPaneShown());
    driver->type("Kim");
    driver->key(SDLK_RETURN);
    driver->closeWindow(AbWidgets[ABN_base1]);
    EXPECT_EQ(driver->exitStatus(), 0);
    EXPECT_EQ(readScoreFile(), "a\n10\nKim\n30\nc\n30\nd\n40\n");
}

// Leaving the new-record pane open and going on never credits the record to the player who
// held it before: the record enters the table with the name typed so far, empty or not.
struct UnconfirmedRecordCase {
    const char* name;
    const char* typed;  // typed into the name field before leaving the pane
    bool startAGame;    // Start (and a game played to its end) before Quit
    const char* written;
};

void PrintTo(const UnconfirmedRecordCase& c, std::ostream* out) {
    *out << c.name;
}

class UnconfirmedRecord : public PelmScores,
                          public ::testing::WithParamInterface<UnconfirmedRecordCase> {};

TEST_P(UnconfirmedRecord, TheRecordKeepsItsScoreWithTheNameTypedSoFar) {
    const UnconfirmedRecordCase& c = GetParam();
    openWith("a\n10\nb\n-100\nc\n30\nd\n40\n");
    playGame(ABN_PtBeginner, 3);
    ASSERT_TRUE(recordPaneShown());
    driver->type(c.typed);
    if (c.startAGame) {
        ASSERT_TRUE(clickStart());
        // The pane of the finished game is gone, and keys reach the game again.
        EXPECT_FALSE(inView(ABN_PtRecord1));
        typeKey("p");
        EXPECT_EQ(paus, 1);
        typeKey("s");
        EXPECT_EQ(std::string(nome2), std::string(c.typed) + "\n");
        EXPECT_EQ(text(ABN_PtPunti2), "30");
        playLevel(0, 0);
        ASSERT_EQ(vissec, 0);
        EXPECT_FALSE(recordPaneShown()) << "0 is no record against 30";
    }
    quit();
    EXPECT_EQ(readScoreFile(), c.written);
}

INSTANTIATE_TEST_SUITE_P(Leaving, UnconfirmedRecord,
                         ::testing::Values(UnconfirmedRecordCase{"QuitWithNothingTyped", "", false,
                                                                 "a\n10\n\n30\nc\n30\nd\n40\n"},
                                           UnconfirmedRecordCase{"QuitWithANameTyped", "Ann", false,
                                                                 "a\n10\nAnn\n30\nc\n30\nd\n40\n"},
                                           UnconfirmedRecordCase{"StartWithNothingTyped", "", true,
                                                                 "a\n10\n\n30\nc\n30\nd\n40\n"},
                                           UnconfirmedRecordCase{"StartWithANameTyped", "Bea", true,
                                                                 "a\n10\nBea\n30\nc\n30\nd\n40\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PelmScores, ALongTypedNameIsCutToItsSlot) {
    openWith("a\n10\nb\n20\nc\n30\nd\n40\n");
    playGame(ABN_PtDummy, 2);
    ASSERT_TRUE(recordPaneShown());
    enterName("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_LE(std::string(nome1).size(), 19u);
    EXPECT_TRUE(std::string(nome1).ends_with('\n'));
    quit();
    std::string written = readScoreFile();
    EXPECT_EQ(written.substr(written.find('\n')), "\n20\nb\n20\nc\n30\nd\n40\n");
}

TEST_F(PelmScores, AFileThatCannotBeReplacedIsReportedInTheWindowAndTheGameGoesOn) {
    // A directory in the place of score.pml can be neither read as a table nor replaced.
    std::filesystem::create_directory(workDirectory / "score.pml");
    EXPECT_EQ(openCapturingOutput(), "");
    EXPECT_EQ(text(ABN_PtNome1), "Wimble");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(clickQuit());
    std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "gremgame: cannot write " + scoreFilePath() + ": Is a directory\n");
    EXPECT_FALSE(driver->exitStatus().has_value()) << "the game ended without its table";
    ASSERT_NE(saveNotice(), nullptr);
    EXPECT_NE(noticeText().find(scoreFilePath() + "\n(Is a directory)"), std::string::npos)
        << noticeText();
    EXPECT_TRUE(std::filesystem::is_directory(workDirectory / "score.pml"));
    EXPECT_EQ(filesInWorkDirectory(), 1) << "a temporary file was left behind";
    // OK takes the notice away; with the folder freed, Quit saves the table and ends the game.
    ASSERT_TRUE(driver->click(driver->find("PtNoticeButton")));
    EXPECT_EQ(saveNotice(), nullptr);
    std::filesystem::remove(workDirectory / "score.pml");
    quit();
    EXPECT_EQ(driver->exitStatus(), 0);
    EXPECT_EQ(readScoreFile(), DatabaseTable);
}

TEST_F(PelmScores, AWriteCutShortPartWayKeepsTheOldFile) {
    const std::string old = "a\n10\nb\n20\nc\n30\nd\n40\n";
    openWith(old);
    playGame(ABN_PtNormal, 4);
    ASSERT_TRUE(recordPaneShown());
    driver->type("Longer name");
    driver->key(SDLK_RETURN);
    // A file-size limit of 16 bytes, with SIGXFSZ ignored: the new table's writes stop half
    // way with EFBIG. (Nothing is captured meanwhile: the capture is a file too.)
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{16, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool clicked = clickQuit();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(clicked);
    EXPECT_FALSE(driver->exitStatus().has_value());
    ASSERT_NE(saveNotice(), nullptr);
    EXPECT_NE(noticeText().find("File too large"), std::string::npos) << noticeText();
    EXPECT_EQ(readScoreFile(), old);
    EXPECT_EQ(filesInWorkDirectory(), 1) << "a temporary file was left behind";
    // The record is still in the game, for the next Quit.
    EXPECT_STREQ(nome3, "Longer name\n");
    quit();
    EXPECT_EQ(readScoreFile(), "a\n10\nb\n20\nLonger name\n40\nd\n40\n");
}

TEST_F(PelmScores, AfterAFailedSaveClosingTheWindowQuitsWithoutSavingAndKeepsTheOldFile) {
    const std::string old = "a\n10\nb\n20\nc\n30\nd\n40\n";
    openWith(old);
    playGame(ABN_PtNormal, 4);
    enterName("Newcomer");
    // Every write of the new table fails half way (a file-size limit of 16 bytes, SIGXFSZ
    // ignored), for the close button as for Quit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{16, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    driver->closeWindow(AbWidgets[ABN_base1]);
    const bool stayedOpen = !driver->exitStatus().has_value();
    const std::string notice = noticeText();
    driver->closeWindow(AbWidgets[ABN_base1]);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(stayedOpen) << "the first close ended the game without its table";
    // The notice says which file, why, and how to leave without saving.
    EXPECT_NE(notice.find(scoreFilePath()), std::string::npos) << notice;
    EXPECT_NE(notice.find("File too large"), std::string::npos) << notice;
    EXPECT_NE(notice.find("close the window to quit without saving"), std::string::npos) << notice;
    // The second close leaves, with a status that tells the table was not saved.
    EXPECT_EQ(driver->exitStatus(), 1);
    EXPECT_EQ(readScoreFile(), old);
    EXPECT_EQ(filesInWorkDirectory(), 1) << "a temporary file was left behind";
}

TEST_F(PelmScores, AClockFailureAtWindowOpeningSkipsTheTable) {
    writeScoreFile("a\n10\nb\n20\nc\n30\nd\n40\n");
    driver->clock().failRealtime(EIO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openCapturingOutput(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "clock gettime: Input/output error\n");
    EXPECT_EQ(text(ABN_PtNome1), "Wimble");
    EXPECT_STREQ(nome1, "");
}

}  // namespace
