// SPDX-License-Identifier: Apache-2.0
// The command-line options of both gateways: a table of options, each with its name, the name of
// its value, one line of help and what it does with the value. They come in front of the
// positional arguments, whose meaning they leave alone.
//
// A program builds its table from the helpers below (or from an Option of its own making) and
// hands it to parseOptions together with what --help and --version print. A new option is one
// more entry in that table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qiro {

struct Option {
    // Takes the option's value (null for an option without one); false with `error` set when
    // the value is not acceptable.
    using Apply = std::function<bool(const char* value, std::string& error)>;

    // The long name without its dashes: "idle-timeout" is given as --idle-timeout.
    const char* name;
    // A one-letter form given with a single dash ('q' is -q), or 0 for none.
    char letter;
    // How the help names the value ("SECONDS"), or null for an option that takes none.
    const char* valueName;
    // One line for --help; it names the default.
    const char* help;
    Apply apply;
};

// What --help and --version print besides the option table.
struct ProgramText {
    // The usage line, printed first by --help.
    const char* usage;
    // The line --version prints.
    const char* version;
};

struct ParsedCommandLine {
    // False when the program is to end at once with `exitStatus`: after --help or --version
    // (status 0, text on standard output) or a bad option (status 2, message on standard error).
    bool proceed = true;
    int exitStatus = 0;
    // Index in argv of the first positional argument.
    int firstPositional = 1;
};

// Reads the options in front of the positional arguments. An argument is an option when it
// begins with "--" or is a single dash and a letter of the table; "--" alone ends the options.
// -h is --help, so that it never passes for a positional argument.
// A value comes as --name=VALUE or --name VALUE. Anything else, "-1" among it, is the first
// positional argument. Options may repeat; each occurrence is applied in turn.
ParsedCommandLine parseOptions(int argc, char** argv, const std::vector<Option>& table,
                               const ProgramText& text);

// Writes "PROGRAM: MESSAGE" on standard error for a setting that stops the program from
// starting, and gives the exit status for it, 2, as for a bad option.
int refuseToStart(const char* program, const std::string& message);

// The help text: the usage line, then one line per option.
std::string optionHelp(const std::vector<Option>& table, const ProgramText& text);

// Value readers, shared by the options of both programs. Each gives false for text that is not
// entirely a value of its kind.

// A duration: a number with an optional unit "ms", "s" (the default) or "m", as milliseconds.
bool readDuration(const char* text, int64_t& milliseconds);
// A whole number from 0 to `most`.
bool readCount(const char* text, uint64_t most, uint64_t& count);
// A number of bytes with an optional suffix K, M or G (powers of 1024), at most `most`.
bool readSize(const char* text, uint64_t most, uint64_t& bytes);

// Table entries for the common kinds of value; `target` must outlive the parsing.
Option durationOption(const char* name, const char* help, int& milliseconds);
Option countOption(const char* name, const char* help, uint32_t& count);
Option sizeOption(const char* name, const char* help, uint32_t& bytes);
Option flagOption(const char* name, char letter, const char* help, bool& flag);
// An option that may be given several times; each value is added to `values`.
Option listOption(const char* name, const char* valueName, const char* help,
                  std::vector<std::string>& values);

}  // namespace qiro
