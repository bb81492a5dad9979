// SPDX-License-Identifier: Apache-2.0
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/failure_note.h"

namespace qiro::platform {

namespace {

std::string chooseRuntimeDir() {
    if (const char* own = std::getenv("QIRO_RUNTIME_DIR"); own != nullptr && *own != '\0') {
        return own;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/qiro";
    }
    return "/tmp/qiro-" + std::to_string(getuid());
}

// Makes `path` (mode 0700) unless it is there, then checks that it is ours and private. One found
// open to other users is refused, not repaired: whatever they may have planted in it meanwhile
// would stay.
// Each refusal leaves a failure note that names the path and what is wrong with it.
bool ensurePrivateDir(const std::string& path) {
    const char* name = path.c_str();
    if (mkdir(name, 0700) != 0 && errno != EEXIST) {
        noteFailure("cannot make the runtime directory %s: %s", name, std::strerror(errno));
        return false;
    }
    struct stat info;
    if (lstat(name, &info) != 0) {
        noteFailure("cannot examine the runtime directory %s: %s", name, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        noteFailure("the runtime directory %s is not a directory", name);
    } else if (info.st_uid != getuid()) {
        noteFailure("the runtime directory %s belongs to uid %u, not to this process's uid %u",
                    name, unsigned(info.st_uid), unsigned(getuid()));
    } else if ((info.st_mode & 077) != 0) {
        noteFailure(
            "the runtime directory %s has mode %04o: other users may enter it (it must be "
            "0700)",
            name, unsigned(info.st_mode & 07777));
    } else {
        return true;
    }
    errno = EACCES;
    return false;
}

}  // namespace

bool openRuntimeDir(std::string* path) {
    try {
        std::string base = chooseRuntimeDir();
        if (!ensurePrivateDir(base) || !ensurePrivateDir(base + "/" + kSocketDir) ||
            !ensurePrivateDir(base + "/" + kNamesDir)) {
            return false;
        }
        *path = std::move(base);
        return true;
    } catch (...) {
        noteFailure("out of memory while opening the runtime directory");
        errno = ENOMEM;
        return false;
    }
}

}  // namespace qiro::platform
