// SPDX-License-Identifier: Apache-2.0
// A bus of the benchmark's own: a fresh runtime directory for this process and the programs it
// starts, so that a benchmark never meets the services of another bus on the machine.
#pragma once

#include <string>

namespace qiro::bench {

class TemporaryRuntimeDir {
  public:
    // Makes the directory under /tmp and points QIRO_RUNTIME_DIR into it.
    TemporaryRuntimeDir();
    // Removes it with everything in it.
    ~TemporaryRuntimeDir();
    TemporaryRuntimeDir(const TemporaryRuntimeDir&) = delete;
    TemporaryRuntimeDir& operator=(const TemporaryRuntimeDir&) = delete;

    // False when the directory could not be made (said on stderr).
    bool made() const { return !path_.empty(); }

  private:
    std::string path_;
};

}  // namespace qiro::bench
