// SPDX-License-Identifier: Apache-2.0
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace photon {
namespace {

constexpr const char* kFontFile = PHOTON_FONT_FILE;

// A blank of the toolkit's faces, in ems.
constexpr double kBlankEms = 0.51;

// Calls `word(text, x)` for each run of non-blank characters of `line` with the x at which it
// is drawn, and returns the width of the whole line.
template <typename WordFunction>
int layOutWords(TTF_Font* font, int pixelSize, const std::string& line, WordFunction word) {
    // x stays fractional so blank widths add up exactly and are rounded only when reported. At 20
    // pixels a blank is 10.2, and three blanks put the next word at 31 rather than 30.
    double x = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            x += blankWidth(pixelSize);
            ++pos;
            continue;
        }
        // With no later blank, find gives npos and min takes the end of the line.
        std::size_t end = std::min(line.find(' ', pos), line.size());
        std::string text = line.substr(pos, end - pos);
        int w = 0;
        // If measuring fails, w stays 0 and the word takes no width.
        TTF_SizeUTF8(font, text.c_str(), &w, nullptr);
        word(text, static_cast<int>(std::lround(x)));
        x += w;
        pos = end;
    }
    return static_cast<int>(std::lround(x));
}

}  // namespace

double blankWidth(int pixelSize) {
    // 20 pixels give 10.2.
    return pixelSize * kBlankEms;
}

int lineWidth(TTF_Font* font, int pixelSize, const std::string& line) {
    return layOutWords(font, pixelSize, line, [](const std::string&, int) {});
}

// "TextFont09" gives 9 and "TextFont14b" gives 14. Anything else, such as "TextFont9" or
// "Helvetica12", gives 10.
int pointSizeOf(const std::string& fontName) {
    const std::string family = "TextFont";
    if (fontName.size() >= family.size() + 2 && fontName.compare(0, family.size(), family) == 0 &&
        std::isdigit(static_cast<unsigned char>(fontName[family.size()])) &&
        std::isdigit(static_cast<unsigned char>(fontName[family.size() + 1]))) {
        return (fontName[family.size()] - '0') * 10 + (fontName[family.size() + 1] - '0');
    }
    return 10;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\nb" gives {"a","b"} and "a\n" gives {"a"}, so a final newline adds no empty line. ""
    // gives {""} and "\n\n" gives {"",""}.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size() || lines.empty()) {
                lines.push_back(text.substr(start));
            }
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A word keeps the blanks before it, except when it starts a new line, where they are dropped. A
// word wider than width is never cut and gets a line of its own. At least one line is always
// returned, {""} for an empty line.
std::vector<std::string> wrapLine(TTF_Font* font, int pixelSize, const std::string& line,
                                  int width) {
    std::vector<std::string> out;
    std::string current;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // The next word with the blanks before it.
        std::size_t wordStart = line.find_first_not_of(' ', pos);
        std::size_t wordEnd =
            wordStart == std::string::npos ? line.size() : line.find(' ', wordStart);
        if (wordEnd == std::string::npos) {
            wordEnd = line.size();
        }
        std::string candidate = current + line.substr(pos, wordEnd - pos);
        // The first word of a line is taken even when too wide, since current is still empty.
        if (lineWidth(font, pixelSize, candidate) > width && !current.empty()) {
            out.push_back(current);
            current =
                wordStart == std::string::npos ? "" : line.substr(wordStart, wordEnd - wordStart);
        } else {
            current = candidate;
        }
        pos = wordEnd;
    }
    out.push_back(current);
    return out;
}

// The font map also holds null entries for sizes that failed to open; they are skipped.
TextCache::~TextCache() {
    for (auto& [key, entry] : lines_) {
        if (entry.text.texture) {
            SDL_DestroyTexture(entry.text.texture);
        }
    }
    for (auto& [size, font] : fonts_) {
        if (font) {
            TTF_CloseFont(font);
        }
    }
}

TTF_Font* TextCache::font(int pixelSize) {
    auto it = fonts_.find(pixelSize);
    if (it != fonts_.end()) {
        return it->second;
    }
    TTF_Font* font = TTF_OpenFont(kFontFile, pixelSize);
    if (!font) {
        std::fprintf(stderr, "photon: cannot open font %s: %s\n", kFontFile, TTF_GetError());
    }
    // A failed open is cached as null, so a missing font is reported once per size.
    fonts_[pixelSize] = font;
    return font;
}

TextTexture TextCache::line(int pixelSize, const std::string& text, uint32_t colour) {
    // Size, colour and text make up the key, so the same text in another size or colour is a
    // separate texture.
    std::string key = std::to_string(pixelSize) + ':' + std::to_string(colour) + ':' + text;
    auto it = lines_.find(key);
    if (it != lines_.end()) {
        // A hit stamps the entry with the current frame so that endFrame keeps it.
        it->second.frame = frame_;
        return it->second.text;
    }
    TextTexture result;
    TTF_Font* face = font(pixelSize);
    if (face && !text.empty()) {
        // The colour is read as 0xRRGGBB: 0x336699 gives red 0x33, green 0x66 and blue 0x99, fully
        // opaque.
        SDL_Color sdlColour{static_cast<Uint8>(colour >> 16), static_cast<Uint8>(colour >> 8),
                            static_cast<Uint8>(colour), 255};
        // The words are drawn one by one onto the line, each where its blanks put it.
        const int width = lineWidth(face, pixelSize, text);
        const int height = TTF_FontHeight(face);
        SDL_Surface* surface = width > 0 ? SDL_CreateRGBSurfaceWithFormat(0, width, height, 32,
                                                                          SDL_PIXELFORMAT_ARGB8888)
                                         : nullptr;
        if (surface) {
            layOutWords(face, pixelSize, text, [&](const std::string& word, int x) {
                if (SDL_Surface* drawn = TTF_RenderUTF8_Blended(face, word.c_str(), sdlColour)) {
                    // Without blending, the word's pixels, alpha included, replace those of the
                    // transparent line surface.
                    SDL_SetSurfaceBlendMode(drawn, SDL_BLENDMODE_NONE);
                    SDL_Rect place{x, 0, drawn->w, drawn->h};
                    SDL_BlitSurface(drawn, nullptr, surface, &place);
                    SDL_FreeSurface(drawn);
                }
            });
            result.texture = SDL_CreateTextureFromSurface(renderer_, surface);
            result.w = surface->w;
            result.h = surface->h;
            SDL_FreeSurface(surface);
        } else {
            // Blank or unmeasurable text gets no texture but keeps the font's height, so layout
            // still gives it a line.
            result.h = height;
        }
    } else if (face) {
        result.h = TTF_FontHeight(face);
    }
    // Results without a texture are cached too, so they are not rebuilt on every call.
    lines_[key] = {result, frame_};
    return result;
}

void TextCache::endFrame() {
    for (auto it = lines_.begin(); it != lines_.end();) {
        // Removes every entry not requested since frame_ last took its value, and frees its
        // texture.
        if (it->second.frame != frame_) {
            if (it->second.text.texture) {
                SDL_DestroyTexture(it->second.text.texture);
            }
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace photon
