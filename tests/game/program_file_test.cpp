// SPDX-License-Identifier: Apache-2.0
// The program file gremgame: its sections, its usage text on a bad command line, and its one
// line when no display can be reached.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "photon/db/widget_db.h"

extern char** environ;

namespace {

// The usage text that the program file carries, "%C" standing for the command name.
const char kUsageSection[] =
    "%C - This is a QNX/Photon Application.\n"
    "%C [options]\n"
    "\n"
    "Options:\n"
    "  -s server   Server node or device name\n"
    "  -x x        Initial x position\n"
    "  -y y        Initial y position\n"
    "  -h h        Initial h dimension\n"
    "  -w w        Initial w dimension\n"
    "  -S i|m|n    Initial window state: i=iconified, m=maximized, n=normal\n"
    "\n"
    "Examples:\n"
    "%C -s4\n"
    "  Run using Photon server on node 4\n"
    "\n"
    "%C -s//4/dev/photon\n"
    "  Same as above\n"
    "\n"
    "%C -x10 -y10 -h200 -w300\n"
    "  Run at initial position 10,10 with initial \n"
    "  dimension of 200x300.\n";

// The usage printed, with the options explained for an X display.
const char kUsage[] =
    "Usage: gremgame [options]\n"
    "\n"
    "Options:\n"
    "  -s display   the X display to open the window on: a name such as :1 or host:0,\n"
    "               or a number N (also written //N/dev/photon) for display :N;\n"
    "               without it, the display named by $DISPLAY\n"
    "  -x x         left edge of the window on the screen, in pixels\n"
    "  -y y         top edge of the window on the screen, in pixels\n"
    "  -h h         height of the window in pixels; its content is scaled to fit\n"
    "  -w w         width of the window in pixels; its content is scaled to fit\n"
    "  -S i|m|n     state of the window at start: i minimized, m maximized, n normal\n"
    "  --help       print this text and exit\n"
    "\n"
    "Example:\n"
    "  gremgame -x10 -y10 -h200 -w300\n"
    "      opens the window at 10,10 on the screen, 300 pixels wide and 200 high\n";

// How long a run of the program may take before it counts as hanging.
constexpr std::chrono::seconds kTimeLimit{10};

struct Outcome {
    int status = -1;
    std::string errors;     // what the program wrote on standard error
    std::string output;     // and on standard output
    bool timedOut = false;  // killed at the time limit
};

// A signal sent to the game once its standard output holds `after`, in the folder `folder`.
struct SignalAfter {
    std::string folder;
    std::string after;
    int signal = 0;
};

// Runs gremgame with the arguments and the environment changes ("NAME=value" sets, "NAME"
// unsets), collecting its standard error; kills it once the time limit has passed. With
// `signalling`, it runs in that folder and gets the signal once its output shows it is ready.
Outcome runGame(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment,
                std::chrono::milliseconds timeLimit = kTimeLimit,
                const SignalAfter* signalling = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& change : environment) {
        std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        if (change.find('=') != std::string::npos) {
            env.push_back(change);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args{"gremgame"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipeEnds[2];
    int outputEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {};
    }
    if (pipe(outputEnds) != 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, outputEnds[0]);
    if (signalling != nullptr) {
        posix_spawn_file_actions_addchdir_np(&actions, signalling->folder.c_str());
    }
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, GREMGAME, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    close(outputEnds[1]);
    Outcome outcome;
    if (spawned != 0) {
        close(pipeEnds[0]);
        close(outputEnds[0]);
        return outcome;
    }
    // A program that never ends (say, one showing its window where nobody sees it) must fail
    // the test in seconds: past the deadline it is killed, and its outcome says so.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    pollfd streams[2] = {{pipeEnds[0], POLLIN, 0}, {outputEnds[0], POLLIN, 0}};
    std::string& output = outcome.output;
    bool signalled = false;
    while (streams[0].fd != -1 || streams[1].fd != -1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(streams, 2, static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            outcome.timedOut = true;
            break;
        }
        for (pollfd& stream : streams) {
            if (stream.fd == -1 || stream.revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(stream.fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(stream.fd);
                stream.fd = -1;
                continue;
            }
            (&stream == &streams[0] ? outcome.errors : output)
                .append(buffer, static_cast<std::size_t>(n));
        }
        if (signalling != nullptr && !signalled &&
            output.find(signalling->after) != std::string::npos) {
            kill(pid, signalling->signal);
            signalled = true;
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd != -1) {
            close(stream.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

class BadCommandLineTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLineTest, PrintsTheUsageTextAndExitsWithStatusTwo) {
    // No display either: the command line is read before the display is needed.
    Outcome outcome = runGame(GetParam(), {"DISPLAY", "SDL_VIDEODRIVER=x11"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.errors, kUsage);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLineTest,
    ::testing::Values(std::vector<std::string>{"-q"}, std::vector<std::string>{"-x"},
                      std::vector<std::string>{"-x", "ten"}, std::vector<std::string>{"-Sz"},
                      std::vector<std::string>{"-w0"}, std::vector<std::string>{"positional"},
                      std::vector<std::string>{"-"}));

TEST(ProgramFileTest, HelpPrintsTheUsageOnStandardOutputAndSucceeds) {
    Outcome outcome =
        runGame({"--help"}, {"DISPLAY", "SDL_VIDEODRIVER=x11"}, kTimeLimit);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, kUsage);
    EXPECT_EQ(outcome.errors, "");
}

struct NoDisplayCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* display;  // the display the message names, or "" for none
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) {
    *out << c.name;
}

class NoDisplayTest : public ::testing::TestWithParam<NoDisplayCase> {};

// Without a display server SDL would fall back to a driver whose windows nobody sees; the game
// must say that it cannot reach the display and end instead, whatever driver SDL tried.
TEST_P(NoDisplayTest, GivesOneLineNamingTheDisplayAndStatusOne) {
    const NoDisplayCase& c = GetParam();
    std::vector<std::string> environment{"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    Outcome outcome = runGame(c.arguments, environment);
    ASSERT_FALSE(outcome.timedOut) << "still running after " << kTimeLimit.count() << " s";
    EXPECT_EQ(outcome.status, 1);
    // The last line is the game's own; libraries that SDL tried may have printed before it.
    ASSERT_TRUE(outcome.errors.ends_with('\n')) << outcome.errors;
    std::string last =
        outcome.errors.substr(outcome.errors.find_last_of('\n', outcome.errors.size() - 2) + 1);
    std::string line = std::string("gremgame: cannot connect to the display") +
                       (*c.display ? " " : "") + c.display + ": ";
    EXPECT_EQ(last.rfind(line, 0), 0u) << outcome.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NoDisplayTest,
    ::testing::Values(NoDisplayCase{"Unset", {}, {"DISPLAY"}, ""},
                      NoDisplayCase{"NoServer", {}, {"DISPLAY=:93"}, ":93"},
                      NoDisplayCase{"ServerOption", {"-s//93/dev/photon"}, {"DISPLAY"}, ":93"},
                      NoDisplayCase{"X11Asked", {}, {"DISPLAY", "SDL_VIDEODRIVER=x11"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramFileTest, WithoutAnyDisplayTheGamesLineIsTheOnlyOne) {
    // Neither X nor Wayland can be there: nothing but the game's own line is printed.
    Outcome outcome =
        runGame({}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "XDG_RUNTIME_DIR"});
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors.rfind("gremgame: cannot connect to the display: ", 0), 0u)
        << outcome.errors;
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
}

struct EndingSignalCase {
    int signal;
    mode_t fileMode;  // of score.pml before the game starts
    int status;       // the status the game ends with
    const char* written;
};

void PrintTo(const EndingSignalCase& c, std::ostream* out) {
    *out << strsignal(c.signal) << " mode " << std::oct << c.fileMode;
}

class EndingSignalTest : public ::testing::TestWithParam<EndingSignalCase> {};

// A logout, Ctrl-C or kill saves the table as Quit does: a short file is completed from the
// built-in table. A file that cannot be written leaves the status 1 the manual page states.
TEST_P(EndingSignalTest, SavesTheTableAndEndsWithItsStatus) {
    const EndingSignalCase& c = GetParam();
    char pattern[] = "/tmp/gremgame-signal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string file = folder + "/score.pml";
    {
        int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_NE(descriptor, -1);
        ASSERT_EQ(write(descriptor, "Ann\n15\n", 7), 7);
        close(descriptor);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    }
    // The lines are echoed once the signals are in the game's hands.
    SignalAfter signalling{folder, "Ann\n\n15\n\n", c.signal};
    Outcome outcome =
        runGame({}, {"DISPLAY", "SDL_VIDEODRIVER=offscreen"}, kTimeLimit, &signalling);
    std::string written;
    {
        char buffer[256];
        int descriptor = open(file.c_str(), O_RDONLY);
        ssize_t n = descriptor == -1 ? -1 : read(descriptor, buffer, sizeof buffer);
        written.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (descriptor != -1) {
            close(descriptor);
        }
    }
    unlink(file.c_str());
    rmdir(folder.c_str());
    ASSERT_FALSE(outcome.timedOut) << outcome.errors;
    EXPECT_EQ(outcome.status, c.status) << outcome.errors;
    EXPECT_EQ(written, c.written);
}

constexpr const char kCompleted[] = "Ann\n15\nNerd\n800\nIron Kite\n500\nKiller\n200\n";

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest,
                         ::testing::Values(EndingSignalCase{SIGTERM, 0644, 0, kCompleted},
                                           EndingSignalCase{SIGINT, 0644, 0, kCompleted},
                                           EndingSignalCase{SIGHUP, 0644, 0, kCompleted},
                                           EndingSignalCase{SIGTERM, 0444, 1, "Ann\n15\n"}),
                         [](const auto& info) {
                             return std::string(sigabbrev_np(info.param.signal)) +
                                    (info.param.status == 0 ? "" : "ReadOnly");
                         });

TEST(ProgramFileTest, AnInvisibleDriverCountsWhenAskedFor) {
    // Asked for, the offscreen driver opens the window there; the game runs until stopped.
    Outcome outcome =
        runGame({}, {"DISPLAY", "SDL_VIDEODRIVER=offscreen"}, std::chrono::milliseconds(2000));
    EXPECT_TRUE(outcome.timedOut) << outcome.errors;
}

// The section header of that name in an ELF64 program file, or null.
const Elf64_Shdr* sectionHeader(const std::vector<uint8_t>& file, const char* name) {
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    const char* names =
        reinterpret_cast<const char*>(file.data() + sections[header->e_shstrndx].sh_offset);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (std::strcmp(names + sections[i].sh_name, name) == 0) {
            return &sections[i];
        }
    }
    return nullptr;
}

TEST(ProgramFileTest, CarriesTheDatabaseAndTheUsageTextAsUnloadedSections) {
    auto file = photon::db::readFileBytes(GREMGAME);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file.value()[EI_CLASS], ELFCLASS64);
    for (const char* name : {"QNX_PhAB", "QNX_usage"}) {
        const Elf64_Shdr* section = sectionHeader(file.value(), name);
        ASSERT_NE(section, nullptr) << name;
        EXPECT_EQ(section->sh_type, static_cast<Elf64_Word>(SHT_PROGBITS)) << name;
        EXPECT_EQ(section->sh_flags, 0u) << name;
        EXPECT_EQ(section->sh_addr, 0u) << name;
    }
    auto database = photon::db::readElfSection(file.value(), "QNX_PhAB");
    auto packed = photon::db::readFileBytes(GAME_DATABASE);
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE(packed.ok());
    EXPECT_TRUE(database.value() == packed.value());
    auto usage = photon::db::readElfSection(file.value(), "QNX_usage");
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ(std::string(usage.value().begin(), usage.value().end()), kUsageSection);
}

}  // namespace
