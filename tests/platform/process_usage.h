// SPDX-License-Identifier: Apache-2.0
// What the test process holds (descriptors, mappings, memory), to show what the transport takes
// and gives back.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QIRO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIRO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QIRO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QIRO_TEST_TSAN 1
#endif
#endif
#ifdef QIRO_TEST_ASAN
// Part of the sanitizer runtime; not every compiler ships the header that declares it.
extern "C" void __sanitizer_purge_allocator();
#endif

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// Resident anonymous memory of the process in KiB, after freed memory went back to the system
// (shared-memory pages are not counted); -1 where it says nothing of the program's own memory
// (ThreadSanitizer's shadow memory grows with every byte touched).
inline long anonymousKib() {
#ifdef QIRO_TEST_TSAN
    return -1;
#endif
#ifdef QIRO_TEST_ASAN
    __sanitizer_purge_allocator();  // freed blocks would otherwise wait in quarantine
#endif
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "RssAnon: %ld kB", &kib) == 1) {
            return kib;
        }
    }
    return -1;
}

}  // namespace qiro::testing
