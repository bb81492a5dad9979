// SPDX-License-Identifier: Apache-2.0
#include "score_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string errorText(int error) {
    return std::strerror(error);
}

// Reads the whole of an open descriptor, up to `limit` bytes; false on a read error or when
// there is more.
bool readAll(int descriptor, long limit, std::string& bytes) {
    char block[4096];
    for (;;) {
        ssize_t got = read(descriptor, block, sizeof block);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (static_cast<long>(bytes.size()) + got > limit) {
            errno = EFBIG;
            return false;
        }
        bytes.append(block, static_cast<size_t>(got));
    }
}

// What is wrong with line `number` (from 1), as the line buffer holds it; `cut` tells that the
// line did not fit the buffer.
struct LineCheck {
    std::string damage;  // empty when the line is sound
    bool usable = true;  // whether its slot can still take it: a long name is cut to the slot
};

LineCheck checkLine(int number, const std::string& line, bool cut) {
    std::string where = "line " + std::to_string(number) + ": ";
    if (number > ScoreFileLines) {
        return {where + "the table has eight lines, this one is extra", false};
    }
    std::string text = line.substr(0, line.find('\n'));
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7F) {
            return {where + "holds a control character", false};
        }
    }
    if (number % 2 == 1) {
        if (cut || text.size() > static_cast<size_t>(ScoreNameBytes)) {
            return {where + "a name of more than " + std::to_string(ScoreNameBytes) + " bytes",
                    true};
        }
        return {};
    }
    int value = 0;
    if (cut || !readScore(text.c_str(), value)) {
        return {where + "not a whole number from " + std::to_string(INT_MIN) + " to " +
                    std::to_string(INT_MAX),
                false};
    }
    return {};
}

// The slot text of a sound line: a name cut to its slot, or the score as "%d\n".
std::string soundText(int number, const std::string& line) {
    if (number % 2 == 1) {
        char slot[ScoreNameBytes + 2];
        fitName(slot, sizeof slot, line.c_str());
        return slot;
    }
    int value = 0;
    readScore(line.c_str(), value);
    return std::to_string(value) + "\n";
}

void splitLines(const std::string& bytes, ScoreFileRead& file) {
    size_t start = 0;
    int number = 0;
    while (start < bytes.size()) {
        size_t newline = bytes.find('\n', start);
        size_t end = newline == std::string::npos ? bytes.size() : newline + 1;
        // What fgets would put into the 80-byte buffer; the rest of a longer line is dropped.
        bool cut = end - start > static_cast<size_t>(ScoreLineBuffer - 1);
        std::string line = bytes.substr(start, cut ? ScoreLineBuffer - 1 : end - start);
        start = end;
        ++number;
        file.lines.push_back(line);
        LineCheck check = checkLine(number, line, cut);
        if (!check.damage.empty() && file.problem.empty()) {
            file.problem = check.damage;
        }
        if (check.usable) {
            file.sound[number - 1] = soundText(number, line);
        }
    }
}

// The file a path names after following symlinks (a dangling one names its missing target).
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (lstat(path.c_str(), &info) == -1 || !S_ISLNK(info.st_mode)) {
            break;
        }
        std::string target(PATH_MAX, '\0');
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0) {
            break;
        }
        target.resize(static_cast<size_t>(length));
        size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target
                                                              : path.substr(0, slash + 1) + target;
    }
    return path;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps the damaged file beside itself as PATH.damaged (a second name for the same file, so
// that no byte is copied and none can be lost), replacing an older one.
std::string keepDamaged(const std::string& path) {
    std::string kept = path + ".damaged";
    std::string temporary = kept + "." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (link(path.c_str(), temporary.c_str()) == -1 ||
        rename(temporary.c_str(), kept.c_str()) == -1) {
        int error = errno;
        unlink(temporary.c_str());
        return "cannot keep the damaged file as " + kept + ": " + errorText(error);
    }
    return {};
}

// Puts this game's records into the table the file holds now.
ScoreTableLines merge(const ScoreTableLines& mine, const ScoreTableLines& loaded,
                      const ScoreFileRead& now) {
    ScoreTableLines merged = mine;
    for (int k = 0; k < ScoreFileLines / 2; ++k) {
        const auto& name = now.sound[2 * k];
        const auto& score = now.sound[2 * k + 1];
        if (!name || !score) {
            continue;
        }
        bool recordHere = mine[2 * k] != loaded[2 * k] || mine[2 * k + 1] != loaded[2 * k + 1];
        bool changedThere = *name != loaded[2 * k] || *score != loaded[2 * k + 1];
        if (recordHere &&
            !(changedThere && std::atoi(score->c_str()) >= std::atoi(mine[2 * k + 1].c_str()))) {
            continue;
        }
        merged[2 * k] = *name;
        merged[2 * k + 1] = *score;
    }
    return merged;
}

// Writes `lines` to a temporary file beside `path` with `mode` and renames it over `path`.
std::string replaceFile(const std::string& path, const ScoreTableLines& lines,
                        std::optional<mode_t> mode) {
    std::string temporary = path + "." + std::to_string(getpid()) + ".new";
    // Mode 0666 lets the umask decide, as for a file that fopen creates.
    int descriptor =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor == -1) {
        return errorText(errno);
    }
    std::FILE* stream = mode && fchmod(descriptor, *mode) == -1 ? nullptr : fdopen(descriptor, "w");
    if (stream == nullptr) {
        int error = errno;
        close(descriptor);
        unlink(temporary.c_str());
        return errorText(error);
    }
    for (const std::string& line : lines) {
        std::fputs(line.c_str(), stream);
    }
    bool written = std::fflush(stream) == 0 && !std::ferror(stream) && fsync(fileno(stream)) == 0;
    int error = errno;
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) == 0) {
        return {};
    }
    if (written) {
        error = errno;
    }
    unlink(temporary.c_str());
    return errorText(error);
}

}  // namespace

ScoreFileRead readScoreFile(const std::string& path) {
    ScoreFileRead file;
    // Non-blocking, so that a FIFO cannot hold the game before its first frame.
    int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1) {
        if (errno != ENOENT) {
            file.outcome = ScoreFileRead::Outcome::Refused;
            file.problem = errorText(errno);
        }
        return file;
    }
    struct stat info {};
    std::string bytes;
    file.outcome = ScoreFileRead::Outcome::Refused;
    if (fstat(descriptor, &info) == -1) {
        file.problem = errorText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        file.problem = S_ISDIR(info.st_mode) ? errorText(EISDIR) : "not a regular file";
    } else if (info.st_size > MaxScoreFileBytes || !readAll(descriptor, MaxScoreFileBytes, bytes)) {
        file.problem = errno == EFBIG || info.st_size > MaxScoreFileBytes
                           ? "larger than " + std::to_string(MaxScoreFileBytes) + " bytes"
                           : errorText(errno);
    } else {
        file.outcome = ScoreFileRead::Outcome::Read;
        splitLines(bytes, file);
    }
    close(descriptor);
    return file;
}

bool readScore(const char* line, int& value) {
    const char* digits = line + std::strspn(line, " \t");
    if (*digits == '+' || *digits == '-') {
        ++digits;
    }
    if (!std::isdigit(static_cast<unsigned char>(*digits))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(line, &end, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX ||
        end[std::strspn(end, " \t\r\n")] != '\0') {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

void fitName(char* slot, int slotSize, const char* text) {
    size_t room = static_cast<size_t>(slotSize) - 2;
    size_t length = std::strcspn(text, "\n");
    if (length > room) {
        length = room;
        // Back off over UTF-8 continuation bytes so that no character is cut in half.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(slot, text, length);
    slot[length] = '\n';
    slot[length + 1] = '\0';
}

std::string saveScoreTable(const std::string& path, const ScoreTableLines& mine,
                           const ScoreTableLines& loaded) {
    std::string target = followLinks(path);
    struct stat info {};
    std::optional<mode_t> mode;
    if (stat(target.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            return S_ISDIR(info.st_mode) ? errorText(EISDIR) : "not a regular file";
        }
        // Write permission is looked at, not tried: the owner may write anything he likes,
        // even a file he made read-only to keep it as it is.
        if ((info.st_mode & 0222) == 0) {
            return "the file is read-only, so it is left as it is";
        }
        mode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return errorText(errno);
    }
    int folder = open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1) {
        return errorText(errno);
    }
    // Another game saving into the same folder waits here until this one has renamed its file.
    while (flock(folder, LOCK_EX) == -1 && errno == EINTR) {
    }
    std::string problem;
    ScoreFileRead now = readScoreFile(target);
    if (now.damaged() || (now.outcome == ScoreFileRead::Outcome::Refused &&
                          stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))) {
        problem = keepDamaged(target);
    }
    if (problem.empty()) {
        problem = replaceFile(target, merge(mine, loaded, now), mode);
    }
    close(folder);
    return problem;
}
