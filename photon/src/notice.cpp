// SPDX-License-Identifier: Apache-2.0
// PtNotice: a message with one button, in a pane built in front of a window's widgets.
#include <algorithm>

#include "runtime.h"

namespace photon {
namespace {

// Builds a notice as a pane added directly under a window's root widget, holding a centred label
// with the message and a button whose activate callback destroys the pane. The pane's fixed name
// lets a later PtNotice find and destroy the notice still shown before building its own. The
// pane's height grows by one line height per line feed.
constexpr const char* kNoticeName = "PtNotice";
constexpr int kWidth = 380;
constexpr int kLineHeight = 19;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 26;
constexpr const char* kFont = "TextFont10ba";

PtWidget* addChild(PtWidgetClassRef_t* widgetClass, const char* name, PtWidget* parent, int x,
                   int y, int w, int h) {
    PtWidget* widget = createWidget(widgetClass, name, parent);
    widget->window = parent->window;
    widget->pos = {static_cast<int16_t>(x), static_cast<int16_t>(y)};
    widget->dim = {static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
    return widget;
}

// The button's parent is the pane and the pane's parent is the window root, which is marked dirty
// so the area the pane covered gets redrawn.
int removeNotice(PtWidget_t* button, ApInfo_t*, PtCallbackInfo_t*) {
    PtWidget* pane = button->parent;
    PtWidget* root = pane->parent;
    destroyTree(pane);
    markDirty(root);
    return 0;
}

}  // namespace
}  // namespace photon

int PtNotice(PtWidget_t* window, const char* message, const char* button) {
    using namespace photon;
    if (!window || window->parent || !findWindow(window)) {
        return -1;
    }
    if (PtWidget* shown = findWidget(window, kNoticeName); shown && shown->parent == window) {
        destroyTree(shown);
    }
    std::string text = message ? message : "";
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    const int textHeight = lines * kLineHeight;
    // Top margin 14, the text, a gap of 10, the button and a bottom margin of 12; a two-line
    // message gives 14+38+10+26+12 = 100.
    const int height = 14 + textHeight + 10 + kButtonHeight + 12;
    PtWidget* pane = addChild(PtPane, kNoticeName, window, (window->dim.w - kWidth) / 2,
                              std::max(0, (window->dim.h - height) / 2), kWidth, height);
    pane->borderWidth = 1;
    PtWidget* label = addChild(PtLabel, "PtNoticeText", pane, 8, 10, kWidth - 20, textHeight);
    label->text = text;
    label->font = kFont;
    label->horizontalAlignment = Pt_CENTER;
    PtWidget* ok = addChild(PtButton, "PtNoticeButton", pane, (kWidth - 2 - kButtonWidth) / 2,
                            14 + textHeight + 10, kButtonWidth, kButtonHeight);
    ok->text = button ? button : "OK";
    ok->callbacks.push_back({Pt_CB_ACTIVATE, 0, removeNotice});
    markDirty(window);
    return 0;
}
