// SPDX-License-Identifier: Apache-2.0
// How `qiro` shows bytes it received: as text when they are UTF-8, else as hex, and as JSON
// values for scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qiro::tool {

// Whether `bytes` are well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
bool isUtf8(const uint8_t* bytes, size_t length);

// Whether `bytes` are UTF-8 text fit for a terminal: well-formed, and no control characters
// (C0, DEL or C1) but tab, line feed and carriage return.
bool isPrintableText(const uint8_t* bytes, size_t length);

// The bytes as hex pairs joined by `separator` ("01 02 ff" with a blank).
std::string hexBytes(const uint8_t* bytes, size_t length, const char* separator);

// A JSON string holding well-formed UTF-8 `bytes` exactly: quotes, backslashes and control
// characters escaped.
std::string jsonString(const uint8_t* bytes, size_t length);
inline std::string jsonString(const std::string& text) {
    return jsonString(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace qiro::tool
