// SPDX-License-Identifier: Apache-2.0
#include "tools/qiro/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qiro::tool {

// The digits are checked by hand before strtoull, so "", "0x", " 12", "+5", "-1" and "0x0x1" are
// refused. "0123" is read in base 10 as 123. "4294967296" is refused as above UINT32_MAX.
std::optional<uint32_t> parseNumber(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    // strtoul would accept blanks, a sign and a second 0x prefix; only digits may come.
    if (*digits == 0) {
        return std::nullopt;
    }
    for (const char* p = digits; *p != 0; ++p) {
        bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(*p)) != 0
                                : (*p >= '0' && *p <= '9');
        if (!digit) {
            return std::nullopt;
        }
    }
    // errno is cleared so that an earlier ERANGE is not taken for an overflow here.
    errno = 0;
    unsigned long long value = std::strtoull(digits, nullptr, base);
    if (errno != 0 || value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

Arguments::Arguments(int argc, char** argv) : words(argv, argv + argc) {}

void Arguments::reject(const std::string& message) {
    if (error.empty()) {
        error = message;
    }
}

// Only the first occurrence is taken, so a repeated option stays in `words` and makes finished
// false. The value is copied into `taken` before the erase, which shifts `words`. The value may
// itself look like an option: "--code --json" takes "--json". A name with nothing after it is
// removed, so refuse reports the missing value and not an unknown option.
const char* Arguments::takeText(const char* name) {
    auto found = std::find(words.begin(), words.end(), name);
    if (found == words.end()) {
        return nullptr;
    }
    if (found + 1 == words.end()) {
        reject(std::string(name) + " needs a value");
        words.erase(found);
        return nullptr;
    }
    taken.push_back(*(found + 1));
    words.erase(found, found + 2);
    return taken.back().c_str();
}

uint32_t Arguments::takeNumber(const char* name, uint32_t fallback, uint32_t minimum,
                               uint32_t maximum) {
    // takeText gives null both when the option is absent and when its value is missing. Either way
    // the fallback is returned, and in the second case with the error already noted.
    bool present = std::find(words.begin(), words.end(), name) != words.end();
    const char* text = takeText(name);
    if (!present || text == nullptr) {
        return fallback;
    }
    std::optional<uint32_t> value = parseNumber(text);
    // For example, "--threads 0" with a minimum of 1 is rejected, and the fallback is returned.
    if (!value || *value < minimum || *value > maximum) {
        reject(std::string(name) + " " + text + ": a number from " + std::to_string(minimum) +
               " to " + std::to_string(maximum) + " is wanted (decimal or 0x hex)");
        return fallback;
    }
    return *value;
}

bool Arguments::takeFlag(const char* name) {
    auto found = std::find(words.begin(), words.end(), name);
    if (found == words.end()) {
        return false;
    }
    words.erase(found);
    return true;
}

bool Arguments::takeHelp() {
    // Both flags are looked for every time, so neither "--help" nor "-h" stays behind in `words`.
    bool asked = takeFlag("--help");
    return takeFlag("-h") || asked;
}

const char* Arguments::takePositional() {
    // "-5" starts with '-' and is left as an option, not read as a number.
    auto found = std::find_if(words.begin(), words.end(), [](const std::string& word) {
        return word == "-" || word.empty() || word[0] != '-';
    });
    if (found == words.end()) {
        return nullptr;
    }
    taken.push_back(*found);
    words.erase(found);
    return taken.back().c_str();
}

std::optional<uint32_t> Arguments::takeNumberPositional(const char* what) {
    const char* text = takePositional();
    if (text == nullptr) {
        reject(std::string(what) + " is missing");
        return std::nullopt;
    }
    std::optional<uint32_t> value = parseNumber(text);
    if (!value) {
        reject(std::string(what) + " " + text +
               ": a number below 2^32 is wanted (decimal or 0x hex)");
    }
    return value;
}

int Arguments::refuse() const {
    std::string message = error;
    // A noted error wins. Otherwise the first word left is named: "--bogus" as an unknown option,
    // and "extra" or a lone "-" as an unexpected argument.
    if (message.empty() && !words.empty()) {
        const std::string& word = words.front();
        bool option = word.size() > 1 && word[0] == '-';
        message = (option ? "unknown option " : "unexpected argument ") + word;
    }
    std::fprintf(stderr, "qiro: %s (see --help)\n", message.c_str());
    return kUsageError;
}

}  // namespace qiro::tool
