// SPDX-License-Identifier: Apache-2.0
#include "gateway/command_line_number.h"

#include <cctype>

namespace qiro {

// Leading white space is skipped here, as atoi does, but not by readBufferLimit below.
uint32_t parseCommandLineNumber(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    uint32_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)))
        value = value * 10 + uint32_t(*text++ - '0');
    // Subtracting from 0u negates modulo 2^32, which is how a minus sign turns 1 into 4294967295.
    return negative ? 0u - value : value;
}

bool readBufferLimit(const char* text, uint32_t& limit) {
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    uint64_t value = 0;
    // Checking after each digit stops at most at 4294967295 * 10 + 9, which the 64-bit value still
    // holds.
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + uint64_t(*text - '0');
        if (value > UINT32_MAX)
            return false;
    }
    if (*text != '\0')
        return false;
    // Any negative value, "-0" as well as "-5", gives 0.
    limit = negative ? 0 : uint32_t(value);
    return true;
}

}  // namespace qiro
