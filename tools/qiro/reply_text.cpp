// SPDX-License-Identifier: Apache-2.0
#include "tools/qiro/reply_text.h"

#include <cstdio>

namespace qiro::tool {

namespace {

// The code point of the UTF-8 sequence at `bytes[at]`, moving `at` past it; -1 when the
// sequence is not well-formed.
long nextCodePoint(const uint8_t* bytes, size_t length, size_t& at) {
    uint8_t lead = bytes[at];
    int continuation;
    long codePoint;
    long smallest;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // The lead byte's low bits seed the value; `smallest` is the least code point that needs
        // this many bytes, so anything decoding below it is an overlong form.
        continuation = 1, codePoint = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2, codePoint = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        continuation = 3, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return -1;
    }
    // The bytes left, counting the lead, must exceed the continuation count: with length 5, at 3
    // and a three-byte lead, 2 <= 2 rejects the truncated sequence.
    if (length - at <= size_t(continuation)) {
        return -1;
    }
    for (int i = 1; i <= continuation; ++i) {
        uint8_t next = bytes[at + i];
        if ((next & 0xC0) != 0x80) {
            return -1;
        }
        // Each continuation adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        codePoint = codePoint << 6 | (next & 0x3F);
    }
    bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // C0 80 decodes to 0, below 0x80, so the overlong form yields -1.
    if (codePoint < smallest || codePoint > 0x10FFFF || surrogate) {
        return -1;
    }
    // `at` moves only on success, so callers must stop at the first -1 rather than loop on the
    // same byte.
    at += size_t(continuation) + 1;
    return codePoint;
}

bool isControl(long codePoint) {
    bool allowed = codePoint == '\t' || codePoint == '\n' || codePoint == '\r';
    // C0 is below 0x20, DEL is 0x7F and C1 spans 0x80 to 0x9F.
    return !allowed && (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F));
}

}  // namespace

bool isUtf8(const uint8_t* bytes, size_t length) {
    // Empty input holds no sequence and counts as valid.
    for (size_t at = 0; at < length;) {
        if (nextCodePoint(bytes, length, at) < 0) {
            return false;
        }
    }
    return true;
}

bool isPrintableText(const uint8_t* bytes, size_t length) {
    for (size_t at = 0; at < length;) {
        long codePoint = nextCodePoint(bytes, length, at);
        if (codePoint < 0 || isControl(codePoint)) {
            return false;
        }
    }
    return true;
}

std::string hexBytes(const uint8_t* bytes, size_t length, const char* separator) {
    std::string hex;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) {
            hex += separator;
        }
        // The pair buffer holds two digits plus the terminator; 0xff becomes "ff".
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

std::string jsonString(const uint8_t* bytes, size_t length) {
    std::string json = "\"";
    for (size_t i = 0; i < length; ++i) {
        char c = char(bytes[i]);
        switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            case '\n':
                json += "\\n";
                break;
            case '\t':
                json += "\\t";
                break;
            case '\r':
                json += "\\r";
                break;
            default:
                if (bytes[i] < 0x20) {
                    char escaped[7];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", bytes[i]);
                    json += escaped;
                } else {
                    json += c;
                }
        }
    }
    return json + "\"";
}

}  // namespace qiro::tool
