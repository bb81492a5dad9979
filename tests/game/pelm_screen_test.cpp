// SPDX-License-Identifier: Apache-2.0
// What a player sees of a game of Pelm, read back from the drawn window. With PELM_SCREENSHOTS
// naming a directory, each step is also saved there as a PNG picture.
#include <cstdlib>
#include <vector>

#include "pelm_fixture.h"

namespace {

class PelmScreen : public PelmGame {
  protected:
    void SetUp() override {
        PelmGame::SetUp();
        writeScoreFile("Ann\n30\nBob\n40\nCid\n50\nDee\n60\n");
        ::testing::internal::CaptureStdout();
        openWindow();
        ::testing::internal::GetCapturedStdout();
    }
    void snapshot(const char* name) {
        if (const char* directory = std::getenv("PELM_SCREENSHOTS")) {
            EXPECT_TRUE(driver->savePng(std::string(directory) + "/" + name + ".png"));
        }
    }
    // Pixels of the level banner's text colour where the banner shows, over the field.
    int bannerPixels() {
        int count = 0;
        for (int y = 12; y < 12 + 57; y++) {
            for (int x = 218; x < 218 + 165; x++) {
                count += driver->pixel(x, y) == 0x11FDFA ? 1 : 0;
            }
        }
        return count;
    }
    uint32_t at(PhPoint_t point, int dx, int dy) {
        return driver->pixel(point.x + dx, point.y + dy);
    }
};

TEST_F(PelmScreen, EachDifficultyNameStandsUnderItsPicture) {
    ASSERT_TRUE(clickOptions());
    // The caption's dark letters, column by column, on the options pane (whose corner is at
    // (20, 20)); a gap of more than a few blank columns separates two names.
    const PhPoint_t pane = place(ABN_PtOption);
    std::vector<std::pair<int, int>> names;  // first and last column of each name
    int lastDark = -100;
    for (int x = pane.x; x < pane.x + 560; x++) {
        bool dark = false;
        for (int y = pane.y + 185; y < pane.y + 185 + 23 && !dark; y++) {
            uint32_t c = driver->pixel(x, y);
            dark = ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF) < 3 * 96;
        }
        if (!dark) {
            continue;
        }
        if (x - lastDark > 8) {
            names.push_back({x, x});
        }
        names.back().second = x;
        lastDark = x;
    }
    ASSERT_EQ(names.size(), 4u);
    const int pictures[] = {ABN_PtDummy, ABN_PtBeginner, ABN_PtNormal, ABN_PtDominator};
    for (int i = 0; i < 4; i++) {
        PhPoint_t picture = place(pictures[i]);
        int pictureMiddle = pane.x + picture.x + 93 / 2;
        int nameMiddle = (names[i].first + names[i].second) / 2;
        EXPECT_NEAR(nameMiddle, pictureMiddle, 5) << "difficulty " << i + 1;
    }
}

TEST_F(PelmScreen, AWholeGameAsThePlayerSeesIt) {
    // An empty corner of the table, where neither gremlin nor pane ever comes.
    const uint32_t table = driver->pixel(8, 8);
    snapshot("01-opened");

    ASSERT_TRUE(clickOptions());
    snapshot("02-options");
    ASSERT_TRUE(chooseDifficulty(ABN_PtNormal));
    EXPECT_EQ(text(ABN_PtLivellod), "Normal");

    ASSERT_TRUE(clickStart());
    driver->advance(2000);
    snapshot("03-first-tick");
    // The gremlin is drawn where it landed: the middle of its picture is not the table.
    PhPoint_t landed = place(ABN_PtG1);
    uint32_t gremlin = at(landed, 41, 50);
    ASSERT_TRUE(hit());
    snapshot("04-after-hit");
    // After the hit it hides until the next tick.
    EXPECT_NE(at(landed, 41, 50), gremlin);
    for (int i = 0; i < 9; i++) {
        nextTick();
        ASSERT_TRUE(hit());
    }
    nextTick();
    snapshot("05-hundred-points");
    while (level == 1) {
        driver->advance(100);
    }
    snapshot("06-level-two");
    EXPECT_EQ(driver->pixel(8, 8), table);
    playLevel(6, 0);
    ASSERT_EQ(vissec, 0);
    snapshot("07-game-over-record");
    // The game-over picture covers the table, and the new-record pane is up.
    EXPECT_NE(driver->pixel(8, 8), table);
    EXPECT_EQ(text(ABN_PtScorec), "160");
    enterName("Pat");
    snapshot("08-name-entered");
    ASSERT_TRUE(clickOptions());
    snapshot("09-table");
    EXPECT_EQ(text(ABN_PtNome3), "Pat\n");
    EXPECT_EQ(text(ABN_PtPunti3), "160");
    ASSERT_TRUE(chooseDifficulty(ABN_PtNormal));

    ASSERT_TRUE(clickStart());
    driver->advance(2500);
    typeKey("p");
    snapshot("10-paused");
    EXPECT_EQ(driver->pixel(8, 8), table);
    // The pause says so over the covered field, and how to go on.
    EXPECT_EQ(text(ABN_PtLevel), "Paused\ns: resume");
    EXPECT_GT(bannerPixels(), 50);
    typeKey("s");
    snapshot("11-resumed");
    EXPECT_EQ(bannerPixels(), 0);
    ASSERT_TRUE(clickQuit());
    EXPECT_EQ(driver->exitStatus(), 0);
    EXPECT_EQ(readScoreFile(), "Ann\n30\nBob\n40\nPat\n160\nDee\n60\n");
}

}  // namespace
