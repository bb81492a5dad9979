// SPDX-License-Identifier: Apache-2.0
// The parts of the model that are not reading: names of type words, lookups, pixel conversion.
#include "photon/db/widget_db.h"

#include <array>
#include <cstring>

namespace photon::db {
namespace {

// Both lookups below scan this table linearly, so each type must appear once and each word once
// for typeWord and valueTypeFromWord to be inverses.
constexpr std::array<std::pair<ValueType, std::string_view>, 10> kTypeWords = {{
    {ValueType::Dim, "dim"},
    {ValueType::Pos, "pos"},
    {ValueType::Crgb, "crgb"},
    {ValueType::Short, "short"},
    {ValueType::Flag, "flag"},
    {ValueType::String, "string"},
    {ValueType::Font, "font"},
    {ValueType::Data, "data"},
    {ValueType::Multi, "multi"},
    {ValueType::Pixmap, "pixmap"},
}};

}  // namespace

// The offset is added as "byte N" when where is empty, or " (byte N)" after it; e.g. where
// "directory entry 2" and offset 70 give "directory entry 2 (byte 70): " before what, and an empty
// where gives "byte 70: " before what.
std::string Error::message() const {
    std::string place = where;
    if (offset)
        place += (place.empty() ? "byte " : " (byte ") + std::to_string(*offset) +
                 (place.empty() ? "" : ")");
    return place.empty() ? what : place + ": " + what;
}

// Rejects bytes below 0x20 and 0x7F; other bytes, including those of 0x80 and above, are allowed.
bool isPlainModuleName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string_view typeWord(ValueType type) {
    for (const auto& [candidate, word] : kTypeWords)
        if (candidate == type)
            return word;
    // Reached only for a value outside the table, such as an enum value made by a cast.
    return "?";
}

std::optional<ValueType> valueTypeFromWord(std::string_view word) {
    for (const auto& [type, candidate] : kTypeWords)
        if (candidate == word)
            return type;
    return std::nullopt;
}

// Example: width 5 at 3 bytes per pixel is 15 bytes, and (15 + 7) / 8 * 8 gives 16.
uint32_t bytesPerRowFor(uint32_t width, uint32_t bytesPerPixel) {
    return (width * bytesPerPixel + 7) / 8 * 8;
}

std::vector<uint8_t> pictureToRgba(const Picture& picture) {
    // The size is computed in size_t, so width times height times 4 is not limited to 16 bits.
    std::vector<uint8_t> rgba(std::size_t(picture.width) * picture.height * 4);
    uint8_t* out = rgba.data();
    // Stored pixels are blue, green, red, so each triple is reversed into red, green, blue and
    // given alpha 255; row() leaves out the filler at the end of each row.
    if (picture.imageType == kImageDirect24) {
        for (uint32_t y = 0; y < picture.height; ++y) {
            auto row = picture.row(y);
            for (std::size_t x = 0; x + 2 < row.size(); x += 3, out += 4) {
                out[0] = row[x + 2];
                out[1] = row[x + 1];
                out[2] = row[x];
                out[3] = 255;
            }
        }
        return rgba;
    }
    // One lookup per pixel: every index maps to its four output bytes (black for an index past
    // the palette, which a checked picture never has).
    std::array<std::array<uint8_t, 4>, 256> lookup{};
    for (std::size_t i = 0; i < lookup.size(); ++i) {
        uint32_t colour = i < picture.palette.size() ? picture.palette[i] : 0;
        // An empty transparentIndex never equals i, so then every pixel gets alpha 255.
        bool transparent = picture.transparentIndex == i;
        // A palette entry 0x00336699 becomes the bytes 0x33, 0x66, 0x99, then the alpha.
        lookup[i] = {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour),
                     uint8_t(transparent ? 0 : 255)};
    }
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint8_t index : picture.row(y)) {
            // lookup has 256 entries, so every uint8_t index lands inside it.
            std::memcpy(out, lookup[index].data(), 4);
            out += 4;
        }
    }
    return rgba;
}

// Returns the first match; a later resource with the same number is never found.
const Resource* Widget::find(uint32_t number) const {
    for (const Resource& resource : resources)
        if (resource.number == number)
            return &resource;
    return nullptr;
}

// nullopt also when resource 1004 exists but holds a value other than uint32_t.
std::optional<uint32_t> Widget::widgetIndex() const {
    const Resource* resource = find(kResourceWidgetIndex);
    if (resource == nullptr || resource->index() == nullptr)
        return std::nullopt;
    return *resource->index();
}

const Widget* Module::findWidget(std::string_view name) const {
    for (const Widget& widget : widgets)
        if (widget.name == name)
            return &widget;
    return nullptr;
}

// Uses the first widget of that name; null too when resource 3001 holds a value other than a
// Picture.
const Picture* Module::findPicture(std::string_view widgetName) const {
    const Widget* widget = findWidget(widgetName);
    if (widget == nullptr)
        return nullptr;
    const Resource* resource = widget->find(kResourceLabelPicture);
    return resource == nullptr ? nullptr : resource->picture();
}

// Walks backwards from i - 1 to 0; `j-- > 0` stops after j = 0 without wrapping. Example: levels
// 1, 2, 3, 2 give parentOf(3) = 0, the nearest earlier level 1, and the root, at level 1, finds no
// level 0.
std::optional<std::size_t> Module::parentOf(std::size_t i) const {
    if (i >= widgets.size())
        return std::nullopt;
    for (std::size_t j = i; j-- > 0;)
        if (widgets[j].level + 1 == widgets[i].level)
            return j;
    return std::nullopt;
}

// Exact byte comparison of the whole name; the first match wins.
const Module* Database::findModule(std::string_view fileName) const {
    for (const Module& module : modules)
        if (module.fileName == fileName)
            return &module;
    return nullptr;
}

}  // namespace photon::db
