// SPDX-License-Identifier: Apache-2.0
// Reading the command line of `qiro`: numbers in decimal or 0x hex, options with values, one
// optional positional argument, and a message that names the first word that was wrong.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qiro::tool {

// The exit status of a command line that was wrong.
constexpr int kUsageError = 2;

// A 32-bit unsigned number written in decimal or with a 0x prefix in hex; nothing else, no
// sign, no blanks.
std::optional<uint32_t> parseNumber(const char* text);

// The words after the command name, taken apart as options are asked for. Every `take...` call
// that finds its option removes it; `finished` then tells whether anything unknown is left, and
// `refuse` says what was wrong. Take the options before the positional words, so that no option
// value passes for one.
class Arguments {
  public:
    Arguments(int argc, char** argv);

    // The value that follows `name`; null when the option is absent or has no value (an error).
    const char* takeText(const char* name);
    // The value of `name` as a number from `minimum` to `maximum`; `fallback` when absent.
    uint32_t takeNumber(const char* name, uint32_t fallback, uint32_t minimum = 0,
                        uint32_t maximum = UINT32_MAX);
    // Whether the flag `name` was given.
    bool takeFlag(const char* name);
    // Whether --help or -h was given.
    bool takeHelp();
    // The first word that is not an option (a lone "-" counts as a word), or null.
    const char* takePositional();
    // The first positional word as a number; an error naming `what` when it is missing or no
    // number.
    std::optional<uint32_t> takeNumberPositional(const char* what);
    // Notes an error of the caller's own finding; the first error is the one reported.
    void reject(const std::string& message);
    // True when every word was taken and nothing was wrong.
    bool finished() const { return error.empty() && words.empty(); }
    // Prints what is wrong, "qiro: unknown option --bogus (see --help)", to standard error and
    // gives kUsageError.
    int refuse() const;

  private:
    std::vector<std::string> words;
    // A deque keeps the texts handed out in place while more are taken.
    std::deque<std::string> taken;
    std::string error;
};

}  // namespace qiro::tool
