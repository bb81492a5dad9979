// SPDX-License-Identifier: Apache-2.0
#include "program_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace photon {
namespace {

// Reads errno, so it must be called straight after the failing call, before close or anything else
// can change errno.
db::Error systemError(const std::string& call, const std::string& path) {
    return db::Error{call + ": " + std::strerror(errno), path, 0};
}

}  // namespace

db::Result<std::vector<uint8_t>> readProgramSection(const std::string& path, std::string_view name,
                                                    bool wholeIfNotElf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return systemError("open", path);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        db::Error error = systemError("fstat", path);
        close(fd);
        return error;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a zero length, so an empty file gets its own error; the mapping stays readable
    // after the descriptor is closed.
    void* mapped = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapped == MAP_FAILED) {
        return size ? systemError("mmap", path) : db::Error{"empty file", path, 0};
    }
    std::span<const uint8_t> file(static_cast<const uint8_t*>(mapped), size);
    static constexpr uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    // Only the four ELF magic bytes decide the format.
    bool elf = size >= 4 && std::memcmp(file.data(), kElfMagic, 4) == 0;
    db::Result<std::vector<uint8_t>> result =
        elf || !wholeIfNotElf
            ? db::readElfSection(file, name)
            : db::Result<std::vector<uint8_t>>(std::vector<uint8_t>(file.begin(), file.end()));
    // The result holds its own vector of bytes, so the mapping can be released before returning.
    munmap(mapped, size);
    return result;
}

}  // namespace photon
