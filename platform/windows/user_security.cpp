// SPDX-License-Identifier: Apache-2.0
// Who may reach the bus on Windows: the pipes of registered names live in a namespace named after
// the user's SID and carry a security descriptor that grants that user alone, so another user
// can neither connect to a service nor add a pipe instance under its name.
#include "platform/windows/transport.h"

#include <sddl.h>

#include <cstdio>
#include <cstdlib>

namespace qiro::platform::win {

namespace {

// Pipe paths are limited to 256 characters; a longer one is named by its name's hash instead
// (the connect request carries the whole name, which the server compares).
constexpr size_t kMaxPipePath = 240;

uint64_t hashOf(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

std::string hexOf(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Letters, digits, blank, dot, dash and underscore stand for themselves; every other byte is
// written %XX, so that distinct names give distinct paths and none contains a backslash.
std::string escapedName(const std::string& name) {
    std::string escaped;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == ' ' || c == '.' || c == '-' || c == '_';
        if (plain) {
            escaped += char(c);
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            escaped += code;
        }
    }
    return escaped;
}

}  // namespace

std::string currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    std::string sid;
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    if (length > 0) {
        if (void* buffer = std::malloc(length)) {
            char* text = nullptr;
            if (GetTokenInformation(token, TokenUser, buffer, length, &length) &&
                ConvertSidToStringSidA(static_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
                try {
                    sid = text;
                } catch (...) {
                }
                LocalFree(text);
            }
            std::free(buffer);
        }
    }
    CloseHandle(token);
    return sid;
}

std::string busNamespace() {
    // QIRO_RUNTIME_DIR names a bus of its own, as it does on Linux.
    if (const char* own = std::getenv("QIRO_RUNTIME_DIR"); own != nullptr && *own != '\0') {
        return hexOf(hashOf(own));
    }
    return "bus";
}

std::string pipePathOf(const std::string& name) {
    try {
        static const std::string sid = currentUserSid();
        if (sid.empty()) {
            return {};
        }
        std::string prefix = "\\\\.\\pipe\\qiro-" + sid + "-" + busNamespace() + "\\";
        std::string path = prefix + escapedName(name);
        if (path.size() > kMaxPipePath) {
            path = prefix + "#" + hexOf(hashOf(name));
        }
        return path;
    } catch (...) {
        return {};
    }
}

UserOnlySecurity::~UserOnlySecurity() {
    if (descriptor != nullptr) {
        LocalFree(descriptor);
    }
}

bool makeUserOnlySecurity(UserOnlySecurity* security) {
    try {
        std::string sid = currentUserSid();
        if (sid.empty()) {
            return false;
        }
        // Owned by the user, and a protected list that grants the user everything and nobody
        // else anything.
        std::string text = "O:" + sid + "D:P(A;;GA;;;" + sid + ")";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1,
                                                                  &security->descriptor, nullptr)) {
            return false;
        }
        security->attributes.nLength = sizeof security->attributes;
        security->attributes.lpSecurityDescriptor = security->descriptor;
        security->attributes.bInheritHandle = FALSE;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qiro::platform::win
