// SPDX-License-Identifier: Apache-2.0
// Name registrations and clipboard formats, kept as files in the runtime directory.
//
// A registration is an empty file names/<name>/<stamp>-<socket>, where the stamp is the
// registration time in nanoseconds, zero-padded so that the file names sort by age, and <socket>
// names the owner's socket sock/<pid>-<instance>-<random>. A registration whose socket refuses
// connections (or is gone) belongs to a process that died without unregistering; whoever meets
// it removes it, and the name's folder with its last registration. Only files and folders of the
// calling user count, and only a socket that a process of that user listens on is talked to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/dde_names.h"
#include "platform/failure_note.h"
#include "platform/posix/dde_objects.h"
#include "platform/runtime_dir.h"

namespace qiro::platform {

namespace {

bool keptAsIs(unsigned char c) {
    return std::isalnum(c) || c == ' ' || c == '_' || c == '-';
}

// A name as a file name: letters, digits, blank, '_' and '-' stay, other bytes become %XX.
bool encodeName(const std::string& name, std::string* encoded) {
    if (name.empty()) {
        return false;
    }
    encoded->clear();
    for (unsigned char c : name) {
        if (keptAsIs(c)) {
            encoded->push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            encoded->append(escaped);
        }
    }
    return encoded->size() <= NAME_MAX;
}

bool decodeName(const char* encoded, std::string* name) {
    name->clear();
    for (const char* p = encoded; *p != '\0'; ++p) {
        if (*p != '%') {
            name->push_back(*p);
            continue;
        }
        unsigned value;
        if (!std::isxdigit(static_cast<unsigned char>(p[1])) ||
            !std::isxdigit(static_cast<unsigned char>(p[2])) ||
            std::sscanf(p + 1, "%2x", &value) != 1) {
            return false;
        }
        name->push_back(static_cast<char>(value));
        p += 2;
    }
    return !name->empty();
}

uint64_t realtimeNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool parseEntry(const char* fileName, RegistrationEntry* entry) {
    uint64_t stamp;
    int pid;
    unsigned instanceId;
    char random[17];
    int socketStart = 0;
    int consumed = 0;
    if (std::sscanf(fileName, "%20" SCNu64 "-%n%d-%u-%16[0-9a-f]%n", &stamp, &socketStart, &pid,
                    &instanceId, random, &consumed) != 4 ||
        fileName[consumed] != '\0' || pid <= 0) {
        return false;
    }
    entry->pid = pid;
    entry->instanceId = instanceId;
    entry->socketName = fileName + socketStart;
    return true;
}

// Whether `info` is a file or folder of the calling user, of the type asked for.
bool ownedByUs(const struct stat& info, mode_t type) {
    return (info.st_mode & S_IFMT) == type && info.st_uid == getuid();
}

// Removes a name's folder once its last registration is gone (it stays while any is left).
void removeEmptyNameDirectory(const std::string& entryFile) {
    size_t slash = entryFile.rfind('/');
    if (slash != std::string::npos) {
        rmdir(entryFile.substr(0, slash).c_str());
    }
}

}  // namespace

std::string makeSocketName(pid_t pid, DWORD instanceId) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        // Without the kernel's randomness, the clock still tells apart two lives of one pid.
        random = realtimeNs() ^ (static_cast<uint64_t>(instanceId) << 32);
    }
    char name[64];
    std::snprintf(name, sizeof name, "%d-%u-%016" PRIx64, static_cast<int>(pid), instanceId,
                  random);
    return name;
}

std::string socketPathOf(const std::string& runtimeDir, const std::string& socketName) {
    return runtimeDir + "/" + kSocketDir + "/" + socketName;
}

bool nameDirectory(const std::string& runtimeDir, const std::string& name, std::string* path) {
    std::string encoded;
    if (!encodeName(name, &encoded)) {
        return false;
    }
    *path = runtimeDir + "/" + kNamesDir + "/" + encoded;
    return true;
}

bool registerName(Instance& instance, const std::string& name) {
    // Registering a name again keeps the first registration and its age.
    if (instance.registrations.count(name) != 0) {
        return true;
    }
    std::string directory;
    if (!nameDirectory(instance.runtimeDir, name, &directory)) {
        return false;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%020" PRIu64 "-", realtimeNs());
    std::string file = directory + "/" + stamp + instance.socketName;
    // Another process may remove the folder between its making and the entry's, when the last
    // registration in it goes away: then the folder is made again.
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            noteFailure("cannot register the name \"%s\": cannot make %s: %s", name.c_str(),
                        directory.c_str(), std::strerror(errno));
            return false;
        }
        fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != ENOENT) {
            noteFailure("cannot register the name \"%s\": cannot make %s: %s", name.c_str(),
                        file.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (fd < 0) {
        noteFailure("cannot register the name \"%s\": its folder %s keeps vanishing", name.c_str(),
                    directory.c_str());
        return false;
    }
    close(fd);
    try {
        instance.registrations.emplace(name, file);
    } catch (...) {
        unlink(file.c_str());
        return false;
    }
    return true;
}

void unregisterName(Instance& instance, const std::string& name) {
    auto found = instance.registrations.find(name);
    if (found == instance.registrations.end()) {
        return;
    }
    unlink(found->second.c_str());
    removeEmptyNameDirectory(found->second);
    instance.registrations.erase(found);
}

bool listRegistrations(const std::string& runtimeDir, const std::string& name,
                       std::vector<RegistrationEntry>* entries) {
    entries->clear();
    std::string directory;
    if (!nameDirectory(runtimeDir, name, &directory)) {
        return false;
    }
    int folderFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        return errno == ENOENT;  // nobody registered the name
    }
    struct stat info;
    DIR* folder = nullptr;
    if (fstat(folderFd, &info) != 0 || !ownedByUs(info, S_IFDIR) ||
        (folder = fdopendir(folderFd)) == nullptr) {
        close(folderFd);
        return false;
    }
    while (dirent* found = readdir(folder)) {
        RegistrationEntry entry;
        if (parseEntry(found->d_name, &entry) &&
            fstatat(folderFd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            ownedByUs(info, S_IFREG)) {
            entry.file = directory + "/" + found->d_name;
            entries->push_back(std::move(entry));
        }
    }
    closedir(folder);
    std::sort(
        entries->begin(), entries->end(),
        [](const RegistrationEntry& a, const RegistrationEntry& b) { return a.file < b.file; });
    return true;
}

int connectToEntry(const std::string& runtimeDir, const RegistrationEntry& entry, bool* stale) {
    *stale = false;
    std::string socketPath = socketPathOf(runtimeDir, entry.socketName);
    int fd = connectUnix(socketPath.c_str());
    if (fd >= 0) {
        // The directory's mode keeps other users out, unless it was once open to them: the
        // credentials of whoever listens are what counts.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid()) {
            return fd;
        }
        close(fd);
        errno = EPERM;
        return -1;
    }
    int failure = errno;
    if (failure == ECONNREFUSED || failure == ENOENT) {
        *stale = true;
        unlink(entry.file.c_str());
        removeEmptyNameDirectory(entry.file);
        if (failure == ECONNREFUSED) {
            unlink(socketPath.c_str());
        }
    }
    errno = failure;
    return -1;
}

namespace {

constexpr UINT kFirstRegisteredFormat = 0xC000;
constexpr UINT kLastRegisteredFormat = 0xFFFF;

std::string lowered(const char* text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// Finds `name` in the table file, appending it if need be, under an exclusive lock so that all
// processes agree. The format is the line's index above 0xC000. 0 on failure.
UINT lookUpFormat(const std::string& runtimeDir, const std::string& name) {
    std::string path = runtimeDir + "/formats";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    UINT format = 0;
    FILE* table = fdopen(fd, "r+");
    if (table == nullptr) {
        close(fd);
        return 0;
    }
    char line[kMaxNameLength + 2];
    UINT index = 0;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        if (name == line) {
            format = kFirstRegisteredFormat + index;
            break;
        }
        ++index;
    }
    if (format == 0 && kFirstRegisteredFormat + index <= kLastRegisteredFormat) {
        std::fseek(table, 0, SEEK_END);
        if (std::fprintf(table, "%s\n", name.c_str()) > 0 && std::fflush(table) == 0) {
            format = kFirstRegisteredFormat + index;
        }
    }
    std::fclose(table);  // also releases the lock
    return format;
}

}  // namespace

}  // namespace qiro::platform

using namespace qiro::platform;

UINT RegisterClipboardFormatA(const char* name) {
    if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxNameLength ||
        std::strchr(name, '\n') != nullptr) {
        return 0;
    }
    static std::mutex cacheMutex;
    static std::unordered_map<std::string, UINT> cache;  // by runtime directory and name
    try {
        std::string runtimeDir;
        if (!openRuntimeDir(&runtimeDir)) {
            return 0;
        }
        // Names are compared without regard to case, as the platform does.
        std::string key = runtimeDir + '\n' + lowered(name);
        std::lock_guard lock(cacheMutex);
        auto found = cache.find(key);
        if (found != cache.end()) {
            return found->second;
        }
        UINT format = lookUpFormat(runtimeDir, lowered(name));
        if (format != 0) {
            cache.emplace(std::move(key), format);
        }
        return format;
    } catch (...) {
        return 0;
    }
}

BOOL DdeEnumRegistrations(DdeRegistrationVisitor visit, void* context) {
    try {
        std::string runtimeDir;
        if (visit == nullptr || !openRuntimeDir(&runtimeDir)) {
            return FALSE;
        }
        std::string namesPath = runtimeDir + "/" + kNamesDir;
        DIR* folder = opendir(namesPath.c_str());
        if (folder == nullptr) {
            noteFailure("cannot read %s: %s", namesPath.c_str(), std::strerror(errno));
            return FALSE;
        }
        std::vector<std::string> names;
        while (dirent* found = readdir(folder)) {
            std::string name;
            if (found->d_name[0] != '.' && decodeName(found->d_name, &name)) {
                names.push_back(std::move(name));
            }
        }
        closedir(folder);
        std::sort(names.begin(), names.end());
        std::vector<RegistrationEntry> entries;
        for (const std::string& name : names) {
            if (!listRegistrations(runtimeDir, name, &entries)) {
                continue;
            }
            for (const RegistrationEntry& entry : entries) {
                bool stale = false;
                int fd = connectToEntry(runtimeDir, entry, &stale);
                if (fd >= 0) {
                    close(fd);
                    visit(name.c_str(), static_cast<long>(entry.pid), context);
                } else if (!stale && errno == EAGAIN) {
                    // Alive but too busy to take a connection now: still a live registration.
                    visit(name.c_str(), static_cast<long>(entry.pid), context);
                }
            }
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
