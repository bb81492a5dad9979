// SPDX-License-Identifier: Apache-2.0
// The text of score.pml: reading it only when it is a sound, regular file of a sensible size,
// finding the first damage in it, and saving a table so that nothing another game or the user
// stored is lost: under a lock, merged with what the file holds by then, replaced whole.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Lines of a table: name and score of each of the four difficulties.
inline constexpr int ScoreFileLines = 8;
// Bytes of a name in the file, without its newline; what a name slot holds.
inline constexpr int ScoreNameBytes = 18;
// A line is read into a buffer of 80 bytes: 79 with its newline.
inline constexpr int ScoreLineBuffer = 80;
// A larger file is not a table of eight short lines, and is neither read nor echoed.
inline constexpr long MaxScoreFileBytes = 64 * 1024;

// The eight lines of a table, each ending in its newline.
using ScoreTableLines = std::array<std::string, ScoreFileLines>;

// What reading a score file found.
struct ScoreFileRead {
    enum class Outcome { Missing, Refused, Read };
    Outcome outcome = Outcome::Missing;
    // Refused: why the file was not read. Read: the first damage, as "line N: what", or empty.
    std::string problem;
    // Every line as the 80-byte line buffer holds it (with its newline when it fitted).
    std::vector<std::string> lines;
    // Each of the eight lines that can be used, as a slot takes it: a name with its newline
    // (a long one cut to the slot, though reported), a score as "%d\n". Missing for lines the
    // file lacks or that are damaged.
    std::array<std::optional<std::string>, ScoreFileLines> sound;

    bool damaged() const { return outcome == Outcome::Read && !problem.empty(); }
};

// Reads `path` when it is a regular file (a symlink counts as its target) of at most
// MaxScoreFileBytes. A FIFO, a device or a directory is refused without waiting on it.
ScoreFileRead readScoreFile(const std::string& path);

// Reads a score line: optional blanks, an optional sign, decimal digits, then nothing but
// blanks up to the line's end. Returns false for any other line and for a number outside the
// range of `int`, leaving `value` as it was.
bool readScore(const char* line, int& value);

// Fills a name slot of `slotSize` bytes with the first line of `text`, cut to slotSize - 2
// bytes (without splitting a UTF-8 character), followed by a newline and a zero.
void fitName(char* slot, int slotSize, const char* text);

// Saves `mine` to `path`, which may be a symlink (its target is replaced) but neither a file
// without write permission nor something other than a regular file. Under an exclusive lock
// on the file's folder the file is read again: a difficulty whose lines in `mine` differ from
// `loaded` (the table as this game read it) holds this game's record, which goes in unless the
// file meanwhile holds another record at least as high; every other difficulty keeps what the
// file holds by then. A damaged file is first kept beside it as PATH.damaged. The new text
// goes to a temporary file with the file's own mode (for a new file, what the umask gives) and
// is renamed over the file. Returns empty when saved, else why not; the file is then as it was.
std::string saveScoreTable(const std::string& path, const ScoreTableLines& mine,
                           const ScoreTableLines& loaded);
