// SPDX-License-Identifier: Apache-2.0
// Pointer, keyboard and window events: which widget they reach and which callbacks they fire.
#include <algorithm>

#include "runtime.h"
#include "signals.h"

namespace photon {
namespace {

OpenWindow* windowOfEvent(uint32_t windowId) {
    Runtime& rt = runtime();
    for (OpenWindow& open : rt.windows) {
        if (open.window->id() == windowId) {
            return &open;
        }
    }
    return nullptr;
}

// Widgets that take a pointer press: selectable ones, text fields (for the focus) and
// multi-line texts (for scrolling). Others let the press through to what lies behind them.
bool takesPress(PtWidget* widget) {
    return widget->selectable() || widget->kind() == WidgetKind::Text ||
           widget->kind() == WidgetKind::MultiText;
}

PtWidget* widgetAt(OpenWindow& open, int x, int y) {
    int lx = 0;
    int ly = 0;
    open.window->toLogical(x, y, lx, ly);
    return hitTest(open.window->root(), lx, ly, takesPress);
}

// A text field keeps the focus only while it can be seen.
PtWidget* visibleFocus() {
    Runtime& rt = runtime();
    if (rt.focus && visibleRect(rt.focus).empty()) {
        rt.focus = nullptr;
    }
    return rt.focus;
}

// Enter confirms what was typed into a field: it activates the field itself when something is
// bound to that, otherwise the first button beside the field that can be pressed (the OK of
// its pane).
void confirmField(PtWidget* field) {
    if (invokeCallbacks(field, Pt_CB_ACTIVATE) > 0 || !field->parent) {
        return;
    }
    for (PtWidget* sibling : field->parent->children) {
        if (sibling->kind() == WidgetKind::Button && sibling->selectable() &&
            !visibleRect(sibling).empty()) {
            invokeCallbacks(sibling, Pt_CB_ACTIVATE);
            return;
        }
    }
}

// Height in design pixels of the wrapped lines of a multi-line text.
int textHeightOf(PtWidget* multiText) {
    Painter& painter = multiText->window->painter();
    return static_cast<int>(painter.wrappedLines(multiText).size()) * painter.lineHeight(multiText);
}

int viewHeightOf(const PtWidget* multiText) {
    return multiText->dim.h - 2 * contentInsetY(multiText);
}

void scrollTo(PtWidget* multiText, int scrollY) {
    int limit = std::max(0, textHeightOf(multiText) - viewHeightOf(multiText));
    multiText->scrollY = std::clamp(scrollY, 0, limit);
    markDirty(multiText);
}

void scrollBy(PtWidget* multiText, int pixels) {
    scrollTo(multiText, multiText->scrollY + pixels);
}

// While the pointer drags the thumb of a scroll bar (the pressed widget's): how far below the
// thumb's top it took hold of it, in design pixels; -1 when no thumb is held.
int thumbGrab = -1;

// A press on a multi-line text's scroll bar: on the thumb it takes hold of it, above or below
// it pages up or down.
void pressScrollBar(PtWidget* multiText, int lx, int ly) {
    Rect rect = absoluteRect(multiText);
    int textHeight = textHeightOf(multiText);
    int viewHeight = viewHeightOf(multiText);
    if (textHeight <= viewHeight ||
        lx < rect.x + rect.w - contentInsetX(multiText) - kScrollBarWidth) {
        return;
    }
    ScrollThumb thumb = scrollThumb(viewHeight, textHeight, multiText->scrollY);
    int thumbTop = rect.y + contentInsetY(multiText) + thumb.offset;
    if (ly < thumbTop) {
        scrollBy(multiText, -viewHeight);
    } else if (ly >= thumbTop + thumb.height) {
        scrollBy(multiText, viewHeight);
    } else {
        thumbGrab = ly - thumbTop;
    }
}

// The held thumb follows the pointer, and the text follows the thumb.
void pointerMoved(const SDL_MouseMotionEvent& motion) {
    PtWidget* held = runtime().pressed;
    OpenWindow* open = windowOfEvent(motion.windowID);
    if (thumbGrab < 0 || !held || held->kind() != WidgetKind::MultiText || !open ||
        open->window.get() != held->window) {
        return;
    }
    int lx = 0;
    int ly = 0;
    open->window->toLogical(motion.x, motion.y, lx, ly);
    int viewHeight = viewHeightOf(held);
    ScrollThumb thumb = scrollThumb(viewHeight, textHeightOf(held), held->scrollY);
    int travel = viewHeight - thumb.height;
    int offset = ly - thumbGrab - (absoluteRect(held).y + contentInsetY(held));
    scrollTo(held, travel > 0 ? offset * thumb.range / travel : 0);
}

void pointerPressed(const SDL_MouseButtonEvent& button) {
    OpenWindow* open = windowOfEvent(button.windowID);
    if (!open || button.button != SDL_BUTTON_LEFT) {
        return;
    }
    PtWidget* hit = widgetAt(*open, button.x, button.y);
    runtime().pressed = hit;
    setFocus(hit && hit->kind() == WidgetKind::Text ? hit : nullptr);
    thumbGrab = -1;
    if (hit && hit->kind() == WidgetKind::MultiText) {
        int lx = 0;
        int ly = 0;
        open->window->toLogical(button.x, button.y, lx, ly);
        pressScrollBar(hit, lx, ly);
    }
}

void pointerReleased(const SDL_MouseButtonEvent& button) {
    Runtime& rt = runtime();
    OpenWindow* open = windowOfEvent(button.windowID);
    PtWidget* pressed = rt.pressed;
    rt.pressed = nullptr;
    thumbGrab = -1;
    if (!open || button.button != SDL_BUTTON_LEFT || !pressed) {
        return;
    }
    // Activate needs the release over the widget that took the press, and the widget must
    // still be selectable then.
    if (widgetAt(*open, button.x, button.y) == pressed && pressed->selectable()) {
        invokeCallbacks(pressed, Pt_CB_ACTIVATE);
    }
}

void wheel(const SDL_MouseWheelEvent& event) {
    OpenWindow* open = windowOfEvent(event.windowID);
    if (!open) {
        return;
    }
    PtWidget* hit = widgetAt(*open, event.mouseX, event.mouseY);
    if (hit && hit->kind() == WidgetKind::MultiText) {
        scrollBy(hit, -event.y * hit->window->painter().lineHeight(hit) * 3);
    }
}

// Inserts typed text into the focused field, up to its limit of characters.
void typeIntoField(PtWidget* field, const std::string& typed) {
    auto isLead = [](char c) { return (c & 0xC0) != 0x80; };
    long count = std::count_if(field->text.begin(), field->text.end(), isLead);
    std::string insert;
    for (std::size_t i = 0; i < typed.size();) {
        std::size_t length = 1;
        while (i + length < typed.size() && !isLead(typed[i + length])) {
            ++length;
        }
        if (field->maxLength > 0 && count >= field->maxLength) {
            break;
        }
        insert.append(typed, i, length);
        ++count;
        i += length;
    }
    field->text.insert(field->caret, insert);
    field->caret += insert.size();
    markDirty(field);
}

void textInput(const SDL_TextInputEvent& event) {
    if (PtWidget* field = visibleFocus()) {
        typeIntoField(field, event.text);
        return;
    }
    OpenWindow* open = windowOfEvent(event.windowID);
    if (!open) {
        return;
    }
    for (const char* c = event.text; *c; ++c) {
        invokeCallbacks(open->window->root(), Pt_CB_HOTKEY, static_cast<unsigned char>(*c));
    }
}

// Moves the caret one character; returns the new byte position.
std::size_t stepCaret(const std::string& text, std::size_t caret, bool forward) {
    if (forward) {
        if (caret < text.size()) {
            ++caret;
        }
        while (caret < text.size() && (text[caret] & 0xC0) == 0x80) {
            ++caret;
        }
    } else {
        if (caret > 0) {
            --caret;
        }
        while (caret > 0 && (text[caret] & 0xC0) == 0x80) {
            --caret;
        }
    }
    return caret;
}

void keyPressed(const SDL_KeyboardEvent& event) {
    PtWidget* field = visibleFocus();
    if (!field) {
        return;
    }
    std::string& text = field->text;
    std::size_t& caret = field->caret;
    switch (event.keysym.sym) {
        case SDLK_BACKSPACE:
            if (caret > 0) {
                std::size_t start = stepCaret(text, caret, false);
                text.erase(start, caret - start);
                caret = start;
            }
            break;
        case SDLK_DELETE:
            text.erase(caret, stepCaret(text, caret, true) - caret);
            break;
        case SDLK_LEFT:
            caret = stepCaret(text, caret, false);
            break;
        case SDLK_RIGHT:
            caret = stepCaret(text, caret, true);
            break;
        case SDLK_HOME:
            caret = 0;
            break;
        case SDLK_END:
            caret = text.size();
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            // The callbacks may move, hide or destroy the field: nothing of it is used after.
            confirmField(field);
            return;
        default:
            return;
    }
    markDirty(field);
}

void windowEvent(const SDL_WindowEvent& event) {
    OpenWindow* open = windowOfEvent(event.windowID);
    if (!open) {
        return;
    }
    switch (event.event) {
        case SDL_WINDOWEVENT_EXPOSED:
            open->window->markDirty();
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            open->window->updateScaling();
            break;
        case SDL_WINDOWEVENT_CLOSE:
            // The application may take the closing over (and close, end or keep the window).
            if (invokeCallbacks(open->window->root(), Pt_CB_WINDOW_CLOSING) > 0) {
                break;
            }
            // Closing the application's first window ends the program; others just close.
            if (open == &runtime().windows.front()) {
                PtExit(0);
            }
            closeWindow(open->window->root());
            break;
        default:
            break;
    }
}

}  // namespace

void setFocus(PtWidget* field) {
    Runtime& rt = runtime();
    if (rt.focus != field) {
        markDirty(rt.focus);
        rt.focus = field;
        if (field) {
            field->caret = field->text.size();
        }
        markDirty(field);
    }
}

void handleEvent(const SDL_Event& event) {
    switch (event.type) {
        case SDL_MOUSEBUTTONDOWN:
            pointerPressed(event.button);
            break;
        case SDL_MOUSEBUTTONUP:
            pointerReleased(event.button);
            break;
        case SDL_MOUSEMOTION:
            pointerMoved(event.motion);
            break;
        case SDL_MOUSEWHEEL:
            wheel(event.wheel);
            break;
        case SDL_TEXTINPUT:
            textInput(event.text);
            break;
        case SDL_KEYDOWN:
            keyPressed(event.key);
            break;
        case SDL_WINDOWEVENT:
            windowEvent(event.window);
            break;
        case SDL_QUIT:
            PtExit(0);
        default:
            deliverSignalEvent(event);
            break;
    }
}

}  // namespace photon
