// SPDX-License-Identifier: Apache-2.0
#include "widget.h"

#include <algorithm>

#include "window.h"

namespace {

using photon::WidgetKind;

// The fill that the window, pane and button classes share.
constexpr uint32_t kBackgroundGrey = 0xC0C0C0;

// Class defaults. A picture label's default border plus margin is 2 pixels on each side; a
// pane's border of 2 is also the inset of its children, so that a pane placed 2 pixels up and
// left of a sibling shows its children exactly over that sibling.
// Fields: name, kind, flags, border, margin, fill, text colour, horizontal and vertical
// alignment, font.
PtWidgetClass windowClass{"PtWindow",      WidgetKind::Window, 0,       0,         0,
                          kBackgroundGrey, 0x000000,           Pt_LEFT, Pt_CENTER, "TextFont10ba"};
// Labels have a transparent fill and the nine-point face.
PtWidgetClass labelClass{"PtLabel",      WidgetKind::Label, 0,       0,         2,
                         Pg_TRANSPARENT, 0x000000,          Pt_LEFT, Pt_CENTER, "TextFont09ba"};
PtWidgetClass paneClass{"PtPane",        WidgetKind::Pane, 0,       2,         0,
                        kBackgroundGrey, 0x000000,         Pt_LEFT, Pt_CENTER, "TextFont10ba"};
PtWidgetClass timerClass{"PtTimer",      WidgetKind::Timer, 0,       0,         0,
                         Pg_TRANSPARENT, 0x000000,          Pt_LEFT, Pt_CENTER, "TextFont10ba"};
PtWidgetClass textClass{"PtText", WidgetKind::Text, 0,       2,         2,
                        0xFFFFFF, 0x000000,         Pt_LEFT, Pt_CENTER, "TextFont10ba"};
// Only the button class is selectable by default, and it centres its text both ways.
PtWidgetClass buttonClass{"PtButton", WidgetKind::Button, Pt_SELECTABLE, 2,
                          2,          kBackgroundGrey,    0x000000,      Pt_CENTER,
                          Pt_CENTER,  "TextFont10ba"};
// Multi-line text starts at the top rather than the centre, and uses the nine-point face.
PtWidgetClass multiTextClass{
    "PtMultiText", WidgetKind::MultiText, 0, 2, 2, 0xFFFFFF, 0x000000, Pt_LEFT,
    Pt_TOP,        "TextFont09ba"};

}  // namespace

PtWidgetClassRef_t* const PtWindow = &windowClass;
PtWidgetClassRef_t* const PtLabel = &labelClass;
PtWidgetClassRef_t* const PtPane = &paneClass;
PtWidgetClassRef_t* const PtTimer = &timerClass;
PtWidgetClassRef_t* const PtText = &textClass;
PtWidgetClassRef_t* const PtButton = &buttonClass;
PtWidgetClassRef_t* const PtMultiText = &multiTextClass;

namespace photon {

// {0,0,10,10} with {5,5,10,10} gives {5,5,5,5}; disjoint rectangles give zero width or height, so
// empty() is true.
Rect Rect::intersect(const Rect& other) const {
    int left = std::max(x, other.x);
    int top = std::max(y, other.y);
    int right = std::min(x + w, other.x + other.w);
    int bottom = std::min(y + h, other.y + other.h);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// The caller owns the returned widget until destroyWidget. A root keeps a null window here; a
// child takes its parent's window and goes to the back of the children vector, which is the front
// of the drawing order.
PtWidget* createWidget(PtWidgetClassRef_t* widgetClass, const std::string& name, PtWidget* parent) {
    auto* widget = new PtWidget;
    widget->widgetClass = widgetClass;
    widget->name = name;
    widget->flags = widgetClass->defaultFlags;
    widget->borderWidth = widgetClass->defaultBorder;
    widget->marginWidth = widgetClass->defaultMargin;
    widget->marginHeight = widgetClass->defaultMargin;
    widget->fillColour = widgetClass->defaultFill;
    widget->textColour = widgetClass->defaultTextColour;
    widget->horizontalAlignment = widgetClass->defaultHorizontalAlignment;
    widget->verticalAlignment = widgetClass->defaultVerticalAlignment;
    widget->font = widgetClass->defaultFont;
    widget->parent = parent;
    if (parent) {
        parent->children.push_back(widget);
        widget->window = parent->window;
    }
    return widget;
}

void destroyWidget(PtWidget* widget) {
    // Each child's parent is cleared before it is destroyed. Without that, the child would erase
    // itself from the vector this loop is walking.
    for (PtWidget* child : widget->children) {
        child->parent = nullptr;
        destroyWidget(child);
    }
    if (widget->parent) {
        auto& siblings = widget->parent->children;
        // The widget is expected to be among its parent's children.
        siblings.erase(std::find(siblings.begin(), siblings.end(), widget));
    }
    delete widget;
}

// Only panes move their children in; for any other widget the children's origin is its own corner.
// A pane at (10,20) with border 2 and no margin gives (12,22).
void canvasOrigin(const PtWidget* widget, int& x, int& y) {
    Rect rect = absoluteRect(widget);
    x = rect.x;
    y = rect.y;
    if (widget->kind() == WidgetKind::Pane) {
        x += widget->borderWidth + widget->marginWidth;
        y += widget->borderWidth + widget->marginHeight;
    }
}

Rect absoluteRect(const PtWidget* widget) {
    // A window's own position is its place on the desktop, not an offset of its canvas.
    if (!widget->parent) {
        // A root is always at (0,0), whatever its stored position.
        return {0, 0, widget->dim.w, widget->dim.h};
    }
    int x = 0;
    int y = 0;
    // canvasOrigin calls back into absoluteRect, so this climbs to the root and adds each
    // ancestor's position and pane inset.
    canvasOrigin(widget->parent, x, y);
    return {x + widget->pos.x, y + widget->pos.y, widget->dim.w, widget->dim.h};
}

Rect visibleRect(const PtWidget* widget) {
    Rect rect = absoluteRect(widget);
    // Clips by every ancestor up to the root, so the result can be empty when a parent hides the
    // widget.
    for (const PtWidget* up = widget->parent; up; up = up->parent) {
        rect = rect.intersect(absoluteRect(up));
    }
    return rect;
}

int contentInsetX(const PtWidget* widget) {
    return widget->borderWidth + widget->marginWidth;
}
int contentInsetY(const PtWidget* widget) {
    return widget->borderWidth + widget->marginHeight;
}

PtWidget* hitTest(PtWidget* root, int x, int y, const std::function<bool(PtWidget*)>& accepts) {
    // A point outside the visible part ends the search of the whole subtree.
    if (!visibleRect(root).contains(x, y)) {
        return nullptr;
    }
    // Children are walked last first because the last one is drawn in front. A child that is not
    // accepted lets the search go on to its earlier siblings and then to the root.
    for (auto it = root->children.rbegin(); it != root->children.rend(); ++it) {
        if (PtWidget* hit = hitTest(*it, x, y, accepts)) {
            return hit;
        }
    }
    return accepts(root) ? root : nullptr;
}

int invokeCallbacks(PtWidget* widget, long reason, int key) {
    // Copy first: a callback may add callbacks or open modules while this one runs.
    std::vector<CallbackBody> due;
    for (const Callback& callback : widget->callbacks) {
        // The key is compared only for hotkey callbacks; other reasons match on the reason alone.
        if (callback.reason == reason && (reason != Pt_CB_HOTKEY || callback.key == key)) {
            due.push_back(callback.body);
        }
    }
    for (const CallbackBody& body : due) {
        ApInfo_t info{reason};
        int keyValue = key;
        // The key is passed as a pointer to a per-call copy, so a callback that writes to it does
        // not change what later callbacks see.
        PtCallbackInfo_t cbinfo{reason, 0, nullptr, reason == Pt_CB_HOTKEY ? &keyValue : nullptr};
        body(widget, &info, &cbinfo);
    }
    // Counts the callbacks that matched before any ran, including any that returned early.
    return static_cast<int>(due.size());
}

PtWidget* findWidget(PtWidget* root, const std::string& name) {
    // Pre-order: the root is checked before its children, and earlier children are searched first.
    if (root->name == name) {
        return root;
    }
    for (PtWidget* child : root->children) {
        if (PtWidget* found = findWidget(child, name)) {
            return found;
        }
    }
    return nullptr;
}

void markDirty(PtWidget* widget) {
    // Does nothing for a null widget or one not yet in a window.
    if (widget && widget->window) {
        widget->window->markDirty();
    }
}

}  // namespace photon
