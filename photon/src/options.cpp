// SPDX-License-Identifier: Apache-2.0
// ApInitialize: the command line, the usage text, and the connection to the display.
#include <SDL_ttf.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "runtime.h"

// The application defines its option string; a program without one gets the usual options.
extern "C" const char ApOptions[] __attribute__((weak));

namespace photon {
namespace {

constexpr const char* kDefaultOptions = "s:x:y:h:w:S:";

std::string commandName(const char* argv0) {
    const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    return slash ? slash + 1 : (argv0 ? argv0 : "");
}

// What each of the run time's own options means here, where the Photon server is an X display.
struct OptionHelp {
    char letter;
    const char* text;
};
constexpr OptionHelp kOptionHelp[] = {
    {'s',
     "-s display   the X display to open the window on: a name such as :1 or host:0,\n"
     "               or a number N (also written //N/dev/photon) for display :N;\n"
     "               without it, the display named by $DISPLAY\n"},
    {'x', "-x x         left edge of the window on the screen, in pixels\n"},
    {'y', "-y y         top edge of the window on the screen, in pixels\n"},
    {'h', "-h h         height of the window in pixels; its content is scaled to fit\n"},
    {'w', "-w w         width of the window in pixels; its content is scaled to fit\n"},
    {'S', "-S i|m|n     state of the window at start: i minimized, m maximized, n normal\n"},
};

// The usage of the command with the options of `options`, explained for this system.
std::string usageText(const std::string& command, const char* options) {
    std::string text = "Usage: " + command + " [options]\n\nOptions:\n";
    for (const char* letter = options; *letter; ++letter) {
        if (*letter == ':') {
            continue;
        }
        const OptionHelp* help =
            std::find_if(std::begin(kOptionHelp), std::end(kOptionHelp),
                         [&](const OptionHelp& h) { return h.letter == *letter; });
        if (help != std::end(kOptionHelp)) {
            text += std::string("  ") + help->text;
        } else {
            text += std::string("  -") + *letter + (letter[1] == ':' ? " value" : "") + "\n";
        }
    }
    text += "  --help       print this text and exit\n";
    if (std::strstr(options, "x:") && std::strstr(options, "w:")) {
        text += "\nExample:\n  " + command +
                " -x10 -y10 -h200 -w300\n"
                "      opens the window at 10,10 on the screen, 300 pixels wide and 200 high\n";
    }
    return text;
}

// Prints the usage on standard error and exits with status 2: the command line was not right.
[[noreturn]] void badCommandLine(const std::string& command, const char* options) {
    std::fputs(usageText(command, options).c_str(), stderr);
    std::exit(2);
}

bool parseNumber(const char* text, int& value) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && ptr != text;
}

// The X display for a server name: a node number ("4", or "//4/dev/photon") becomes display
// ":4"; any other name is taken as the display name itself (":1", "host:0").
std::string displayName(const std::string& server) {
    std::string node = server;
    if (node.rfind("//", 0) == 0) {
        node = node.substr(2, node.find('/', 2) - 2);
    }
    bool digits = !node.empty() && std::all_of(node.begin(), node.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    return digits ? ":" + node : server;
}

// Whether windows of the video driver SDL started can be seen. When no display server answers,
// SDL falls back to its offscreen or dummy driver, where a window is never shown and the program
// would run unseen until killed; those drivers count only when SDL_VIDEODRIVER asked for them
// (tests and benchmarks do).
bool showsWindows(const char* driver) {
    if (!driver) {
        return false;
    }
    if (SDL_strcasecmp(driver, "offscreen") != 0 && SDL_strcasecmp(driver, "dummy") != 0) {
        return true;
    }
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    std::string list = asked ? asked : "";
    for (std::size_t begin = 0; begin <= list.size();) {
        std::size_t end = std::min(list.find(',', begin), list.size());
        if (SDL_strcasecmp(list.substr(begin, end - begin).c_str(), driver) == 0) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// SDL's video start connects to the D-Bus session bus for its input-method support. Where no
// session bus is known (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus), libdbus would
// "autolaunch" one: it forks dbus-launch, which starts a new bus daemon that carries no input
// method anyway, and the window waits for all of it (no SDL hint turns the look-up off). Only
// in that case the look-up is told to fail at once; a real session bus is used as before.
void skipBusAutolaunch() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        return;
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir &&
        access((std::string(runtimeDir) + "/bus").c_str(), F_OK) == 0) {
        return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
}

// SDL tries a Wayland display too when no X display answers. Without $XDG_RUNTIME_DIR (and no
// absolute $WAYLAND_DISPLAY) there can be none, and the Wayland library would only print a
// complaint of its own before the program's one line; SDL then tries X alone. SDL_VIDEODRIVER
// in the environment still decides.
void skipUnreachableWayland() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((runtimeDir && *runtimeDir) || (wayland && wayland[0] == '/')) {
        return;
    }
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_DEFAULT);
}

// Applies one option; false for a value it cannot take.
bool applyOption(char letter, const char* value, Placement& placement) {
    int number = 0;
    switch (letter) {
        case 's':
            setenv("DISPLAY", displayName(value).c_str(), 1);
            return true;
        case 'x':
            return parseNumber(value, number) && (placement.x = number, true);
        case 'y':
            return parseNumber(value, number) && (placement.y = number, true);
        case 'w':
            return parseNumber(value, number) && number > 0 && (placement.w = number, true);
        case 'h':
            return parseNumber(value, number) && number > 0 && (placement.h = number, true);
        case 'S':
            if (std::strlen(value) == 1 && std::strchr("imn", value[0])) {
                placement.state = value[0];
                return true;
            }
            return false;
        default:
            return true;  // a letter of the application's own options
    }
}

// Reads the options getopt-style: "-x10" or "-x 10"; "--" ends them. "--help" prints the usage
// and exits with status 0. Anything else calls badCommandLine().
Placement readOptions(int argc, char* argv[], const char* options) {
    const std::string command = commandName(argc > 0 ? argv[0] : nullptr);
    Placement placement;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(usageText(command, options).c_str(), stdout);
            std::exit(0);
        }
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 < argc) {
                badCommandLine(command, options);  // the program takes no other arguments
            }
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0' || arg[1] == ':') {
            badCommandLine(command, options);
        }
        const char* letter = std::strchr(options, arg[1]);
        if (!letter) {
            badCommandLine(command, options);
        }
        const char* value = nullptr;
        if (letter[1] == ':') {
            value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!value || !applyOption(arg[1], value, placement)) {
                badCommandLine(command, options);
            }
        } else if (arg[2] != '\0') {
            badCommandLine(command, options);
        }
    }
    return placement;
}

}  // namespace
}  // namespace photon

int ApInitialize(int argc, char* argv[], ApContext_t* context) {
    photon::Runtime& rt = photon::runtime();
    const char* options = &ApOptions ? ApOptions : photon::kDefaultOptions;
    rt.placement = photon::readOptions(argc, argv, options);
    rt.context = context;
    const std::string command = photon::commandName(argc > 0 ? argv[0] : nullptr);
    // The software renderer starts in well under a millisecond, where an OpenGL context takes
    // hundreds on machines without a graphics processor, and draws this game's frames in about
    // one. The environment (SDL_RENDER_DRIVER, SDL_FRAMEBUFFER_ACCELERATION) still decides.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_DEFAULT);
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    // Closing the last window is the window's own event (Pt_CB_WINDOW_CLOSING), not a request to
    // end the program that would come right after it.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (!rt.config.headless) {
        photon::skipBusAutolaunch();
        photon::skipUnreachableWayland();
        std::string problem;
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            problem = SDL_GetError();
        } else if (!photon::showsWindows(SDL_GetCurrentVideoDriver())) {
            problem = "no display server answered";
            SDL_Quit();
        }
        if (!problem.empty()) {
            const char* display = std::getenv("DISPLAY");
            bool named = display && *display;
            std::fprintf(stderr, "%s: cannot connect to the display%s%s: %s\n", command.c_str(),
                         named ? " " : "", named ? display : "", problem.c_str());
            std::exit(1);
        }
    }
    if (TTF_WasInit() == 0 && TTF_Init() != 0) {
        std::fprintf(stderr, "%s: cannot start the font renderer: %s\n", command.c_str(),
                     TTF_GetError());
        std::exit(1);
    }
    return 0;
}
