// SPDX-License-Identifier: Apache-2.0
#include "runtime.h"

#include <SDL_ttf.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "program_file.h"
#include "resources.h"
#include "signals.h"
#include "timers.h"

// Runs the application's module windows and the toolkit entry points built on them. The widget
// database is read once from the program file and kept in the process-wide Runtime. openModule
// looks the module up, builds its widget tree, fills the application's widget table, attaches code
// and dialog links, opens a window and fires "realized". closeWindow and destroyTree undo this:
// they clear the table entries and drop the pressed, focus and timer references before widgets are
// freed. PtMainLoop alternates redrawing, waiting for an SDL event or the next timer, handling the
// event and firing due timers.
ApGlobals_t _Ap_;

namespace photon {
namespace {

// Scans the class table until an entry with a null name, and returns null when no name matches.
PtWidgetClassRef_t* findClass(const ApContext_t* context, const std::string& name) {
    for (const ApClassTab_t* entry = context->class_table; entry && entry->name; ++entry) {
        if (name == entry->name) {
            return entry->class_ref;
        }
    }
    return nullptr;
}

// The widget database, read from its file on first use.
const db::Database* database() {
    Runtime& rt = runtime();
    // A successful read is cached. A failed one leaves rt.database null, so every later call reads
    // the file again and prints the error again.
    if (rt.database) {
        return rt.database.get();
    }
    auto bytes = readProgramSection(rt.config.databasePath, db::kDatabaseSection, true);
    if (!bytes) {
        std::fprintf(stderr, "photon: widget database: %s\n", bytes.error().message().c_str());
        return nullptr;
    }
    auto parsed = db::readDatabase(bytes.value());
    if (!parsed) {
        std::fprintf(stderr, "photon: widget database: %s\n", parsed.error().message().c_str());
        return nullptr;
    }
    rt.database = std::make_shared<const db::Database>(std::move(parsed.value()));
    return rt.database.get();
}

const db::Module* findModule(const ApModule_t* module) {
    const db::Database* data = database();
    // Missing input gives null silently; only a name absent from the database is reported.
    if (!data || !module || !module->file_name) {
        return nullptr;
    }
    const db::Module* found = data->findModule(module->file_name);
    if (!found) {
        std::fprintf(stderr, "photon: module %s is not in the widget database\n",
                     module->file_name);
    }
    return found;
}

// Widgets are created before their window exists, so the window pointer is set on the whole
// subtree afterwards.
void setWindow(PtWidget* widget, Window* window) {
    widget->window = window;
    for (PtWidget* child : widget->children) {
        setWindow(child, window);
    }
}

}  // namespace

void destroyTree(PtWidget* widget) {
    Runtime& rt = runtime();
    // The walk runs before destroyWidget, so the runtime never keeps pressed, focus or timer
    // references to freed widgets. The lambda takes itself as a parameter so that it can recurse.
    auto forget = [&](auto& self, PtWidget* w) -> void {
        if (rt.pressed == w) {
            rt.pressed = nullptr;
        }
        if (rt.focus == w) {
            rt.focus = nullptr;
        }
        forgetTimer(w);
        for (PtWidget* child : w->children) {
            self(self, child);
        }
    };
    forget(forget, widget);
    destroyWidget(widget);
}

namespace {

// Creates the widgets of a stored module; fills the widget table. Null, with nothing created
// and no entry of the table left set, on an unknown class or a widget index outside the table.
PtWidget* createTree(const db::Module& stored, const ApModule_t* module,
                     std::vector<int>& widgetSlots) {
    ApContext_t* context = module->context;
    // The latest widget of each level, so that each widget finds its parent at once however
    // many siblings came before it.
    std::vector<PtWidget*> latestAtLevel;
    // Clears exactly the table entries this call filled, then frees the tree under the current
    // level-1 widget.
    auto giveUp = [&] {
        for (int taken : widgetSlots) {
            context->widgets[taken] = nullptr;
        }
        widgetSlots.clear();
        if (!latestAtLevel.empty()) {
            destroyTree(latestAtLevel.front());
        }
        return nullptr;
    };
    for (const db::Widget& w : stored.widgets) {
        PtWidgetClassRef_t* widgetClass = findClass(context, w.className);
        if (!widgetClass) {
            std::fprintf(stderr, "photon: module %s: widget %s has the unknown class %s\n",
                         module->file_name, w.name.c_str(), w.className.c_str());
            return giveUp();
        }
        // The reader guarantees levels from 1 that rise by one at most.
        latestAtLevel.resize(w.level);
        PtWidget* parent = w.level > 1 ? latestAtLevel[w.level - 2] : nullptr;
        PtWidget* widget = createWidget(widgetClass, w.name, parent);
        latestAtLevel[w.level - 1] = widget;
        for (const db::Resource& resource : w.resources) {
            applyStoredResource(widget, resource);
        }
        if (auto index = w.widgetIndex(); index && context->widgets) {
            // Computed in long long so the sum cannot overflow before the range check. With
            // first_index 10 and index 3, the slot is 13, which needs num_widgets of at least 14.
            long long slot = static_cast<long long>(module->first_index) + *index;
            if (slot < 0 || slot >= context->num_widgets) {
                std::fprintf(stderr,
                             "photon: module %s: widget %s has the index %u, outside the "
                             "application's widget table of %d entries\n",
                             module->file_name, w.name.c_str(), *index, context->num_widgets);
                return giveUp();
            }
            context->widgets[slot] = widget;
            widgetSlots.push_back(static_cast<int>(slot));
        }
    }
    // Null for a module without widgets.
    return latestAtLevel.empty() ? nullptr : latestAtLevel.front();
}

void installLinks(PtWidget* root, const ApModule_t* module) {
    // Stops at num_links or at Ap_LINK_END, whichever comes first. Links whose widget name is not
    // found in this tree are skipped.
    for (int i = 0; module->links && i < module->num_links; ++i) {
        const ApLink_t& link = module->links[i];
        if (link.type == Ap_LINK_END) {
            break;
        }
        PtWidget* widget = link.widget_name ? findWidget(root, link.widget_name) : nullptr;
        if (!widget) {
            continue;
        }
        if (link.type == Ap_LINK_CODE && link.function) {
            widget->callbacks.push_back({link.reason, link.key, link.function});
        } else if (link.type == Ap_LINK_DIALOG && link.target) {
            const ApModule_t* target = link.target;
            widget->callbacks.push_back(
                {link.reason, 0, [target](PtWidget_t*, ApInfo_t*, PtCallbackInfo_t*) {
                     // A second activation raises the dialog that is already open.
                     for (OpenWindow& open : runtime().windows) {
                         if (open.module == target) {
                             open.window->raise();
                             return 0;
                         }
                     }
                     openModule(target);
                     return 0;
                 }});
        }
    }
}

void fireRealized(PtWidget* widget) {
    invokeCallbacks(widget, Pt_CB_REALIZED);
    // The size is read again on each step, and a parent's callbacks run before its children's.
    for (std::size_t i = 0; i < widget->children.size(); ++i) {
        fireRealized(widget->children[i]);
    }
}

}  // namespace

Runtime& runtime() {
    // Created on first call and shared by the whole process.
    static Runtime instance;
    return instance;
}

PtWidget* openModule(const ApModule_t* module) {
    const db::Module* stored = findModule(module);
    if (!stored) {
        return nullptr;
    }
    Runtime& rt = runtime();
    std::vector<int> slots;
    PtWidget* root = createTree(*stored, module, slots);
    if (!root) {
        return nullptr;
    }
    installLinks(root, module);
    // The options place the application's first window only.
    Placement placement = rt.windows.empty() ? rt.placement : Placement{};
    std::string error;
    auto window = Window::open(root, placement, rt.config.headless, rt.config.headlessScale, error);
    if (!window) {
        std::fprintf(stderr, "photon: cannot open a window for %s: %s\n", module->file_name,
                     error.c_str());
        // Undoes createTree: the table entries are cleared before the widgets are freed.
        for (int slot : slots) {
            module->context->widgets[slot] = nullptr;
        }
        destroyTree(root);
        return nullptr;
    }
    setWindow(root, window.get());
    // Kept before the move, because window is empty once moved into rt.windows.
    Window* shown = window.get();
    // The slots go with the window so that closeWindow can clear them later.
    rt.windows.push_back({module, std::move(window), std::move(slots)});
    fireRealized(root);
    // The callbacks of "realized" may have closed the window again.
    if (findWindow(root)) {
        shown->redraw(rt.focus);
    }
    return root;
}

// The pointer points into rt.windows and is invalid after any window is opened or closed.
OpenWindow* findWindow(const PtWidget* root) {
    for (OpenWindow& open : runtime().windows) {
        if (open.window->root() == root) {
            return &open;
        }
    }
    return nullptr;
}

void closeWindow(PtWidget* root) {
    Runtime& rt = runtime();
    auto it = std::find_if(rt.windows.begin(), rt.windows.end(),
                           [root](const OpenWindow& open) { return open.window->root() == root; });
    if (it == rt.windows.end()) {
        return;
    }
    for (int slot : it->widgetSlots) {
        it->module->context->widgets[slot] = nullptr;
    }
    // Moved out before the erase; the Window lives until this function returns, so destroyTree
    // runs while it still exists.
    OpenWindow closing = std::move(*it);
    rt.windows.erase(it);
    destroyTree(root);
}

void redrawDirty(Pacing pacing) {
    Runtime& rt = runtime();
    for (OpenWindow& open : rt.windows) {
        if (open.window->dirty()) {
            // Only PtFlush asks for pacing; the main loop draws at once.
            if (pacing == Pacing::OnePerRefresh) {
                open.window->awaitRefresh();
            }
            open.window->redraw(rt.focus);
        }
    }
}

void resetRuntime() {
    Runtime& rt = runtime();
    // Closing from the back keeps each erase cheap. The loop ends only once closeWindow has
    // emptied the list.
    while (!rt.windows.empty()) {
        closeWindow(rt.windows.back().window->root());
    }
    // The configuration and context are left as they are.
    rt.pictureModules.clear();
    rt.database.reset();
    rt.pressed = nullptr;
    rt.focus = nullptr;
    rt.placement = {};
    forgetSignalProcs();
}

}  // namespace photon

using photon::runtime;

// Opens every window link from index up to Ap_LINK_END. It returns the root of the last window
// link, which is null if that open failed, or if there was none.
PtWidget_t* ApLinkWindow(PtWidget_t*, const ApLink_t* links, int index) {
    PtWidget_t* last = nullptr;
    for (const ApLink_t* link = links + index; link->type != Ap_LINK_END; ++link) {
        if (link->type == Ap_LINK_WINDOW) {
            last = photon::openModule(link->target);
        }
    }
    return last;
}

ApDBase_t* ApOpenDBase(const ApLink_t* link) {
    const photon::db::Module* stored = link ? photon::findModule(link->target) : nullptr;
    if (!stored) {
        return nullptr;
    }
    // The run time keeps every open picture module, so that applications that never close
    // theirs do not lose memory, and frees them when the program ends.
    auto opened = std::make_unique<ApDBase_t>();
    opened->module = stored;
    opened->database = runtime().database;
    runtime().pictureModules.push_back(std::move(opened));
    return runtime().pictureModules.back().get();
}

PhImage_t* ApGetImageRes(ApDBase_t* database, const char* widget_name) {
    if (!database || !widget_name) {
        return nullptr;
    }
    const photon::db::Picture* picture = database->module->findPicture(widget_name);
    if (!picture) {
        return nullptr;
    }
    // Each call makes a new image owned by the picture module, even for a name already asked for.
    // It is freed when the module is closed.
    database->images.push_back(std::make_unique<PhImage_t>(photon::imageOf(*picture)));
    return database->images.back().get();
}

int PtAddCallback(PtWidget_t* widget, long reason, ApCallbackF* function) {
    if (!widget || !function) {
        return -1;
    }
    // Appends with key 0; adding the same function twice makes it run twice.
    widget->callbacks.push_back({reason, 0, function});
    return 0;
}

int ApCloseDBase(ApDBase_t* database) {
    // Also frees every image ApGetImageRes handed out from it. It returns 0 even for a null or
    // unknown pointer.
    std::erase_if(runtime().pictureModules,
                  [database](const auto& open) { return open.get() == database; });
    return 0;
}

namespace {

// Moving to the front puts the widget last among its siblings, and to the back first. A widget
// without a parent is left as it is, and 0 is returned.
int restack(PtWidget_t* widget, bool toFront) {
    if (!widget) {
        return -1;
    }
    if (widget->parent) {
        auto& siblings = widget->parent->children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), widget));
        if (toFront) {
            siblings.push_back(widget);
        } else {
            siblings.insert(siblings.begin(), widget);
        }
        photon::markDirty(widget);
    }
    return 0;
}

}  // namespace

int PtWidgetToFront(PtWidget_t* widget) {
    return restack(widget, true);
}
int PtWidgetToBack(PtWidget_t* widget) {
    return restack(widget, false);
}

int PtFlush(void) {
    // One frame per display refresh at most: a callback that flushes frame after frame (an
    // animation) shows each of them, instead of drawing them all within a few milliseconds.
    photon::redrawDirty(photon::Pacing::OnePerRefresh);
    return 0;
}

void PtExit(int status) {
    auto& handler = runtime().config.exitHandler;
    // If the handler returns, the run time is still reset and the process still ends.
    if (handler) {
        handler(status);
    }
    // Windows and text caches are torn down before TTF_Quit and SDL_Quit shut down the libraries
    // they use.
    photon::resetRuntime();
    TTF_Quit();
    SDL_Quit();
    std::exit(status);
}

void PtMainLoop(void) {
    photon::Runtime& rt = runtime();
    if (rt.windows.empty()) {
        std::fprintf(stderr, "photon: no window could be opened\n");
        PtExit(1);
    }
    for (;;) {
        // Runs at the top of each turn, so changes made by events and timers are drawn before the
        // next wait.
        photon::redrawDirty();
        SDL_Event event;
        bool got = false;
        if (auto due = photon::nextTimerDue()) {
            uint64_t now = photon::currentClock().nowMs();
            // A timer already due gives 0, a plain poll. With due 1500 and now 1480, the wait is
            // 20 ms.
            uint64_t wait = *due > now ? *due - now : 0;
            // SDL takes an int timeout, so very long waits are capped at INT_MAX.
            got = SDL_WaitEventTimeout(&event, static_cast<int>(std::min<uint64_t>(wait, INT_MAX)));
        } else {
            got = SDL_WaitEvent(&event);
        }
        if (got) {
            photon::handleEvent(event);
        }
        // Runs after every wake, whether an event arrived or the wait timed out.
        photon::fireDueTimers();
    }
}
