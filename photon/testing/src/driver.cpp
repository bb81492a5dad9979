// SPDX-License-Identifier: Apache-2.0
#include "photon/testing/driver.h"

#include <cmath>
#include <cstring>

#include "png_writer.h"
#include "runtime.h"
#include "timers.h"
#include "virtual_clock_state.h"

namespace photon::testing {
namespace {

// Thrown by the exit handler to leave the callback that called PtExit.
struct ExitRequested {
    // The status given to the exit handler; the catch blocks in start, send and advance copy it
    // into exitStatus_.
    int status;
};

// A null window stands for the first open window in the runtime's list (null when none is open);
// any other widget is looked up with findWindow. Every per-window query below resolves its
// optional window argument this way.
OpenWindow* openWindowOf(PtWidget_t* window) {
    Runtime& rt = runtime();
    if (!window) {
        return rt.windows.empty() ? nullptr : &rt.windows.front();
    }
    return findWindow(window);
}

}  // namespace

std::string nameOf(const PtWidget_t* widget) {
    return widget ? widget->name : std::string();
}

// Each driver starts from a fresh runtime, drawn headless at the given scale. The exit handler
// throws, so a PtExit unwinds out of the application's callback back into the driver instead of
// ending the test process. The virtual clock makes timers and CLOCK_REALTIME follow advance()
// only.
Driver::Driver(std::string databasePath, double scale) {
    resetRuntime();
    RuntimeConfig& config = runtime().config;
    config.headless = true;
    config.headlessScale = scale;
    config.databasePath = std::move(databasePath);
    config.exitHandler = [](int status) { throw ExitRequested{status}; };
    installVirtualClock();
}

// Restoring the default config drops the throwing exit handler, and removing the virtual clock
// sends clock_gettime back to the kernel, so nothing of this driver leaks into the next one.
Driver::~Driver() {
    resetRuntime();
    runtime().config = RuntimeConfig{};
    removeVirtualClock();
}

PtWidget_t* Driver::start(ApContext_t* context, const ApLink_t* links,
                          const std::vector<std::string>& arguments) {
    // ApInitialize takes mutable char pointers, so they point into local copies that live until
    // the call returns; argv ends with a null entry as a real one does, and that entry is not
    // counted in argc.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    try {
        ApInitialize(static_cast<int>(copies.size()), argv.data(), context);
        // Returns the first linked window's widget; when the application calls PtExit during
        // start-up, the result is null and exitStatus_ holds its status.
        return ApLinkWindow(nullptr, links, 0);
    } catch (const ExitRequested& exit) {
        exitStatus_ = exit.status;
        return nullptr;
    }
}

// After each event the dirty widgets are redrawn, so a following pixel read already sees the
// event's effect; the window argument is not used here.
void Driver::send(SDL_Event& event, PtWidget_t*) {
    try {
        handleEvent(event);
        redrawDirty();
    } catch (const ExitRequested& exit) {
        exitStatus_ = exit.status;
    }
}

uint32_t Driver::windowId(PtWidget_t* window) const {
    OpenWindow* open = openWindowOf(window);
    return open ? open->window->id() : 0;
}

// Maps a design pixel to the output pixel under its centre: with scale 1.5 and offset 10, x = 3
// gives floor(3.5 × 1.5) = 5, plus 10, so 15.
void Driver::toOutput(PtWidget_t* window, int x, int y, int& px, int& py) const {
    OpenWindow* open = openWindowOf(window);
    Scaling scaling = open ? open->window->scaling() : Scaling{};
    // Aim at the middle of the design pixel.
    px = static_cast<int>(std::floor((x + 0.5) * scaling.scale)) + scaling.offsetX;
    py = static_cast<int>(std::floor((y + 0.5) * scaling.scale)) + scaling.offsetY;
}

// Clicks the centre of the widget's visible part, sent to its top-level window; false for a null
// widget or one with nothing visible. A visible rect at x 10, width 31 gives x = 10 + 15 = 25.
bool Driver::click(PtWidget_t* widget) {
    if (!widget) {
        return false;
    }
    Rect visible = visibleRect(widget);
    if (visible.empty()) {
        return false;
    }
    PtWidget_t* root = widget;
    while (root->parent) {
        root = root->parent;
    }
    clickAt(visible.x + visible.w / 2, visible.y + visible.h / 2, root);
    return true;
}

// One left-button event with a click count of 1; windowId gives 0 when no window is open.
void Driver::button(bool pressed, int x, int y, PtWidget_t* window) {
    SDL_Event event{};
    event.type = pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = windowId(window);
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = pressed ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    toOutput(window, x, y, event.button.x, event.button.y);
    send(event, window);
}

void Driver::pressAt(int x, int y, PtWidget_t* window) {
    button(true, x, y, window);
}
void Driver::releaseAt(int x, int y, PtWidget_t* window) {
    button(false, x, y, window);
}

void Driver::dragTo(int x, int y, PtWidget_t* window) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = windowId(window);
    event.motion.state = SDL_BUTTON_LMASK;
    toOutput(window, x, y, event.motion.x, event.motion.y);
    send(event, window);
}

// Press and release are sent as two events, each dispatched and redrawn on its own.
void Driver::clickAt(int x, int y, PtWidget_t* window) {
    pressAt(x, y, window);
    releaseAt(x, y, window);
}

void Driver::wheelAt(int x, int y, int steps, PtWidget_t* window) {
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = windowId(window);
    event.wheel.y = steps;
    toOutput(window, x, y, event.wheel.mouseX, event.wheel.mouseY);
    send(event, window);
}

void Driver::type(const std::string& text, PtWidget_t* window) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.windowID = windowId(window);
    // The event is zeroed and at most size − 1 bytes are copied, so the text stays NUL-terminated;
    // longer text is cut.
    std::strncpy(event.text.text, text.c_str(), sizeof event.text.text - 1);
    send(event, window);
}

// Only the key-down is sent, with scancode and modifiers left at zero.
void Driver::key(SDL_Keycode key, PtWidget_t* window) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.windowID = windowId(window);
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    send(event, window);
}

void Driver::closeWindow(PtWidget_t* window) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = windowId(window);
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    send(event, window);
}

// Moves the clock to each timer's due time in turn, fires it and redraws, re-asking for the next
// due time each round so that timers set by callbacks are caught too. From 1000 with 500 ms and
// timers at 1200 and 1400: clock 1200, fire, 1400, fire, then 1500. A timer due exactly at the
// target fires.
void Driver::advance(uint64_t milliseconds) {
    const uint64_t target = clock_.nowMs() + milliseconds;
    try {
        for (auto due = nextTimerDue(); due && *due <= target; due = nextTimerDue()) {
            if (*due > clock_.nowMs()) {
                clock_.moveBy(*due - clock_.nowMs());
            }
            fireDueTimers();
            redrawDirty();
        }
    } catch (const ExitRequested& exit) {
        exitStatus_ = exit.status;
    }
    // Callbacks that wait (delay) may have moved the clock past the target already.
    if (clock_.nowMs() < target) {
        clock_.moveBy(target - clock_.nowMs());
    }
    redrawDirty();
}

// Searches only the given (or first open) window's widget tree; null when no window is open.
PtWidget_t* Driver::find(const std::string& name, PtWidget_t* window) const {
    OpenWindow* open = openWindowOf(window);
    return open ? findWidget(open->window->root(), name) : nullptr;
}

std::vector<PtWidget_t*> Driver::windows() const {
    std::vector<PtWidget_t*> roots;
    for (const OpenWindow& open : runtime().windows) {
        roots.push_back(open.window->root());
    }
    return roots;
}

// The first open window whose module's file name equals moduleFile; windows without a module or
// file name are skipped.
PtWidget_t* Driver::windowOf(const std::string& moduleFile) const {
    for (const OpenWindow& open : runtime().windows) {
        if (open.module && open.module->file_name && moduleFile == open.module->file_name) {
            return open.window->root();
        }
    }
    return nullptr;
}

std::pair<int, int> Driver::outputSize(PtWidget_t* window) const {
    OpenWindow* open = openWindowOf(window);
    return open ? std::pair{open->window->outputWidth(), open->window->outputHeight()}
                : std::pair{0, 0};
}

// The pending redraw runs first so the reading reflects every event sent so far; with no window
// open the result is 0, the same value a black pixel may read as.
uint32_t Driver::pixel(int x, int y, PtWidget_t* window) {
    OpenWindow* open = openWindowOf(window);
    if (!open) {
        return 0;
    }
    redrawDirty();
    int px = 0;
    int py = 0;
    toOutput(window, x, y, px, py);
    return open->window->readPixel(px, py);
}

// False when no window is open, the pixels cannot be read or the file cannot be written.
bool Driver::savePng(const std::string& path, PtWidget_t* window) {
    OpenWindow* open = openWindowOf(window);
    if (!open) {
        return false;
    }
    redrawDirty();
    std::vector<uint32_t> pixels;
    int width = 0;
    int height = 0;
    return open->window->readPixels(pixels, width, height) && writePng(path, pixels, width, height);
}

}  // namespace photon::testing
