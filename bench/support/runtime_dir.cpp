// SPDX-License-Identifier: Apache-2.0
#include "bench/support/runtime_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qiro::bench {

TemporaryRuntimeDir::TemporaryRuntimeDir() {
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/qiro-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        // path_ stays empty, so made() is false and the destructor removes nothing.
        return;
    }
    path_ = pattern;
    // The variable names run inside the new directory, one level down.
    setenv("QIRO_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
}

TemporaryRuntimeDir::~TemporaryRuntimeDir() {
    if (made()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace qiro::bench
