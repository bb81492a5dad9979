// Looking at the test process's descriptors and mappings, to show what the transport holds.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace qiro::testing {

// Open descriptors of the process whose target starts with `prefix` (all when empty).
inline int openDescriptorCount(const std::string& prefix = "") {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length >= 0 && std::string(target, length).rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    closedir(folder);
    return count - (prefix.empty() ? 1 : 0);  // the listing's own descriptor
}

// The process's shared-memory buffers of data items.
inline int sharedBufferCount() {
    return openDescriptorCount("/memfd:qiro-data");
}

// Whether `address` lies in one of the process's shared-memory buffers of data items.
inline bool inSharedBuffer(const void* address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return false;
    }
    auto where = reinterpret_cast<uintptr_t>(address);
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
        uintptr_t start = 0;
        uintptr_t end = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && where >= start &&
            where < end) {
            found = std::strstr(line, "/memfd:qiro-data") != nullptr;
        }
    }
    std::fclose(maps);
    return found;
}

}  // namespace qiro::testing
