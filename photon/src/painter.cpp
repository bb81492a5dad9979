// SPDX-License-Identifier: Apache-2.0
#include "painter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace photon {
namespace {

void setColour(SDL_Renderer* renderer, uint32_t colour) {
    SDL_SetRenderDrawColor(renderer, static_cast<Uint8>(colour >> 16),
                           static_cast<Uint8>(colour >> 8), static_cast<Uint8>(colour), 255);
}

// The picture as rows of red, green, blue, alpha bytes; the transparent index gets alpha 0.
std::vector<uint8_t> toRgba(const PhImage_t& image) {
    // Output rows are packed at exactly w*4 bytes, while source rows start bpl bytes apart, so any
    // padding at the end of each source row is skipped.
    const int w = image.size.w;
    const int h = image.size.h;
    std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    uint8_t* dst = out.data();
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = image.image + static_cast<std::size_t>(y) * image.bpl;
        for (int x = 0; x < w; ++x, dst += 4) {
            // Direct pictures hold three bytes per pixel in blue, green, red order, so the byte at
            // x*3+2 becomes red; they have no transparent colour and are always opaque.
            if (image.type == Pg_IMAGE_DIRECT_888) {
                dst[0] = row[x * 3 + 2];
                dst[1] = row[x * 3 + 1];
                dst[2] = row[x * 3];
                dst[3] = 255;
                continue;
            }
            // Other types are read as one palette index per byte; an index at or past the
            // palette's colour count becomes black.
            int index = row[x];
            uint32_t colour = index < image.colors ? image.palette[index] : 0;
            dst[0] = static_cast<uint8_t>(colour >> 16);
            dst[1] = static_cast<uint8_t>(colour >> 8);
            dst[2] = static_cast<uint8_t>(colour);
            // transparent is -1 when the picture has none, which a byte index never equals.
            dst[3] = index == image.transparent ? 0 : 255;
        }
    }
    return out;
}

// Shrinks the rectangle by the insets on both sides: a 100×40 rectangle with insets 4 and 2 gives
// a content width of 92 and a height of 36.
Rect contentRect(const PtWidget* widget, const Rect& rect) {
    int insetX = contentInsetX(widget);
    int insetY = contentInsetY(widget);
    return {rect.x + insetX, rect.y + insetY, rect.w - 2 * insetX, rect.h - 2 * insetY};
}

// Offset of an item of `size` in `room` for an alignment of Pt_LEFT/Pt_TOP, Pt_RIGHT/Pt_BOTTOM
// or Pt_CENTER.
int aligned(long alignment, int room, int size) {
    // With room 100 and size 30 the result is 70 for Pt_RIGHT and 35 for Pt_CENTER; every other
    // value, left and top included, gives 0. The result is negative when the item is larger than
    // the room.
    switch (alignment) {
        case Pt_RIGHT:
            return room - size;
        case Pt_CENTER:
            return (room - size) / 2;
        default:
            return 0;
    }
}

// Where a label's picture stands, by the label's alignment in its content rectangle.
Rect imagePlace(const PtWidget* widget, const Rect& content) {
    // Callers check that the widget has a picture first; the picture keeps its design size, so the
    // result is in design pixels.
    const PhImage_t* image = widget->image;
    return {content.x + aligned(widget->horizontalAlignment, content.w, image->size.w),
            content.y + aligned(widget->verticalAlignment, content.h, image->size.h), image->size.w,
            image->size.h};
}

// Edges are inclusive, so a rectangle equal to outer counts as contained.
bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

// Whether the widget paints every pixel of `area` opaquely: with its fill, or with a picture
// that has no transparent colour.
bool covers(const PtWidget* widget, const Rect& area) {
    // A false answer only means the earlier sibling is painted and then drawn over, so every
    // doubtful case returns false.
    Rect rect = absoluteRect(widget);
    if (area.empty() || widget->kind() == WidgetKind::Timer || !contains(rect, area)) {
        return false;
    }
    // Compares the low 32 bits with Pg_TRANSPARENT, as fill does; any other fill paints the whole
    // widget rectangle, which already holds area.
    if (static_cast<uint32_t>(widget->fillColour) != Pg_TRANSPARENT) {
        return true;
    }
    const PhImage_t* image = widget->image;
    if (widget->kind() != WidgetKind::Label || widget->labelType != Pt_IMAGE || !image ||
        !image->image || image->transparent >= 0) {
        return false;
    }
    // The picture may reach past the widget or be smaller than it, so its place is clipped to the
    // widget and must still hold all of area.
    return contains(imagePlace(widget, contentRect(widget, rect)).intersect(rect), area);
}

}  // namespace

// Rounds each edge rather than the size, so rectangles that touch in design pixels also touch in
// output pixels: at scale 1.5, x 1 with width 1 gives pixels 2 to 3, and the next cell at x 2
// gives 3 to 5.
SDL_Rect Scaling::toPixels(const Rect& rect) const {
    int left = static_cast<int>(std::lround(rect.x * scale)) + offsetX;
    int top = static_cast<int>(std::lround(rect.y * scale)) + offsetY;
    int right = static_cast<int>(std::lround((rect.x + rect.w) * scale)) + offsetX;
    int bottom = static_cast<int>(std::lround((rect.y + rect.h) * scale)) + offsetY;
    return {left, top, right - left, bottom - top};
}

int Scaling::toPixels(double length) const {
    return static_cast<int>(std::lround(length * scale));
}

// Inverse of toPixels, rounding down: at scale 2 with offset 10, pixel 13 maps to 1 and pixel 9,
// in the border, maps to -1.
void Scaling::toLogical(int px, int py, int& x, int& y) const {
    x = static_cast<int>(std::floor((px - offsetX) / scale));
    y = static_cast<int>(std::floor((py - offsetY) / scale));
}

Scaling fitScaling(int designW, int designH, int outputW, int outputH) {
    Scaling scaling;
    // A design size that is zero or negative leaves the identity scaling.
    if (designW <= 0 || designH <= 0) {
        return scaling;
    }
    // Takes the smaller ratio so the whole design fits, then centres it: 640×480 on 1920×1080
    // gives ratios 3 and 2.25, scale 2.25, a scaled width of 1440, offsetX 240 and offsetY 0.
    scaling.scale =
        std::min(static_cast<double>(outputW) / designW, static_cast<double>(outputH) / designH);
    scaling.offsetX = (outputW - static_cast<int>(std::lround(designW * scaling.scale))) / 2;
    scaling.offsetY = (outputH - static_cast<int>(std::lround(designH * scaling.scale))) / 2;
    return scaling;
}

Painter::~Painter() {
    // Textures in the picture cache belong to the painter and are released with it.
    for (auto& [pixels, texture] : images_) {
        SDL_DestroyTexture(texture);
    }
}

void Painter::paint(PtWidget* root, const Scaling& scaling, const PtWidget* focus) {
    if (scaling.scale != scaling_.scale) {
        // Pictures scaled for the old size would pile up while a window is resized.
        for (auto& [key, texture] : images_) {
            SDL_DestroyTexture(texture);
        }
        images_.clear();
    }
    // Must be set before any drawing, since fontPixels, lineHeight and every toPixels call read
    // scaling_.
    scaling_ = scaling;
    focus_ = focus;
    // All text of the frame is drawn between beginFrame and endFrame.
    text_.beginFrame();
    // The clip is lifted before clearing so that the whole output, including the bars around a
    // centred design, becomes black.
    SDL_RenderSetClipRect(renderer_, nullptr);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    paintWidget(root, absoluteRect(root));
    // Lifts the last widget's clip so that drawing after paint is not cut to it.
    SDL_RenderSetClipRect(renderer_, nullptr);
    text_.endFrame();
}

int Painter::fontPixels(const PtWidget* widget) const {
    double pixels = pointSizeOf(widget->font) * kPixelsPerPoint * scaling_.scale;
    // At least 1, so that a very small scale still asks the text cache for a real size.
    return std::max(1, static_cast<int>(std::lround(pixels)));
}

TTF_Font* Painter::fontOf(const PtWidget* widget) {
    return text_.font(fontPixels(widget));
}

int Painter::lineHeight(const PtWidget* widget) {
    TTF_Font* font = fontOf(widget);
    // Without a font the pixel size stands in for the line skip; the result is turned back into
    // design pixels rounding up, so a skip of 27 at scale 2 gives 14 and a line count times this
    // height is never less than the drawn height.
    int pixels = font ? TTF_FontLineSkip(font) : fontPixels(widget);
    return static_cast<int>(std::ceil(pixels / scaling_.scale));
}

std::vector<std::string> Painter::wrappedLines(const PtWidget* widget) {
    // Uses the same content rectangle as paintWidget, so the wrapping here matches what is drawn.
    Rect content = contentRect(widget, absoluteRect(widget));
    TTF_Font* font = fontOf(widget);
    std::vector<std::string> lines = splitLines(widget->text);
    // Without a font the text is only split at its line breaks.
    if (!font) {
        return lines;
    }
    auto wrapAll = [&](int width) {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            for (std::string& piece :
                 wrapLine(font, fontPixels(widget), line, scaling_.toPixels(width))) {
                out.push_back(std::move(piece));
            }
        }
        return out;
    };
    // When the lines wrapped to the full width are too tall for the content, a scroll bar will
    // take kScrollBarWidth, so the text is wrapped again to the narrower width; paintWidget makes
    // the same height test to decide on the bar.
    std::vector<std::string> wrapped = wrapAll(content.w);
    if (static_cast<int>(wrapped.size()) * lineHeight(widget) > content.h) {
        wrapped = wrapAll(content.w - kScrollBarWidth);
    }
    return wrapped;
}

void Painter::paintWidget(PtWidget* widget, const Rect& parentClip) {
    // Each widget sets its own clip from its rectangle and its parent's visible area, so the
    // narrower clip set for a multi-line text's lines does not carry over to its children.
    Rect rect = absoluteRect(widget);
    Rect clip = rect.intersect(parentClip);
    // Timers and widgets wholly outside the visible area draw nothing, and their children are not
    // visited.
    if (clip.empty() || widget->kind() == WidgetKind::Timer) {
        return;
    }
    SDL_Rect pixelClip = scaling_.toPixels(clip);
    SDL_RenderSetClipRect(renderer_, &pixelClip);
    // The fill goes first; bevels, text and pictures are drawn over it.
    fill(rect, widget->fillColour);
    Rect content = contentRect(widget, rect);
    switch (widget->kind()) {
        case WidgetKind::Pane:
            // A negative bevel colour means unset and falls back to the default light or dark
            // grey.
            bevel(rect, widget->borderWidth,
                  widget->bevelLight >= 0 ? widget->bevelLight : 0xF0F0F0,
                  widget->bevelDark >= 0 ? widget->bevelDark : 0x606060);
            break;
        case WidgetKind::Label:
            if (widget->labelType == Pt_IMAGE) {
                drawImage(widget, content);
            } else {
                drawLines(widget, splitLines(widget->text), content, 0);
            }
            break;
        case WidgetKind::Button:
            // Buttons are raised, with light top and left edges; the text kinds swap the colours
            // so they look sunken.
            bevel(rect, widget->borderWidth, 0xF0F0F0, 0x606060);
            drawLines(widget, splitLines(widget->text), content, 0);
            break;
        case WidgetKind::Text:
            bevel(rect, widget->borderWidth, 0x606060, 0xF0F0F0);
            // A single-line text is drawn as one line even if it holds line breaks.
            drawLines(widget, {widget->text}, content, 0);
            if (widget == focus_) {
                drawCaret(widget, content);
            }
            break;
        case WidgetKind::MultiText: {
            bevel(rect, widget->borderWidth, 0x606060, 0xF0F0F0);
            std::vector<std::string> lines = wrappedLines(widget);
            int textHeight = static_cast<int>(lines.size()) * lineHeight(widget);
            Rect textArea = content;
            // Same height test as wrappedLines; the text area loses the bar's width so lines don't
            // run under it.
            if (textHeight > content.h) {
                textArea.w -= kScrollBarWidth;
                drawScrollBar(widget, content, textHeight);
            }
            // Clipped to the text area so that lines scrolled above or below it don't cover the
            // bevel or the scroll bar.
            SDL_Rect pixelArea = scaling_.toPixels(textArea.intersect(clip));
            SDL_RenderSetClipRect(renderer_, &pixelArea);
            // Scrolling moves the first line up by scrollY design pixels.
            drawLines(widget, lines, textArea, -widget->scrollY);
            break;
        }
        case WidgetKind::Window:
        case WidgetKind::Timer:
            break;
    }
    const auto& children = widget->children;
    // Children paint in order, so later siblings end up on top; each child is tested against every
    // later sibling with covers.
    for (std::size_t i = 0; i < children.size(); ++i) {
        // A child hidden behind an opaque later sibling is not painted at all.
        Rect childArea = absoluteRect(children[i]).intersect(clip);
        bool hidden = std::any_of(children.begin() + i + 1, children.end(),
                                  [&](const PtWidget* later) { return covers(later, childArea); });
        if (!hidden) {
            // Children are clipped to the parent's visible part, not just to the parent's
            // rectangle.
            paintWidget(children[i], clip);
        }
    }
}

void Painter::fill(const Rect& rect, long colour) {
    // A transparent fill paints nothing, leaving whatever was painted beneath.
    if (static_cast<uint32_t>(colour) == Pg_TRANSPARENT) {
        return;
    }
    setColour(renderer_, static_cast<uint32_t>(colour));
    SDL_Rect pixels = scaling_.toPixels(rect);
    SDL_RenderFillRect(renderer_, &pixels);
}

void Painter::bevel(const Rect& rect, int width, uint32_t light, uint32_t dark) {
    if (width <= 0) {
        return;
    }
    SDL_Rect outer = scaling_.toPixels(rect);
    // At least one output pixel thick however small the scale.
    int thickness = std::max(1, scaling_.toPixels(width));
    SDL_Rect top{outer.x, outer.y, outer.w, thickness};
    SDL_Rect left{outer.x, outer.y, thickness, outer.h};
    SDL_Rect bottom{outer.x, outer.y + outer.h - thickness, outer.w, thickness};
    SDL_Rect right{outer.x + outer.w - thickness, outer.y, thickness, outer.h};
    // Dark edges go first and light ones over them, so the top-right and bottom-left corners take
    // the light colour.
    setColour(renderer_, dark);
    SDL_RenderFillRect(renderer_, &bottom);
    SDL_RenderFillRect(renderer_, &right);
    setColour(renderer_, light);
    SDL_RenderFillRect(renderer_, &top);
    SDL_RenderFillRect(renderer_, &left);
}

SDL_Texture* Painter::imageTexture(const PhImage_t* image, SDL_Point size) {
    // Keyed by the pixel data's address and the output size, so one picture at two sizes gets two
    // textures; a failed texture is stored as null and is not retried until a scale change clears
    // the cache.
    ImageKey key{image->image, size.x, size.y};
    auto it = images_.find(key);
    if (it != images_.end()) {
        return it->second;
    }
    std::vector<uint8_t> rgba = toRgba(*image);
    // The surface reads the rgba vector in place, so rgba must outlive source; both surfaces are
    // freed before returning.
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
        rgba.data(), image->size.w, image->size.h, 32, image->size.w * 4, SDL_PIXELFORMAT_RGBA32);
    SDL_Surface* scaled =
        source ? SDL_CreateRGBSurfaceWithFormat(0, size.x, size.y, 32, SDL_PIXELFORMAT_RGBA32)
               : nullptr;
    SDL_Texture* texture = nullptr;
    if (scaled) {
        // With blending off, the blit copies alpha into the new surface instead of mixing it with
        // its empty pixels.
        SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
        // Whole-number scales keep the pixels sharp; others are smoothed.
        bool whole = size.x % image->size.w == 0 && size.y % image->size.h == 0;
        if (whole) {
            SDL_BlitScaled(source, nullptr, scaled, nullptr);
        } else {
            SDL_SoftStretchLinear(source, nullptr, scaled, nullptr);
        }
        texture = SDL_CreateTextureFromSurface(renderer_, scaled);
    }
    if (texture) {
        // Blending costs the software renderer dearly; only pictures with a transparent
        // colour need it.
        SDL_SetTextureBlendMode(texture,
                                image->transparent >= 0 ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    }
    // SDL_FreeSurface accepts null, so this also covers the paths where a surface was not made.
    SDL_FreeSurface(scaled);
    SDL_FreeSurface(source);
    images_[key] = texture;
    return texture;
}

void Painter::drawImage(const PtWidget* widget, const Rect& content) {
    const PhImage_t* image = widget->image;
    // Skipping empty pictures also keeps the whole-scale test in imageTexture from dividing by
    // zero.
    if (!image || !image->image || image->size.w == 0 || image->size.h == 0) {
        return;
    }
    SDL_Rect pixels = scaling_.toPixels(imagePlace(widget, content));
    // A picture that rounds to no output pixels at this scale is skipped.
    if (pixels.w <= 0 || pixels.h <= 0) {
        return;
    }
    if (SDL_Texture* texture = imageTexture(image, {pixels.w, pixels.h})) {
        SDL_RenderCopy(renderer_, texture, nullptr, &pixels);
    }
}

void Painter::drawLines(const PtWidget* widget, const std::vector<std::string>& lines,
                        const Rect& content, int firstRowY) {
    TTF_Font* font = fontOf(widget);
    if (!font) {
        return;
    }
    const int size = fontPixels(widget);
    // Lines step by the font's line skip in output pixels, not by lineHeight, which is rounded to
    // design pixels.
    const int skip = TTF_FontLineSkip(font);
    SDL_Rect area = scaling_.toPixels(content);
    int total = skip * static_cast<int>(lines.size());
    // The block of lines is aligned vertically as a whole and each line horizontally on its own:
    // three lines with a skip of 20, centred in 100 pixels, start 20 pixels down.
    int y =
        area.y + scaling_.toPixels(firstRowY) + aligned(widget->verticalAlignment, area.h, total);
    for (const std::string& line : lines) {
        TextTexture text = text_.line(size, line, static_cast<uint32_t>(widget->textColour));
        if (text.texture) {
            SDL_Rect dst{area.x + aligned(widget->horizontalAlignment, area.w, text.w), y, text.w,
                         text.h};
            SDL_RenderCopy(renderer_, text.texture, nullptr, &dst);
        }
        // y advances even when a line yields no texture, so that line still takes its row.
        y += skip;
    }
}

void Painter::drawCaret(const PtWidget* widget, const Rect& content) {
    TTF_Font* font = fontOf(widget);
    if (!font) {
        return;
    }
    const int size = fontPixels(widget);
    // The caret's x is where drawLines would put the whole line, plus the width of the text before
    // the caret; caret counts bytes of the text.
    int full = lineWidth(font, size, widget->text);
    int before = lineWidth(font, size, widget->text.substr(0, widget->caret));
    SDL_Rect area = scaling_.toPixels(content);
    // The caret is as tall as the font and aligned vertically like a one-line block.
    int height = TTF_FontHeight(font);
    SDL_Rect caret{area.x + aligned(widget->horizontalAlignment, area.w, full) + before,
                   area.y + aligned(widget->verticalAlignment, area.h, height),
                   std::max(1, scaling_.toPixels(1)), height};
    setColour(renderer_, static_cast<uint32_t>(widget->textColour));
    SDL_RenderFillRect(renderer_, &caret);
}

ScrollThumb scrollThumb(int viewHeight, int textHeight, int scrollY) {
    ScrollThumb thumb;
    // Integer arithmetic with a thumb at least 8 high: view 100, text 400 and scrollY 150 give
    // height 25, range 300 and offset 75*150/300 = 37. textHeight must not be zero; drawScrollBar
    // only runs when it exceeds the view.
    thumb.height = std::max(8, viewHeight * viewHeight / textHeight);
    thumb.range = textHeight - viewHeight;
    thumb.offset = thumb.range > 0 ? (viewHeight - thumb.height) * scrollY / thumb.range : 0;
    return thumb;
}

void Painter::drawScrollBar(const PtWidget* widget, const Rect& content, int textHeight) {
    // The track lies along the right edge of the content, the strip paintWidget took from the text
    // area.
    Rect track{content.x + content.w - kScrollBarWidth, content.y, kScrollBarWidth, content.h};
    fill(track, 0xD8D8D8);
    ScrollThumb place = scrollThumb(content.h, textHeight, widget->scrollY);
    // The thumb is inset by one pixel on each side of the track.
    Rect thumb{track.x + 1, track.y + place.offset, kScrollBarWidth - 2, place.height};
    fill(thumb, 0x909090);
    bevel(thumb, 1, 0xF0F0F0, 0x505050);
}

}  // namespace photon
