// SPDX-License-Identifier: Apache-2.0
#include "photon/db/picture_block.h"

#include <algorithm>
#include <cstdio>

#include "photon/db/byte_order.h"

namespace photon::db {
namespace {

// Formats a value as lower-case hex with a 0x prefix for messages; 16 bytes hold "0x", at most
// eight digits and the terminator, as in 0xffffffff.
std::string hex(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", v);
    return buffer;
}

// Problems with the head fields of a picture, before its palette and pixels are looked at.
std::string headProblem(const Picture& p) {
    // Only the two known image types get past here, because every later check branches on which of
    // the two it is.
    if (p.imageType != kImagePalette8 && p.imageType != kImageDirect24)
        return "unknown image type " + hex(p.imageType);
    if (p.width == 0 || p.height == 0)
        return "empty picture " + std::to_string(p.width) + "x" + std::to_string(p.height);
    // The stored stride must be exactly what bytesPerRowFor gives for this width and pixel size,
    // so that the pixel data can later be sized as bytesPerRow times height.
    uint32_t expectedRow = bytesPerRowFor(p.width, p.bytesPerPixel());
    if (p.bytesPerRow != expectedRow)
        return "bytes per row " + std::to_string(p.bytesPerRow) + " for width " +
               std::to_string(p.width) + " (expected " + std::to_string(expectedRow) + ")";
    // A direct-colour picture carries no palette, palette tag or transparent index; a palette
    // picture needs 1 to 256 entries, and its transparent index must name one of them.
    if (p.imageType == kImageDirect24) {
        if (!p.palette.empty())
            return "direct-colour picture with a palette";
        if (p.paletteTag != 0)
            return "direct-colour picture with a palette tag";
        if (p.transparentIndex)
            return "direct-colour picture with a transparent index";
    } else {
        if (p.palette.empty() || p.palette.size() > kMaxPaletteEntries)
            return "palette of " + std::to_string(p.palette.size()) + " entries (1 to 256 allowed)";
        if (p.transparentIndex && *p.transparentIndex >= p.palette.size())
            return "transparent index " + std::to_string(*p.transparentIndex) +
                   " outside the palette of " + std::to_string(p.palette.size()) + " entries";
    }
    return {};
}

// A content problem together with where in the block the bad bytes sit, so that decodePictureBlock
// can report the offset.
struct Problem {
    std::string what;
    std::size_t at = 0;  // offset within the block
};

// Problems with the palette and the pixels of a picture whose head is sound.
Problem contentProblem(const Picture& p) {
    // Palette entries follow the 56-byte head at 4 bytes each, so entry i sits at 56 + 4*i; entry
    // 3, for example, is at 68. Any entry with a nonzero top byte is rejected.
    for (std::size_t i = 0; i < p.palette.size(); ++i) {
        if (p.palette[i] > 0xFFFFFF)
            return {"palette entry " + std::to_string(i) + " " + hex(p.palette[i]) +
                        " is not a colour 0x00RRGGBB",
                    kPictureHeadSize + 4 * i};
    }
    std::size_t pixelStart = kPictureHeadSize + 4 * p.palette.size();
    // The pixels must fill exactly bytesPerRow times height bytes; a stride of 12 with 10 rows,
    // for example, needs 120.
    if (p.pixels.size() != std::size_t(p.bytesPerRow) * p.height)
        return {"pixel data of " + std::to_string(p.pixels.size()) + " bytes (expected " +
                    std::to_string(std::size_t(p.bytesPerRow) * p.height) + ")",
                pixelStart};
    // Only palette pixels are indices that can fall outside their palette, so direct-colour pixels
    // are checked no further.
    if (p.imageType != kImagePalette8)
        return {};
    // The reported offset is pixelStart, plus the whole rows before y, plus the byte position of
    // the bad index within its row.
    for (uint32_t y = 0; y < p.height; ++y) {
        auto row = p.row(y);
        auto bad = std::find_if(row.begin(), row.end(),
                                [&](uint8_t index) { return index >= p.palette.size(); });
        if (bad != row.end())
            return {"pixel (" + std::to_string(bad - row.begin()) + ", " + std::to_string(y) +
                        ") uses index " + std::to_string(*bad) + " outside the palette of " +
                        std::to_string(p.palette.size()) + " entries",
                    pixelStart + std::size_t(y) * p.bytesPerRow + (bad - row.begin())};
    }
    return {};
}

bool allZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// The head is read little-endian. Then come the reserved fields, the transparent word, byte 33,
// headProblem, the block length, and finally the palette and pixels. `used` is set only when all
// of these pass.
PictureDecode decodePictureBlock(std::span<const uint8_t> bytes) {
    PictureDecode result;
    // Records the message and offset and returns the partly filled result; `used` stays 0, so
    // callers can tell a failure from a success.
    auto fail = [&](std::string what, std::size_t at) {
        result.error = std::move(what);
        result.errorAt = at;
        return result;
    };
    if (bytes.size() < kPictureHeadSize)
        return fail("picture head of 56 bytes runs past the end of the module text (" +
                        std::to_string(bytes.size()) + " bytes left)",
                    0);
    const uint8_t* h = bytes.data();
    Picture& p = result.picture;
    p.imageType = loadLe32(h);
    p.imageTag = loadLe32(h + 4);
    p.bytesPerRow = loadLe32(h + 8);
    p.width = loadLe16(h + 12);
    p.height = loadLe16(h + 14);
    p.paletteTag = loadLe32(h + 16);
    uint32_t entries = loadLe32(h + 20);
    uint32_t transparent = loadLe32(h + 28);
    p.byte32 = h[32];

    // These reserved head fields are zero in every accepted block; encodePictureBlock zero-fills
    // its head, so they stay zero when a block is written back.
    if (loadLe32(h + 24) != 0)
        return fail("picture head word at 24 is not 0", 24);
    if (h[34] != 0 || h[35] != 0)
        return fail("picture head bytes 34 and 35 are not 0", 34);
    if (!allZero(bytes.subspan(36, 20)))
        return fail("picture head words 36 to 55 are not 0", 36);
    // Checked before palette.resize below, so that a huge count in a damaged head is refused
    // before any memory is taken for it.
    if (entries > kMaxPaletteEntries)
        return fail("palette of " + std::to_string(entries) + " entries (at most 256)", 20);
    // A word of 0 means no transparent colour. Otherwise the top 24 bits must equal
    // kTransparentMarker and the low byte is the index: 0x02000005, for example, gives index 5.
    if (transparent != 0) {
        if ((transparent & 0xFFFFFF00) != kTransparentMarker)
            return fail("transparent colour " + hex(transparent) + " is not 0x020000NN", 28);
        p.transparentIndex = uint8_t(transparent & 0xFF);
    }
    // Byte 33 must be 0x80 exactly when a transparent colour is set, and 0 otherwise, which
    // matches what encodePictureBlock writes.
    uint8_t expectedUse = p.transparentIndex ? kTransparentInUse : 0;
    if (h[33] != expectedUse)
        return fail("picture head byte 33 is " + hex(h[33]) + ", expected " + hex(expectedUse), 33);
    // The palette is sized first, still zero-filled, so that headProblem sees the entry count; the
    // colours are read only after the length check below.
    p.palette.resize(entries);
    if (std::string problem = headProblem(p); !problem.empty())
        return fail(problem, 0);

    // Computed in size_t, because a 32-bit stride times the height can exceed 32 bits. For
    // example, 16 entries with 120 pixel bytes give 56 + 64 + 120 = 240.
    std::size_t pixelBytes = std::size_t(p.bytesPerRow) * p.height;
    std::size_t length = kPictureHeadSize + 4 * std::size_t(entries) + pixelBytes;
    if (length > bytes.size())
        return fail("picture block of " + std::to_string(length) +
                        " bytes runs past the end of the module text (" +
                        std::to_string(bytes.size()) + " bytes left)",
                    0);
    for (uint32_t i = 0; i < entries; ++i)
        p.palette[i] = loadLe32(h + kPictureHeadSize + 4 * i);
    const uint8_t* pixels = h + kPictureHeadSize + 4 * std::size_t(entries);
    p.pixels.assign(pixels, pixels + pixelBytes);
    if (Problem problem = contentProblem(p); !problem.what.empty())
        return fail(problem.what, problem.at);
    result.used = length;
    return result;
}

// Runs the same head and content checks as decoding, in the same order; the raw reserved fields
// cannot be checked here because a Picture does not hold them.
std::string pictureProblem(const Picture& picture) {
    if (std::string problem = headProblem(picture); !problem.empty())
        return problem;
    return contentProblem(picture).what;
}

// Does not validate anything itself, so callers check pictureProblem first. The head is
// zero-filled, so the reserved fields, the transparent word and byte 33 stay 0 unless a
// transparent index is set.
void encodePictureBlock(const Picture& p, std::vector<uint8_t>& out) {
    uint8_t head[kPictureHeadSize] = {};
    storeLe32(head, p.imageType);
    storeLe32(head + 4, p.imageTag);
    storeLe32(head + 8, p.bytesPerRow);
    storeLe16(head + 12, p.width);
    storeLe16(head + 14, p.height);
    storeLe32(head + 16, p.paletteTag);
    storeLe32(head + 20, uint32_t(p.palette.size()));
    if (p.transparentIndex) {
        storeLe32(head + 28, kTransparentMarker | *p.transparentIndex);
        head[33] = kTransparentInUse;
    }
    head[32] = p.byte32;
    out.insert(out.end(), head, head + kPictureHeadSize);
    for (uint32_t colour : p.palette)
        appendLe32(out, colour);
    out.insert(out.end(), p.pixels.begin(), p.pixels.end());
}

}  // namespace photon::db
