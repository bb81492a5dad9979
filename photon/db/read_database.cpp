// SPDX-License-Identifier: Apache-2.0
// Reading a whole database: the directory, then each module text at the place its entry gives.
#include <algorithm>

#include "photon/db/byte_order.h"
#include "photon/db/directory.h"
#include "photon/db/widget_db.h"

namespace photon::db {
namespace {

// One directory entry as read from its fixed slot; readEntry checks the name, but the offset and
// size are checked later, against the section, by checkPlace.
struct Entry {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t timeStamp = 0;
};

// Entries are numbered from 1 in messages, so entry 0 is shown as "directory entry 1"; `at` is a
// byte position in the whole section.
Error entryError(std::size_t i, std::string what, std::size_t at) {
    return Error{std::move(what), "directory entry " + std::to_string(i + 1), at};
}

// Reads entry i from its slot after the count field, with no bounds check of its own, because
// readDatabase has already checked that every slot fits. The name field must hold a non-empty name
// of printable bytes, ended by a NUL and followed only by zero bytes, so that the field is fully
// set by the name.
Result<Entry> readEntry(std::span<const uint8_t> bytes, std::size_t i) {
    std::size_t at = kCountSize + i * kEntrySize;
    const uint8_t* raw = bytes.data() + at;
    // When the field holds no NUL, find returns raw + kNameField.
    const uint8_t* nul = std::find(raw, raw + kNameField, uint8_t(0));
    if (nul == raw + kNameField)
        return entryError(i, "module name is not NUL-terminated within 52 bytes", at);
    if (nul == raw)
        return entryError(i, "empty module name", at);
    if (std::any_of(nul, raw + kNameField, [](uint8_t b) { return b != 0; }))
        return entryError(i, "bytes after the module name's NUL are not 0", at);
    // Control bytes are those below 0x20 and DEL (0x7F); bytes from 0x80 up are let through.
    if (std::any_of(raw, nul, [](uint8_t b) { return b < 0x20 || b == 0x7F; }))
        return entryError(i, "module name holds a control character", at);
    Entry entry;
    entry.name.assign(reinterpret_cast<const char*>(raw), std::size_t(nul - raw));
    // Unpacking writes each module to a file of its name: a name with a folder in it would
    // write elsewhere.
    if (!isPlainModuleName(entry.name))
        return entryError(i, "module name \"" + entry.name + "\" is not a plain file name", at);
    entry.offset = loadLe32(raw + kEntryOffsetField);
    entry.size = loadLe32(raw + kEntrySizeField);
    entry.timeStamp = loadLe32(raw + kEntryTimeField);
    return entry;
}

// Checks where an entry's text lies: after the directory and the previous text, at the first
// multiple of 4 after it with only zero bytes between, inside the section, followed by "0\n".
std::optional<Error> checkPlace(std::span<const uint8_t> bytes, std::size_t i, const Entry& entry,
                                std::size_t previousEnd) {
    std::size_t at = kCountSize + i * kEntrySize;
    std::string quoted = "module \"" + entry.name + "\"";
    // Texts are packed in directory order: each starts at the aligned end of the text before, or
    // of the directory for the first one, so no two texts overlap.
    std::size_t expected = alignText(previousEnd);
    if (entry.offset != expected)
        return entryError(i,
                          quoted + " text at offset " + std::to_string(entry.offset) +
                              ", expected " + std::to_string(expected),
                          at + kEntryOffsetField);
    // Done in 64 bits so that an offset and size near the 32-bit limit cannot wrap and pass the
    // bound: offset 0xFFFFFFF0 with size 0x20 would wrap to a small number in 32 bits.
    uint64_t end = uint64_t(entry.offset) + entry.size + kTextEndSize;
    if (end > bytes.size())
        return entryError(i,
                          quoted + " text of " + std::to_string(entry.size) + " bytes at offset " +
                              std::to_string(entry.offset) + " runs past the end of the section (" +
                              std::to_string(bytes.size()) + " bytes)",
                          at + kEntrySizeField);
    // The range is valid because offset equals the aligned previousEnd, which is not below
    // previousEnd, and end lies within bytes.
    if (std::any_of(bytes.begin() + previousEnd, bytes.begin() + entry.offset,
                    [](uint8_t b) { return b != 0; }))
        return Error{"filler before the text is not zero", quoted, previousEnd};
    std::size_t after = entry.offset + entry.size;
    // Both bytes lie inside the section, because end, which counts them, was checked against its
    // size above.
    if (bytes[after] != kTextEnd[0] || bytes[after + 1] != kTextEnd[1])
        return Error{"text is not followed by \"0\" and a line feed", quoted, after};
    return std::nullopt;
}

}  // namespace

// Parses a database section in order: the little-endian entry count, the fixed-size entries, then
// the module texts. The layout of every entry is checked before any text is parsed, so a damaged
// directory is reported before any text error.
Result<Database> readDatabase(std::span<const uint8_t> bytes) {
    if (bytes.size() < kCountSize)
        return Error{"database of " + std::to_string(bytes.size()) +
                         " bytes is too short for the module count",
                     "directory", 0};
    uint32_t count = loadLe32(bytes.data());
    // The bound is written as a division so that it cannot overflow, while count * kEntrySize
    // could wrap for a huge count.
    if (count > (bytes.size() - kCountSize) / kEntrySize)
        return Error{"directory of " + std::to_string(count) +
                         " entries runs past the end of the section (" +
                         std::to_string(bytes.size()) + " bytes)",
                     "directory", 0};
    std::vector<Entry> entries;
    // The first text must start at the aligned end of the directory.
    std::size_t previousEnd = kCountSize + std::size_t(count) * kEntrySize;
    for (std::size_t i = 0; i < count; ++i) {
        auto entry = readEntry(bytes, i);
        if (!entry)
            return entry.error();
        // Names must be strictly ascending, which also refuses duplicates; std::string compares
        // them bytewise.
        if (!entries.empty() && entries.back().name >= entry->name)
            return entryError(i,
                              "module \"" + entry->name + "\" is not in name order after \"" +
                                  entries.back().name + "\"",
                              kCountSize + i * kEntrySize);
        if (auto failure = checkPlace(bytes, i, *entry, previousEnd))
            return *failure;
        // The end takes in the "0\n" terminator, so the next entry is expected after it.
        previousEnd = entry->offset + entry->size + kTextEndSize;
        entries.push_back(std::move(entry.value()));
    }
    // The directory and texts must account for every byte. With zero entries, the section must be
    // exactly the count field.
    if (previousEnd != bytes.size())
        return Error{
            std::to_string(bytes.size() - previousEnd) + " stray bytes after the last module text",
            "end of the section", previousEnd};

    Database database;
    for (const Entry& entry : entries) {
        // Each text is parsed without its terminator, and with entry.offset as its base, so that
        // error positions count from the start of the section.
        auto module =
            readModuleText(bytes.subspan(entry.offset, entry.size), entry.name, entry.offset);
        if (!module)
            return module.error();
        // The offset and time stamp come from the directory, not from the text, so they are set on
        // the module after parsing.
        module->offset = entry.offset;
        module->timeStamp = entry.timeStamp;
        database.modules.push_back(std::move(module.value()));
    }
    return database;
}

}  // namespace photon::db
