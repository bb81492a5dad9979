// SPDX-License-Identifier: Apache-2.0
// PNG reading and writing through libpng. libpng reports errors by longjmp, so every libpng call
// stays inside a function whose own locals are plain values; the C++ objects it fills live in
// the caller's frame.
#include "photon/db/png_picture.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace photon::db {
namespace {

// A plain char array rather than a std::string, so that the error callback can fill it and the
// longjmp past the frame leaves no C++ object half-built; messages are cut at 255 characters.
struct PngMessage {
    char text[256] = "";
};

// libpng's error handler must not return: it copies the message into the PngMessage given at
// create time, then jumps back to the setjmp in readPngRaw or writePngRaw.
void onPngError(png_structp png, png_const_charp message) {
    auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(out->text, sizeof out->text, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors end a read or write.
void onPngWarning(png_structp, png_const_charp) {}

// The Error names the file but carries no position, since a PNG problem has no line within a
// module source.
Error pngError(const std::string& path, std::string what) {
    return Error{std::move(what), path, std::nullopt};
}

// The fields of a PNG that a picture needs, read by readPngRaw.
struct PngRaw {
    uint32_t width = 0;
    uint32_t height = 0;
    // Holds a PNG_COLOR_TYPE_* value; only the palette and RGB types are accepted.
    int colourType = 0;
    int bitDepth = 0;
    // Colours packed as 0x00RRGGBB, the same form the picture palette uses.
    std::vector<uint32_t> palette;
    std::vector<uint8_t> alphas;  // tRNS of a palette PNG
    std::vector<uint8_t> pixels;  // rows of width x (1 or 3) bytes
};

// Returns an empty string on success, else the problem.
std::string readPngRaw(std::FILE* file, PngRaw& raw) {
    PngMessage message;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning);
    if (png == nullptr)
        return "cannot start libpng";
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    // setjmp returns nonzero when onPngError jumps back. The structs are then freed, and the
    // captured message, or a generic one if libpng gave none, is returned.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return message.text[0] ? message.text : "cannot read PNG";
    }
    png_init_io(png, file);
    png_read_info(png, info);
    raw.width = png_get_image_width(png, info);
    raw.height = png_get_image_height(png, info);
    raw.colourType = png_get_color_type(png, info);
    raw.bitDepth = png_get_bit_depth(png, info);
    // Checked before any pixel memory is taken: a header of a few bytes may declare gigabytes.
    if (raw.width == 0 || raw.width > kMaxPictureSide || raw.height == 0 ||
        raw.height > kMaxPictureSide) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "picture size " + std::to_string(raw.width) + " x " + std::to_string(raw.height) +
               " is outside the limit of 1 to " + std::to_string(kMaxPictureSide) +
               " pixels a side";
    }
    // Palette PNGs are accepted at any bit depth and RGB only at 8 bits; grey, alpha and 16-bit
    // images are refused.
    bool paletted = raw.colourType == PNG_COLOR_TYPE_PALETTE;
    if ((!paletted && raw.colourType != PNG_COLOR_TYPE_RGB) || (!paletted && raw.bitDepth != 8)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "only indexed and 8-bit RGB PNG files hold pictures";
    }
    // Each PLTE entry is packed as red, green, blue into the low 24 bits, so 0x12, 0x34, 0x56
    // becomes 0x123456. The tRNS alphas are kept for transparentIndexOf.
    if (paletted) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        for (int i = 0; i < count; ++i)
            raw.palette.push_back(uint32_t(entries[i].red) << 16 | uint32_t(entries[i].green) << 8 |
                                  entries[i].blue);
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr))
            raw.alphas.assign(alpha, alpha + alphaCount);
        // Expands 1-, 2- and 4-bit indices to one byte per pixel, so that each row is width bytes.
        png_set_packing(png);
    }
    // With interlace handling on, png_read_image returns complete rows whatever the file's
    // interlacing.
    png_set_interlace_handling(png);
    // Applies the transformations set above, so that png_get_rowbytes gives the unpacked row
    // length.
    png_read_update_info(png, info);
    std::size_t rowBytes = png_get_rowbytes(png, info);
    // One buffer holds all rows back to back, and the row pointers index into it.
    raw.pixels.resize(rowBytes * raw.height);
    for (uint32_t y = 0; y < raw.height; ++y)
        rows.push_back(raw.pixels.data() + y * rowBytes);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

// Always writes 8-bit depth, without interlacing; palette colours are split back from 0x00RRGGBB.
std::string writePngRaw(std::FILE* file, const PngRaw& raw) {
    PngMessage message;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning);
    if (png == nullptr)
        return "cannot start libpng";
    png_infop info = png_create_info_struct(png);
    std::vector<png_color> entries;
    std::vector<png_bytep> rows;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return message.text[0] ? message.text : "cannot write PNG";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, raw.width, raw.height, 8, raw.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (raw.colourType == PNG_COLOR_TYPE_PALETTE) {
        for (uint32_t colour : raw.palette)
            entries.push_back(
                png_color{png_byte(colour >> 16), png_byte(colour >> 8), png_byte(colour)});
        png_set_PLTE(png, info, entries.data(), int(entries.size()));
        if (!raw.alphas.empty())
            png_set_tRNS(png, info, raw.alphas.data(), int(raw.alphas.size()), nullptr);
    }
    png_write_info(png, info);
    // The row length is derived from the buffer, so the caller must pack the rows back to back
    // with nothing between them.
    std::size_t rowBytes = raw.pixels.size() / raw.height;
    for (uint32_t y = 0; y < raw.height; ++y)
        rows.push_back(const_cast<png_bytep>(raw.pixels.data() + y * rowBytes));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
}

// The one index that tRNS makes transparent; every other alpha must be 255.
Result<std::optional<uint8_t>> transparentIndexOf(const PngRaw& raw, const std::string& path) {
    std::optional<uint8_t> index;
    for (std::size_t i = 0; i < raw.alphas.size(); ++i) {
        if (raw.alphas[i] == 255)
            continue;
        if (raw.alphas[i] != 0 || index)
            return pngError(path, "tRNS must give alpha 0 to one index and 255 to all others");
        index = uint8_t(i);
    }
    return index;
}

}  // namespace

// The file is closed as soon as libpng is done with it, before the raw rows are converted.
Result<Picture> readPngPicture(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return pngError(path, "open: " + std::string(std::strerror(errno)));
    PngRaw raw;
    std::string problem = readPngRaw(file, raw);
    std::fclose(file);
    if (!problem.empty())
        return pngError(path, problem);
    Picture picture;
    // Narrowed to 16 bits; readPngRaw has already refused sides outside 1 to kMaxPictureSide.
    picture.width = uint16_t(raw.width);
    picture.height = uint16_t(raw.height);
    if (raw.colourType == PNG_COLOR_TYPE_PALETTE) {
        auto transparent = transparentIndexOf(raw, path);
        if (!transparent)
            return transparent.error();
        picture.imageType = kImagePalette8;
        picture.palette = std::move(raw.palette);
        picture.transparentIndex = *transparent;
    } else {
        picture.imageType = kImageDirect24;
    }
    // The pixel buffer is zero-filled at the full stride, so any bytes between a row's end and
    // bytesPerRow stay zero.
    uint32_t pixelBytes = picture.bytesPerPixel();
    picture.bytesPerRow = bytesPerRowFor(picture.width, pixelBytes);
    picture.pixels.assign(std::size_t(picture.bytesPerRow) * picture.height, 0);
    std::size_t rowBytes = std::size_t(picture.width) * pixelBytes;
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t* in = raw.pixels.data() + y * rowBytes;
        uint8_t* out = picture.pixels.data() + std::size_t(y) * picture.bytesPerRow;
        // Palette indices are copied as they are.
        if (pixelBytes == 1) {
            std::memcpy(out, in, rowBytes);
            continue;
        }
        for (std::size_t x = 0; x < rowBytes; x += 3) {  // RGB in the PNG, BGR when stored
            out[x] = in[x + 2];
            out[x + 1] = in[x + 1];
            out[x + 2] = in[x];
        }
    }
    return picture;
}

// The inverse of readPngPicture. A transparent index i becomes i + 1 alphas, all 255 except the
// last, which is 0; index 2, for example, gives {255, 255, 0}, and transparentIndexOf reads that
// back as 2.
std::optional<Error> writePngPicture(const Picture& picture, std::FILE* file,
                                     const std::string& path) {
    PngRaw raw;
    raw.width = picture.width;
    raw.height = picture.height;
    bool paletted = picture.imageType == kImagePalette8;
    raw.colourType = paletted ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
    raw.palette = picture.palette;
    if (picture.transparentIndex) {
        raw.alphas.assign(std::size_t(*picture.transparentIndex) + 1, 255);
        raw.alphas.back() = 0;
    }
    for (uint32_t y = 0; y < picture.height; ++y) {
        auto row = picture.row(y);
        if (paletted) {
            raw.pixels.insert(raw.pixels.end(), row.begin(), row.end());
            continue;
        }
        // Stops at the last complete triple and turns the stored BGR order back into RGB.
        for (std::size_t x = 0; x + 2 < row.size(); x += 3)
            raw.pixels.insert(raw.pixels.end(), {row[x + 2], row[x + 1], row[x]});
    }
    std::string problem = writePngRaw(file, raw);
    // Flushing and ferror catch write failures that stdio buffered and libpng never saw.
    if (problem.empty() && (std::fflush(file) != 0 || std::ferror(file)))
        problem = "write: " + std::string(std::strerror(errno));
    if (!problem.empty())
        return pngError(path, problem);
    return std::nullopt;
}

// A close failure is reported only when the write itself succeeded, so the first error is the one
// returned.
std::optional<Error> writePngPicture(const Picture& picture, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return pngError(path, "open: " + std::string(std::strerror(errno)));
    auto failure = writePngPicture(picture, file, path);
    if (std::fclose(file) != 0 && !failure)
        return pngError(path, "close: " + std::string(std::strerror(errno)));
    return failure;
}

}  // namespace photon::db
