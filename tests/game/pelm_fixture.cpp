// SPDX-License-Identifier: Apache-2.0
#include "pelm_fixture.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The game's globals as they are when the program starts; one test binary plays many games.
void resetGameState() {
    // Every global the game writes is put back, so one test's game cannot leak into the next in
    // the same binary.
    score = scoreliv = level = velocit = ldf1 = 0;
    accums = accuma = accump = 0.0;
    vissec = endgame = paus = 0;
    start = stop = pstart = pstop = tickdue = timespec{};
    pos = posover = posliv = posopt = posrec = PhPoint_t{};
    for (PhImage_t*& image : images) {
        image = nullptr;
    }
    database = nullptr;
    cur_image = 0;
    // Only the first byte of each name buffer is cleared, which makes each one an empty C string.
    for (char* slot : {nome1, nome2, nome3, nome4}) {
        slot[0] = '\0';
    }
    vscore1 = vscore2 = vscore3 = vscore4 = 0;
    j = 0;
    fp = nullptr;
    ldfrec = 0;
    scorerec = 0;
}

}  // namespace

// Compares x and y only, which is all the tests need to match widget positions.
bool operator==(const PhPoint_t& a, const PhPoint_t& b) {
    return a.x == b.x && a.y == b.y;
}

void PelmGame::SetUp() {
    previousDirectory = std::filesystem::current_path();
    // mkdtemp replaces the XXXXXX in place, so the pattern is passed as a writable buffer and then
    // names the new directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "pelm-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    workDirectory = pattern;
    // The game opens score.pml by a relative path, so switching here keeps each test's score file
    // in its own directory.
    std::filesystem::current_path(workDirectory);
    resetGameState();
    // The driver is created last, after the globals are reset, so it starts from a clean game.
    driver.emplace(PELM_DATABASE);
}

void PelmGame::TearDown() {
    // The driver goes first, then the globals it may still point into, and the process leaves the
    // temporary directory before deleting it.
    driver.reset();
    resetGameState();
    std::filesystem::current_path(previousDirectory);
    std::filesystem::remove_all(workDirectory);
}

void PelmGame::writeScoreFile(const std::string& text) {
    std::ofstream(workDirectory / "score.pml", std::ios::binary) << text;
}

std::string PelmGame::readScoreFile() const {
    // A missing or empty file gives an empty string.
    std::ifstream file(workDirectory / "score.pml", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void PelmGame::setSecondFraction(double fraction) {
    // A whole number of seconds, in nanoseconds, so the added fraction alone sets the reading's
    // sub-second part.
    constexpr int64_t wholeSecond = 972591765LL * 1000000000LL;
    // Rounding rather than truncating keeps 0.999999999 at 999999999 ns: 0.25 gives 250000000.
    driver->clock().setRealtimeNs(wholeSecond + static_cast<int64_t>(std::llround(fraction * 1e9)));
}

void PelmGame::openWindow() {
    ASSERT_NE(driver->start(&AbContext, AbApplLinks), nullptr);
}

void PelmGame::enterName(const std::string& name) {
    ASSERT_TRUE(driver->click(AbWidgets[ABN_PtNome]));
    driver->type(name);
    ASSERT_TRUE(driver->click(AbWidgets[ABN_PtNo]));
}

// Ten hits would pass the level and the final assertion would fail, so `hits` must stay below ten.
void PelmGame::playGame(int difficulty, int hits) {
    ASSERT_TRUE(clickOptions());
    ASSERT_TRUE(chooseDifficulty(difficulty));
    ASSERT_TRUE(clickStart());
    playLevel(hits, 0);
    ASSERT_EQ(vissec, 0) << "the game should be over";
}

void PelmGame::playLevel(int hits, int misses) {
    // A level's first tick comes 2000 ms after it starts.
    driver->advance(2000);
    // All hits come before any misses, one click per tick; the assertion stops the test if the
    // level ended before every click was made.
    for (; hits > 0 || misses > 0; nextTick()) {
        ASSERT_EQ(vissec, 1) << "the level ended before all clicks were made";
        if (hits > 0) {
            ASSERT_TRUE(hit());
            hits--;
        } else {
            miss();
            misses--;
        }
    }
    // Ticks on until the game ends or the level number changes, whichever comes first.
    int playing = level;
    while (vissec == 1 && level == playing) {
        nextTick();
    }
}

std::string PelmGame::text(int abn) const {
    char* value = nullptr;
    // The resource is read into a pointer; a null pointer becomes "".
    PtGetResource(AbWidgets[abn], Pt_ARG_TEXT_STRING, &value, 0);
    return value != nullptr ? value : "";
}

PhPoint_t PelmGame::place(int abn) const {
    PhPoint_t* value = nullptr;
    PtGetResource(AbWidgets[abn], Pt_ARG_POS, &value, 0);
    return value != nullptr ? *value : PhPoint_t{};
}

bool PelmGame::selectable(int abn) const {
    long* flags = nullptr;
    PtGetResource(AbWidgets[abn], Pt_ARG_FLAGS, &flags, 0);
    // A missing flags resource counts as not selectable.
    return flags != nullptr && (*flags & Pt_SELECTABLE) != 0;
}

const PhImage_t* PelmGame::picture(int abn) const {
    PhImage_t* value = nullptr;
    PtGetResource(AbWidgets[abn], Pt_ARG_LABEL_IMAGE, &value, 0);
    return value;
}

const PhImage_t* PelmGame::gremlinPicture(const char* name) const {
    // Before the first Start the database is null, and so is the answer.
    return database != nullptr ? ApGetImageRes(database, name) : nullptr;
}

// Gives gtest readable points in failure messages.
void PrintTo(const PhPoint_t& point, std::ostream* out) {
    *out << "(" << point.x << ", " << point.y << ")";
}
