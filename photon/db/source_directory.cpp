// SPDX-License-Identifier: Apache-2.0
// A directory of module sources and PNG pictures: what `phabdb pack` reads and `phabdb unpack`
// writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "photon/db/module_source.h"
#include "photon/db/png_picture.h"
#include "photon/db/widget_db_write.h"

namespace photon::db {
namespace {

namespace fs = std::filesystem;

// Where unpacking puts the pictures, relative to the sources.
const std::string kPictureFolderName = "pictures";
const std::string kPictureFolder = kPictureFolderName + "/";

bool isModuleSource(const fs::path& path) {
    return path.extension().string().rfind(".wgt", 0) == 0;
}

Result<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error{"cannot read the file", path.string(), std::nullopt};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder that files are written into by name only: each file is written under a temporary
// name and renamed into place, so that a symlink or hard link already standing there is
// replaced, never written through, and nothing lands outside the folder.
class OutputFolder {
  public:
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder() {
        if (descriptor_ != -1)
            close(descriptor_);
    }

    // Opens `path` itself, as the user named it.
    std::optional<Error> open(const fs::path& path) {
        path_ = path;
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor_ == -1)
            return failure("cannot open the folder", path_);
        return std::nullopt;
    }

    // Opens the subfolder `name` of `parent`, made if missing; a symlink there is refused.
    std::optional<Error> openSubfolder(const OutputFolder& parent, const std::string& name) {
        path_ = parent.path_ / name;
        if (mkdirat(parent.descriptor_, name.c_str(), 0777) == -1 && errno != EEXIST)
            return failure("cannot make the folder", path_);
        descriptor_ = openat(parent.descriptor_, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor_ == -1)
            return failure("cannot open the folder (a symlink is not followed)", path_);
        return std::nullopt;
    }

    bool isOpen() const { return descriptor_ != -1; }

    // Writes the file `name` (a plain file name) through `fill`, which returns an error or none.
    std::optional<Error> write(
        const std::string& name,
        const std::function<std::optional<Error>(std::FILE*, const std::string&)>& fill) {
        std::string shown = (path_ / name).string();
        if (!isPlainModuleName(name))
            return Error{"not a plain file name, so not written", shown, std::nullopt};
        std::string temporary = "." + name + ".unpacking";
        int descriptor = openat(descriptor_, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor == -1)
            return failure("cannot write the file", path_ / temporary);
        std::FILE* file = fdopen(descriptor, "wb");
        if (file == nullptr) {
            close(descriptor);
            unlinkat(descriptor_, temporary.c_str(), 0);
            return failure("cannot write the file", shown);
        }
        std::optional<Error> failed = fill(file, shown);
        if (std::fclose(file) != 0 && !failed)
            failed = failure("cannot write the file", shown);
        if (!failed && renameat(descriptor_, temporary.c_str(), descriptor_, name.c_str()) == -1)
            failed = failure("cannot put the file in place", shown);
        if (failed)
            unlinkat(descriptor_, temporary.c_str(), 0);
        return failed;
    }

  private:
    static Error failure(const std::string& what, const fs::path& path) {
        return Error{what + ": " + std::strerror(errno), path.string(), std::nullopt};
    }

    fs::path path_;
    int descriptor_ = -1;
};

std::optional<Error> writeText(OutputFolder& folder, const std::string& name,
                               const std::string& text) {
    return folder.write(
        name, [&](std::FILE* file, const std::string& shown) -> std::optional<Error> {
            if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
                return Error{std::string("cannot write the file: ") + std::strerror(errno), shown,
                             std::nullopt};
            return std::nullopt;
        });
}

// Picture files are told apart by their pixels; the key finds the candidates at once, so that
// unpacking takes time in proportion to the pictures, not to their square.
uint32_t pixelKey(const Picture& picture) {
    return contentTag(picture.pixels) ^ (uint32_t(picture.width) << 16 | picture.height);
}

// The same picture apart from palette colours, tags and byte32: one PNG can serve both.
bool samePixels(const Picture& a, const Picture& b) {
    return a.imageType == b.imageType && a.width == b.width && a.height == b.height &&
           a.transparentIndex == b.transparentIndex && a.palette.size() == b.palette.size() &&
           a.pixels == b.pixels;
}

// Hands out PNG files for the pictures of a database being unpacked, one per distinct picture.
class PictureFiles {
  public:
    explicit PictureFiles(OutputFolder& directory) : directory_(directory) {}

    // The rest of the pixmap line for `picture`, writing its PNG when it is new.
    std::string name(const Picture& picture, const Widget& widget) {
        auto [first, last] = written_.equal_range(pixelKey(picture));
        for (auto it = first; it != last; ++it)
            if (samePixels(picture, it->second.second))
                return it->second.first + pictureOptions(picture, it->second.second);
        std::string stem = freeStem(widget.name);
        std::string file = kPictureFolder + stem;
        if (!folder_.isOpen() && !error_)
            error_ = folder_.openSubfolder(directory_, kPictureFolderName);
        if (error_)
            return file;
        if (auto failure = folder_.write(stem, [&](std::FILE* out, const std::string& shown) {
                return writePngPicture(picture, out, shown);
            })) {
            error_ = failure;
            return file;
        }
        written_.emplace(pixelKey(picture), std::make_pair(file, picture));
        return file + pictureOptions(picture, picture);
    }

    const std::optional<Error>& error() const { return error_; }

  private:
    // A file name from the widget's name, numbered when taken already.
    std::string freeStem(const std::string& widgetName) {
        std::string base;
        for (char c : widgetName)
            base += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        std::string stem = base + ".png";
        int& last = lastNumber_[base];
        last = std::max(last, 1);
        while (!taken_.insert(stem).second)
            stem = base + "_" + std::to_string(++last) + ".png";
        return stem;
    }

    OutputFolder& directory_;
    OutputFolder folder_;
    std::unordered_multimap<uint32_t, std::pair<std::string, Picture>> written_;
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, int> lastNumber_;  // the last number given to a name
    std::optional<Error> error_;
};

}  // namespace

Result<Database> loadSourceDirectory(const fs::path& directory) {
    std::error_code failure;
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(directory, failure))
        if (entry.is_regular_file() && isModuleSource(entry.path()))
            sources.push_back(entry.path());
    if (failure)
        return Error{failure.message(), directory.string(), std::nullopt};
    if (sources.empty())
        return Error{"no module sources (*.wgt?)", directory.string(), std::nullopt};
    std::sort(sources.begin(), sources.end());

    std::map<std::string, Picture> pictures;
    PictureLoader load = [&](const std::string& file) -> Result<Picture> {
        auto known = pictures.find(file);
        if (known != pictures.end())
            return known->second;
        auto picture = readPngPicture((directory / file).string());
        if (picture)
            pictures.emplace(file, *picture);
        return picture;
    };
    Database database;
    for (const fs::path& path : sources) {
        auto text = readText(path);
        if (!text)
            return text.error();
        auto module = parseModuleSource(*text, path.filename().string(), load);
        if (!module)
            return module.error();
        database.modules.push_back(std::move(*module));
    }
    return database;
}

std::optional<Error> writeSourceDirectory(const Database& database, const fs::path& directory) {
    std::error_code failure;
    fs::create_directories(directory, failure);
    if (failure)
        return Error{failure.message(), directory.string(), std::nullopt};
    OutputFolder folder;
    if (auto failed = folder.open(directory))
        return failed;
    PictureFiles files(folder);
    PictureNamer namer = [&](const Picture& picture, const Widget& widget) {
        return files.name(picture, widget);
    };
    for (const Module& module : database.modules) {
        std::string text = printModuleSource(module, namer);
        if (files.error())
            return files.error();
        if (auto failed = writeText(folder, module.fileName, text))
            return failed;
    }
    return std::nullopt;
}

}  // namespace photon::db
