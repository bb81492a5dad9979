// SPDX-License-Identifier: Apache-2.0
// The callbacks of the game "Pelm". A gremlin jumps to a random place of the table at every
// tick; a click on it scores 10 points and freezes it for a moment, a click beside it costs 5. A
// level lasts 20 seconds and needs 100 points; the next one ticks 5 ms faster, a poorer one ends
// the game, and the best score of each difficulty is kept with its holder's name in score.pml.
//
// Widgets are shown and hidden only by moving them in and out of the window and by raising or
// lowering them among their siblings.
#include "clic1.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "photon/qnx.h"
#include "score_file.h"

int score = 0;
int scoreliv = 0;
int level = 0;
int velocit = 0;
int ldf1 = 0;
double accums = 0.0;
double accuma = 0.0;
double accump = 0.0;
int vissec = 0;
int endgame = 0;
int paus = 0;
timespec start = {};
timespec stop = {};
timespec pstart = {};
timespec pstop = {};
timespec tickdue = {};
PhPoint_t pos = {};
PhPoint_t posover = {};
PhPoint_t posliv = {};
PhPoint_t posopt = {};
PhImage_t* images[4] = {};
ApDBase_t* database = nullptr;
char buffer[20] = {};
char livello[20] = {};

char nome1[NameSlotSize] = {};
char nome2[NameSlotSize] = {};
char nome3[NameSlotSize] = {};
char nome4[NameSlotSize] = {};
int vscore1 = 0;
int vscore2 = 0;
int vscore3 = 0;
int vscore4 = 0;
char buffer2[80] = {};
FILE* fp = nullptr;
int j = 0;
char vscore[20] = {};
char* vscor = nullptr;
char* nom = nullptr;
PhPoint_t posrec = {};
int ldfrec = 0;
int scorerec = 0;

namespace {

constexpr double LevelSeconds = 20.0;
constexpr double IdleLevelSeconds = 10000.0;
constexpr int PointsToPass = 100;
constexpr int HitPoints = 10;
constexpr int MissPoints = 5;
constexpr int SpeedUpPerLevel = 5;
// Ticks come at least this many milliseconds apart, however many levels have been passed.
constexpr int ShortestInterval = 5;
constexpr long FirstTickDelay = 2000;
constexpr long NoTicks = 2130000000;
constexpr unsigned int BannerMilliseconds = 1000;
constexpr int HitFrames = 29;

constexpr long ActiveFlags = 0x2080080;
constexpr long InertFlags = 0x2000000;
constexpr long ButtonFlagMask = 0x2080080;
constexpr long NameFieldFlags = 0x2000502;

constexpr PhPoint_t CoverShown = {-2, -2};
constexpr PhPoint_t CoverHidden = {-2, 480};
constexpr PhPoint_t GremlinHidden = {10, 500};
constexpr PhPoint_t BannerShown = {218, 12};
constexpr PhPoint_t BannerHidden = {218, 500};
constexpr PhPoint_t OptionsShown = {20, 20};
constexpr PhPoint_t OptionsHidden = {20, 480};
constexpr PhPoint_t RecordShown = {170, 290};
constexpr PhPoint_t RecordHidden = {170, 590};

constexpr const char PauseBanner[] = "Paused\ns: resume";

constexpr const char ScoreFile[] = "score.pml";
constexpr int TableLines = 8;

// The four slots of the high-score table, by difficulty 1 to 4.
char* const nameSlots[] = {nome1, nome2, nome3, nome4};
int* const scoreSlots[] = {&vscore1, &vscore2, &vscore3, &vscore4};
constexpr int nameLabels[] = {ABN_PtNome1, ABN_PtNome2, ABN_PtNome3, ABN_PtNome4};
constexpr int scoreLabels[] = {ABN_PtPunti1, ABN_PtPunti2, ABN_PtPunti3, ABN_PtPunti4};

PtWidget_t* widget(int index) {
    return AbWidgets[index];
}

void moveTo(int index, PhPoint_t* place) {
    PtSetResource(widget(index), Pt_ARG_POS, place, 0);
}

void showText(int index, const char* text) {
    PtSetResource(widget(index), Pt_ARG_TEXT_STRING, text, 0);
}

const char* textOf(int index) {
    char* text = nullptr;
    PtGetResource(widget(index), Pt_ARG_TEXT_STRING, &text, 0);
    return text != nullptr ? text : "";
}

void showNumber(int index, int value) {
    itoa(value, buffer, 10);
    showText(index, buffer);
}

void showPicture(int index, PhImage_t* picture) {
    // A picture missing from the picture module leaves the label's own picture in place.
    if (picture != nullptr) {
        PtSetResource(widget(index), Pt_ARG_LABEL_IMAGE, picture, 0);
    }
}

// The status bar as a level begins: its full time, and the score so far.
void showLevelStart() {
    showNumber(ABN_PtSec1, static_cast<int>(LevelSeconds));
    showNumber(ABN_PtScore, score);
}

// Takes the gremlin and its hit animation off the field.
void hideGremlin() {
    pos = GremlinHidden;
    moveTo(ABN_PtG1, &pos);
    moveTo(ABN_PtG2, &pos);
}

void setButtonActive(int index, bool active) {
    PtSetResource(widget(index), Pt_ARG_FLAGS, active ? ActiveFlags : InertFlags, ButtonFlagMask);
}

void armTimer(long initial, long repeat) {
    PtSetResource(widget(ABN_PtTimer1), Pt_ARG_TIMER_INITIAL, initial, 0);
    PtSetResource(widget(ABN_PtTimer1), Pt_ARG_TIMER_REPEAT, repeat, 0);
}

void setTimerRepeat(long repeat) {
    PtSetResource(widget(ABN_PtTimer1), Pt_ARG_TIMER_REPEAT, repeat, 0);
}

// Reads the real-time clock into `reading`; a failure is reported as the callbacks report it.
bool readClock(timespec& reading) {
    if (clock_gettime(CLOCK_REALTIME, &reading) == -1) {
        perror("clock gettime");
        return false;
    }
    return true;
}

// The clock reading `milliseconds` after `from`.
timespec later(const timespec& from, long milliseconds) {
    constexpr long NsPerSecond = 1000000000;
    long long ns = from.tv_nsec + static_cast<long long>(milliseconds) * 1000000;
    timespec result = from;
    result.tv_sec += static_cast<time_t>(ns / NsPerSecond);
    result.tv_nsec = static_cast<long>(ns % NsPerSecond);
    return result;
}

// Milliseconds from one clock reading to a later one.
long long millisecondsBetween(const timespec& from, const timespec& to) {
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000 +
           (to.tv_nsec - from.tv_nsec) / 1000000;
}

// The pictures of the gremlin come from the picture module, which stays open from the first
// Start on; a Start after a failed opening tries again.
void openPictures() {
    if (database != nullptr) {
        return;
    }
    database = ApOpenDBase(&AbInternalLinks[ABI_Veredodi]);
    if (database == nullptr) {
        return;
    }
    char name[16];
    for (int i = 1; i <= num_images - 1; i++) {
        std::snprintf(name, sizeof name, "PtGrem%d", i);
        images[i - 1] = ApGetImageRes(database, name);
    }
}

// --- The high-score table ------------------------------------------------------------------

// Every slot starts as its labels show it, so that the table a player sees is the table that
// Quit writes, even when score.pml is missing or shorter than eight lines.
void takeTableFromLabels() {
    for (int k = 0; k < 4; k++) {
        fitName(nameSlots[k], NameSlotSize, textOf(nameLabels[k]));
        *scoreSlots[k] = std::atoi(textOf(scoreLabels[k]));
    }
}

// Line `j` of score.pml, sound and just read into buffer2, goes to its slot and its label.
void storeLine() {
    int k = (j - 1) / 2;
    if (j % 2 == 1) {
        fitName(nameSlots[k], NameSlotSize, buffer2);
        showText(nameLabels[k], nameSlots[k]);
    } else if (readScore(buffer2, *scoreSlots[k])) {
        // The label shows the number as Quit will write it.
        std::snprintf(vscore, sizeof vscore, "%d\n", *scoreSlots[k]);
        showText(scoreLabels[k], vscore);
    }
}

// The table as the slots hold it, line by line as Quit writes it.
ScoreTableLines tableLines() {
    ScoreTableLines lines;
    for (int k = 0; k < 4; k++) {
        // A slot always ends in its newline, and an empty one becomes an empty line.
        fitName(buffer2, NameSlotSize, nameSlots[k]);
        lines[2 * k] = buffer2;
        std::snprintf(vscore, sizeof vscore, "%d\n", *scoreSlots[k]);
        lines[2 * k + 1] = vscore;
    }
    return lines;
}

// The table as loaded: a slot that differs from it at saving time holds this game's record.
ScoreTableLines loadedTable;
// What was wrong with score.pml when it was loaded, for a notice; empty when nothing was.
std::string loadProblem;

// Loads score.pml, echoing each line on standard output followed by an empty line. Damaged
// lines are left out, so that their slots keep the table of the widget database; a file that
// is not a regular file of a sensible size is not read at all. Either is reported.
void loadScores() {
    takeTableFromLabels();
    loadProblem.clear();
    ScoreFileRead file = readScoreFile(ScoreFile);
    j = 0;
    for (const std::string& line : file.lines) {
        j = j + 1;
        std::snprintf(buffer2, sizeof buffer2, "%s", line.c_str());
        std::printf("%s\n", buffer2);
        if (j <= TableLines && file.sound[j - 1]) {
            storeLine();
        }
    }
    std::fflush(stdout);
    loadedTable = tableLines();
    if (file.outcome == ScoreFileRead::Outcome::Refused) {
        loadProblem =
            std::string(ScoreFile) + ": " + file.problem + "; not read, the built-in table is used";
    } else if (file.damaged()) {
        loadProblem = std::string(ScoreFile) + " " + file.problem +
                      "; the lines that could be read are used, and the file is kept as " +
                      ScoreFile + ".damaged when the table is saved";
    }
    if (!loadProblem.empty()) {
        std::fprintf(stderr, "gremgame: %s\n", loadProblem.c_str());
        std::string message = "The high-score file was not read as it is:\n" + loadProblem + ".";
        PtNotice(widget(ABN_base1), message.c_str(), "OK");
    }
}

// At game over: a score above the best of difficulty `n` opens the new-record pane. The new
// score waits there, beside the table, for the name of the player who made it: the table never
// pairs a score with a name that is not its own.
void checkRecord(int n) {
    int k = n - 1;
    vscor = nullptr;
    PtGetResource(widget(scoreLabels[k]), Pt_ARG_TEXT_STRING, &vscor, 0);
    *scoreSlots[k] = std::atoi(vscor != nullptr ? vscor : "");
    if (score <= *scoreSlots[k]) {
        return;
    }
    showNumber(ABN_PtScorec, score);
    posrec = RecordShown;
    PtWidgetToFront(widget(ABN_PtRecord1));
    PtSetResource(widget(ABN_PtNome), Pt_ARG_FLAGS, NameFieldFlags, NameFieldFlags);
    moveTo(ABN_PtRecord1, &posrec);
    ldfrec = n;
    scorerec = score;
}

// Closes the new-record pane. A record waiting there enters the table, with the name typed so
// far, in the slot of the difficulty where it was made; OK, a new game, Quit and an ending
// signal all settle it.
void settleRecord() {
    posrec = RecordHidden;
    moveTo(ABN_PtRecord1, &posrec);
    if (ldfrec < 1 || ldfrec > 4) {
        return;
    }
    int k = ldfrec - 1;
    nom = nullptr;
    PtGetResource(widget(ABN_PtNome), Pt_ARG_TEXT_STRING, &nom, 0);
    fitName(nameSlots[k], NameSlotSize, nom != nullptr ? nom : "");
    showText(nameLabels[k], nameSlots[k]);
    *scoreSlots[k] = scorerec;
    showNumber(scoreLabels[k], scorerec);
    ldfrec = 0;
}

constexpr const char ProgramName[] = "gremgame";

// Set once a Quit could not save the table: closing the window then leaves without saving.
bool saveFailed = false;

// score.pml with the folder it is in, as a player can look it up.
std::string scoreFilePath() {
    char folder[4096];
    if (getcwd(folder, sizeof folder) == nullptr) {
        return ScoreFile;
    }
    std::string path = folder;
    return path + (path.ends_with('/') ? "" : "/") + ScoreFile;
}

}  // namespace

const char* saveScores() {
    static std::string reason;
    std::string problem = saveScoreTable(ScoreFile, tableLines(), loadedTable);
    if (problem.empty()) {
        loadedTable = tableLines();
        return nullptr;
    }
    reason = problem;
    std::fprintf(stderr, "%s: cannot write %s: %s\n", ProgramName, scoreFilePath().c_str(),
                 reason.c_str());
    return reason.c_str();
}

const char* scoreFileProblem() {
    return loadProblem.empty() ? nullptr : loadProblem.c_str();
}

namespace {

// A signal that ends the session (a logout, Ctrl-C, kill) saves the table as Quit does; the
// game then ends, with status 1 when the table could not be written.
int endOnSignal(int, void*) {
    settleRecord();
    PtExit(saveScores() == nullptr ? 0 : 1);
}

void saveOnEndingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (PtAppAddSignalProc(nullptr, &signals, endOnSignal, nullptr) == -1) {
        std::perror("gremgame: signals");
    }
}

// --- Parts of the tick ---------------------------------------------------------------------

// The level was passed: the banner shows the next level for one second, then its ticks start.
int nextLevel() {
    velocit = velocit - SpeedUpPerLevel;
    if (velocit < ShortestInterval) {
        velocit = ShortestInterval;
    }
    level = level + 1;
    posliv = BannerShown;
    moveTo(ABN_PtLevel, &posliv);
    std::snprintf(livello, sizeof livello, "Level %d", level);
    PtWidgetToFront(widget(ABN_PtLevel));
    showText(ABN_PtLevel, livello);
    PtWidgetToBack(widget(ABN_PtG1));
    PtFlush();
    delay(BannerMilliseconds);
    posliv = BannerHidden;
    moveTo(ABN_PtLevel, &posliv);
    setTimerRepeat(NoTicks);
    if (!readClock(start)) {
        return 1;
    }
    vissec = 1;
    endgame = 0;
    scoreliv = 0;
    armTimer(FirstTickDelay, velocit);
    tickdue = later(start, FirstTickDelay);
    accums = LevelSeconds;
    showLevelStart();
    return 0;
}

// The level was not passed: the game-over picture covers the field, and the game ends.
int gameOver() {
    posover = CoverShown;
    moveTo(ABN_PtGover, &posover);
    PtWidgetToFront(widget(ABN_PtGover));
    PtWidgetToFront(widget(ABN_PtGo));
    if (ldf1 >= 1 && ldf1 <= 4) {
        checkRecord(ldf1);
    }
    return resetgame(nullptr, nullptr, nullptr);
}

int chooseDifficulty(int interval, const char* name, int number) {
    setButtonActive(ABN_PtGame, true);
    posopt = OptionsHidden;
    velocit = interval;
    moveTo(ABN_PtOption, &posopt);
    PtWidgetToBack(widget(ABN_PtOption));
    showText(ABN_PtLivellod, name);
    ldf1 = number;
    return 0;
}

// The window's close button: Quit, which saves the table; once that has failed, the way to
// leave without saving, with score.pml left as it was.
int closeWindow(PtWidget_t* window, ApInfo_t* info, PtCallbackInfo_t* callback) {
    if (!saveFailed) {
        return esci(window, info, callback);
    }
    std::fprintf(stderr, "%s: the high scores were not saved\n", ProgramName);
    PtExit(1);
}

}  // namespace

// --- The callbacks -------------------------------------------------------------------------

int open_window1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    // Closing the window is Quit: the table is saved, not thrown away.
    PtAddCallback(widget(ABN_base1), Pt_CB_WINDOW_CLOSING, closeWindow);
    saveFailed = false;
    saveOnEndingSignals();
    if (!readClock(start)) {
        return 1;
    }
    accums = IdleLevelSeconds;
    vissec = 0;
    endgame = 0;
    velocit = 700;
    PtWidgetToFront(widget(ABN_PtSpet));
    // The status bar shows numbers from the start, as it does between games.
    showLevelStart();
    loadScores();
    return 0;
}

int clic1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    // The record of the last game is settled before the new one begins, and its pane goes.
    settleRecord();
    armTimer(FirstTickDelay, velocit);
    endgame = 0;
    showText(ABN_PtScore, "0");
    // The gremlin of a game still running belongs to that game: it leaves the field, so that it
    // cannot score in the new one.
    hideGremlin();
    showNumber(ABN_PtSec1, static_cast<int>(LevelSeconds));
    posover = CoverHidden;
    moveTo(ABN_PtGover, &posover);
    vissec = 1;
    openPictures();
    if (!readClock(start)) {
        return 1;
    }
    tickdue = later(start, FirstTickDelay);
    setButtonActive(ABN_PtOpzioni, false);
    setButtonActive(ABN_PtAbout, false);
    accums = LevelSeconds;
    score = 0;
    scoreliv = 0;
    // A game over resets the level to 0, so a new game opens on level 1; Start during a game
    // begins a new game that carries the level count on.
    level = level + 1;
    return 0;
}

int movim1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    showPicture(ABN_PtG1, images[0]);
    if (!readClock(stop)) {
        return 1;
    }
    tickdue = later(stop, velocit);
    srand48(stop.tv_nsec);
    pos.x = static_cast<int16_t>(drand48() * 468.0 + 25.0);
    pos.y = static_cast<int16_t>(drand48() * 290.0 + 25.0);
    if (paus == 0) {
        moveTo(ABN_PtG1, &pos);
    }
    // While paused the gremlin stays behind the cover, out of reach of the pointer.
    if (endgame == 0 && paus == 0) {
        PtWidgetToFront(widget(ABN_PtG1));
    }
    accuma = static_cast<double>(stop.tv_sec - start.tv_sec);
    if (vissec == 1) {
        showNumber(ABN_PtSec1, static_cast<int>(accums - accuma));
    }
    PtFlush();
    if (accuma < accums) {
        return 0;
    }
    if (scoreliv >= PointsToPass) {
        return nextLevel();
    }
    return gameOver();
}

int resetgame(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    setTimerRepeat(NoTicks);
    PtWidgetToBack(widget(ABN_PtG1));
    if (!readClock(start)) {
        return 1;
    }
    hideGremlin();
    accums = IdleLevelSeconds;
    vissec = 0;
    endgame = 1;
    score = 0;
    scoreliv = 0;
    level = 0;
    setButtonActive(ABN_PtOpzioni, true);
    setButtonActive(ABN_PtAbout, true);
    return 0;
}

int ok1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    PtWidgetToFront(widget(ABN_PtG2));
    PtWidgetToBack(widget(ABN_PtG1));
    for (int frame = 0; frame < HitFrames; frame++) {
        cur_image = cur_image + 1;
        if (cur_image >= num_images - 2) {
            cur_image = 1;
        }
        moveTo(ABN_PtG2, &pos);
        showPicture(ABN_PtG2, images[cur_image]);
        PtFlush();
    }
    score = score + HitPoints;
    scoreliv = scoreliv + HitPoints;
    showNumber(ABN_PtScore, score);
    PtWidgetToBack(widget(ABN_PtG2));
    return 0;
}

int loose(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    score = score - MissPoints;
    scoreliv = scoreliv - MissPoints;
    showNumber(ABN_PtScore, score);
    return 0;
}

int Pausa(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    // Only a running game that is not paused yet can be paused.
    if (vissec != 1 || paus != 0) {
        return 0;
    }
    posover = CoverShown;
    paus = 1;
    moveTo(ABN_PtGover, &posover);
    PtWidgetToFront(widget(ABN_PtGover));
    PtWidgetToFront(widget(ABN_PtSpet));
    if (!readClock(pstart)) {
        return 1;
    }
    // Every tick waits for the resume, the first one of a level as well: a tick may end the
    // level, and a player must never lose while paused.
    armTimer(NoTicks, NoTicks);
    PtWidgetToBack(widget(ABN_PtG1));
    setButtonActive(ABN_PtGame, false);
    // The banner over the covered field tells a pause from a stopped game, and how to go on.
    posliv = BannerShown;
    moveTo(ABN_PtLevel, &posliv);
    showText(ABN_PtLevel, PauseBanner);
    PtWidgetToFront(widget(ABN_PtLevel));
    return 0;
}

int Resum(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    // Only a pause can be resumed; otherwise the level would gain time it never paused for.
    if (paus != 1) {
        return 0;
    }
    paus = 0;
    if (!readClock(pstop)) {
        return 1;
    }
    // The next tick comes as long after the resume as it was still away when the pause began.
    // No tick is ever further away than the first of a level or one tick interval: a wall clock
    // set back between the tick and the pause must not hold the game for the hours it jumped.
    long long remaining = std::clamp(millisecondsBetween(pstart, tickdue), 1LL,
                                     std::max<long long>(FirstTickDelay, velocit));
    armTimer(static_cast<long>(remaining), velocit);
    tickdue = later(pstop, static_cast<long>(remaining));
    setButtonActive(ABN_PtGame, true);
    accump = static_cast<double>(pstop.tv_sec - pstart.tv_sec);
    accums = accums + accump;
    // The cover and the pause banner leave the field, so that a click beside the gremlin is a
    // miss again.
    posover = CoverHidden;
    moveTo(ABN_PtGover, &posover);
    posliv = BannerHidden;
    moveTo(ABN_PtLevel, &posliv);
    return 0;
}

int Opzioni1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    // A second click on Options closes the pane again and keeps the difficulty as it was.
    if (posopt.y == OptionsShown.y) {
        setButtonActive(ABN_PtGame, true);
        posopt = OptionsHidden;
        moveTo(ABN_PtOption, &posopt);
        PtWidgetToBack(widget(ABN_PtOption));
        return 0;
    }
    setButtonActive(ABN_PtGame, false);
    posopt = OptionsShown;
    moveTo(ABN_PtOption, &posopt);
    PtWidgetToFront(widget(ABN_PtOption));
    return 0;
}

int Dummy1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    return chooseDifficulty(900, "Dummy", 1);
}

int Begin1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    return chooseDifficulty(700, "Beginner", 2);
}

int Normal1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    return chooseDifficulty(600, "Normal", 3);
}

int Dominat1(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    return chooseDifficulty(500, "Dominator", 4);
}

int Invio(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    // The name goes to the slot where the record was made, whatever difficulty is chosen now.
    settleRecord();
    return 0;
}

int esci(PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
    settleRecord();
    const char* reason = saveScores();
    if (reason == nullptr) {
        PtExit(0);
    }
    const std::string path = scoreFilePath();
    // The game stays open with its table, so that the player can free the folder and Quit
    // again, instead of losing a record to a window that just closes; or close the window to
    // leave without saving.
    saveFailed = true;
    std::string message = "The high scores could not be saved in\n" + path + "\n(" + reason +
                          ").\nFree the folder and Quit again to save them,\n"
                          "or close the window to quit without saving.";
    PtNotice(widget(ABN_base1), message.c_str(), "OK");
    return 0;
}
