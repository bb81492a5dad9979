// SPDX-License-Identifier: Apache-2.0
#include "gateway/gateway_options.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace qiro {
namespace {

// Reads the decimal digits at `text` into `value`, moving `text` past them; false when there
// are none or the value passes `most`.
bool readDigits(const char*& text, uint64_t most, uint64_t& value) {
    // On failure `text` may already have moved past some digits; callers then refuse the whole
    // argument.
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        value = value * 10 + uint64_t(*text++ - '0');
        // With the limits used here (INT_MAX, UINT32_MAX), the value before this check stays far
        // below 2^64.
        if (value > most)
            return false;
    }
    return true;
}

// Multiplies `value` by `factor` unless the product would pass `most`.
bool scale(uint64_t& value, uint64_t factor, uint64_t most) {
    // Dividing instead of multiplying keeps the test itself from overflowing: for value 3000000,
    // factor 1000 and INT_MAX, INT_MAX / 3000000 is 715, below 1000, so it is refused; a value of
    // 0 always passes.
    if (value != 0 && factor > most / value)
        return false;
    value *= factor;
    return true;
}

const Option* findLong(const std::vector<Option>& table, const char* name, size_t length) {
    // Checking the length first keeps a prefix such as "ver" from matching "version". `name` may
    // continue past `length` with "=value", hence strncmp. With two equal names, the first in the
    // table wins.
    for (const Option& option : table)
        if (std::strlen(option.name) == length && std::strncmp(option.name, name, length) == 0)
            return &option;
    return nullptr;
}

const Option* findLetter(const std::vector<Option>& table, char letter) {
    // Letter 0 marks an option without a short form, so it never matches.
    for (const Option& option : table)
        if (option.letter != 0 && option.letter == letter)
            return &option;
    return nullptr;
}

ParsedCommandLine refuse(const char* program, const std::string& message) {
    // Status 2 comes from refuseToStart, which has already printed the message on standard error.
    return {false, refuseToStart(program, message + " (see --help)"), 0};
}

ParsedCommandLine finish(const std::string& text) {
    // The status is 1 when standard output cannot take the text, so a failed --help or --version
    // does not report success.
    std::fputs(text.c_str(), stdout);
    return {false, std::fflush(stdout) == 0 ? 0 : 1, 0};
}

// An option whose value `read` turns into a number for `target`; `wanted` says what a refused
// value should have been.
template <typename Target, typename Read>
Option numberOption(const char* name, const char* valueName, const char* help, const char* wanted,
                    Target& target, Read read) {
    // `target` is captured by reference and must outlive the table. The reader bounds the number
    // so Target(number) keeps it whole: at most INT_MAX for an int, UINT32_MAX for a uint32_t.
    return {name, 0, valueName, help,
            [&target, read, wanted](const char* value, std::string& error) {
                bool accepted = false;
                const auto number = read(value, accepted);
                if (!accepted) {
                    error = wanted;
                    return false;
                }
                target = Target(number);
                return true;
            }};
}

}  // namespace

int refuseToStart(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 2;
}

bool readDuration(const char* text, int64_t& milliseconds) {
    uint64_t value = 0;
    if (!readDigits(text, INT_MAX, value))
        return false;
    // A bare number counts as seconds: "30" gives 30000, "2m" gives 120000, "500ms" gives 500. The
    // limit of INT_MAX milliseconds holds after scaling, so "2147484s" is refused. A suffix must
    // match exactly, so "5sec" and "5S" are refused.
    uint64_t factor = 1000;
    if (std::strcmp(text, "ms") == 0)
        factor = 1;
    else if (std::strcmp(text, "m") == 0)
        factor = 60000;
    else if (*text != '\0' && std::strcmp(text, "s") != 0)
        return false;
    if (!scale(value, factor, INT_MAX))
        return false;
    milliseconds = int64_t(value);
    return true;
}

bool readCount(const char* text, uint64_t most, uint64_t& count) {
    // No sign, blank or suffix is allowed after the digits.
    return readDigits(text, most, count) && *text == '\0';
}

bool readSize(const char* text, uint64_t most, uint64_t& bytes) {
    if (!readDigits(text, most, bytes))
        return false;
    const char* const units = "KMG";
    // The explicit test for the end keeps strchr from matching the terminating zero that it also
    // searches.
    const char* unit = *text != '\0' ? std::strchr(units, *text) : nullptr;
    if (unit == nullptr)
        return *text == '\0';
    if (text[1] != '\0')
        return false;
    // K, M and G sit at offsets 0, 1 and 2, giving shifts of 10, 20 and 30. "3G" is 3221225472 and
    // fits below UINT32_MAX, while "4G" is 2^32 and is refused. "4KB" and a lowercase "k" are
    // refused too.
    return scale(bytes, uint64_t(1) << (10 * (unit - units + 1)), most);
}

Option durationOption(const char* name, const char* help, int& milliseconds) {
    return numberOption(name, "DURATION", help, "a duration such as 30, 30s, 500ms or 2m is wanted",
                        milliseconds, [](const char* value, bool& accepted) {
                            int64_t read = 0;
                            accepted = readDuration(value, read);
                            return read;
                        });
}

Option countOption(const char* name, const char* help, uint32_t& count) {
    return numberOption(name, "N", help, "a whole number below 2^32 is wanted", count,
                        [](const char* value, bool& accepted) {
                            uint64_t read = 0;
                            accepted = readCount(value, UINT32_MAX, read);
                            return read;
                        });
}

Option sizeOption(const char* name, const char* help, uint32_t& bytes) {
    return numberOption(name, "BYTES", help,
                        "a number of bytes below 4G is wanted, with K, M or G if you like", bytes,
                        [](const char* value, bool& accepted) {
                            uint64_t read = 0;
                            accepted = readSize(value, UINT32_MAX, read);
                            return read;
                        });
}

Option flagOption(const char* name, char letter, const char* help, bool& flag) {
    // Without a value name, "--name=x" is refused in parseOptions. Giving the flag twice just sets
    // it again.
    return {name, letter, nullptr, help, [&flag](const char*, std::string&) {
                flag = true;
                return true;
            }};
}

Option listOption(const char* name, const char* valueName, const char* help,
                  std::vector<std::string>& values) {
    // Each occurrence appends its value, in the order given.
    return {name, 0, valueName, help, [&values](const char* value, std::string&) {
                values.emplace_back(value);
                return true;
            }};
}

std::string optionHelp(const std::vector<Option>& table, const ProgramText& text) {
    std::string help = std::string(text.usage) + "\nOptions, in front of the arguments:\n";
    for (const Option& option : table) {
        std::string form = option.letter != 0 ? std::string("-") + option.letter + ", " : "";
        form += std::string("--") + option.name;
        if (option.valueName != nullptr)
            form += std::string(" ") + option.valueName;
        help += "  " + form;
        // Forms are padded to a column of 28: "-q, --quiet" is 11 bytes and gets 17 spaces. A form
        // of 28 bytes or more gets two spaces.
        help += form.size() < 28 ? std::string(28 - form.size(), ' ') : std::string("  ");
        help += std::string(option.help) + "\n";
    }
    return help;
}

ParsedCommandLine parseOptions(int argc, char** argv, const std::vector<Option>& table,
                               const ProgramText& text) {
    // Without argv[0], messages name the program "gateway".
    const char* program = argc > 0 ? argv[0] : "gateway";
    int index = 1;
    while (index < argc) {
        const char* argument = argv[index];
        // "--" is consumed, and the next argument is the first one left to the caller.
        if (std::strcmp(argument, "--") == 0)
            return {true, 0, index + 1};
        // These are checked before the table, so they work even after other options and end the
        // run through finish.
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
            return finish(optionHelp(table, text));
        if (std::strcmp(argument, "--version") == 0)
            return finish(std::string(text.version) + "\n");

        const Option* option = nullptr;
        const char* value = nullptr;
        if (std::strncmp(argument, "--", 2) == 0) {
            const char* name = argument + 2;
            const char* equals = std::strchr(name, '=');
            // For "--port=5" only "port" is looked up; the value follows the equals sign.
            const size_t length = equals != nullptr ? size_t(equals - name) : std::strlen(name);
            option = findLong(table, name, length);
            if (option == nullptr)
                return refuse(program, std::string("unknown option ") + argument);
            if (equals != nullptr)
                value = equals + 1;
        } else if (argument[0] == '-' && argument[1] != '\0' && argument[2] == '\0') {
            option = findLetter(table, argument[1]);
        }
        if (option == nullptr)
            break;
        ++index;

        std::string shown = argument;
        // The message shows the option without its value, "--flag" for "--flag=x".
        if (option->valueName == nullptr && value != nullptr)
            return refuse(program, shown.substr(0, shown.find('=')) + " takes no value");
        if (option->valueName != nullptr && value == nullptr) {
            if (index >= argc)
                return refuse(program, shown + " needs a value (" + option->valueName + ")");
            // The next argument becomes the value even when it starts with a dash.
            value = argv[index++];
        }
        std::string error;
        if (!option->apply(value, error))
            return refuse(program, std::string("--") + option->name + " " + value + ": " + error);
    }
    // `index` is the first argument that is not an option, or argc when none is left.
    return {true, 0, index};
}

}  // namespace qiro
