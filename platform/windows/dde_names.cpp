// SPDX-License-Identifier: Apache-2.0
// The live registrations on Windows, for tools that show what the bus offers. The pipes
// themselves cannot be listed everywhere (wine cannot), so each registration is also noted as a
// volatile key under the user's own registry hive, which no other user reads and which is gone
// at logoff: Software\qiro\buses\<bus>\<name>\<time>-<pid>-<instance>. A key whose process is
// gone is removed by whoever lists it.
#include "platform/dde_names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

std::string busKey() {
    return "Software\\qiro\\buses\\" + busNamespace();
}

// Key names may hold anything but a backslash.
std::string keyNameOf(const std::string& name) {
    std::string key;
    for (char c : name) {
        if (c == '\\') {
            key += "%5C";
        } else if (c == '%') {
            key += "%25";
        } else {
            key += c;
        }
    }
    return key;
}

std::string nameOfKey(const std::string& key) {
    std::string name;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key.compare(i, 3, "%5C") == 0) {
            name += '\\';
            i += 2;
        } else if (key.compare(i, 3, "%25") == 0) {
            name += '%';
            i += 2;
        } else {
            name += key[i];
        }
    }
    return name;
}

std::string entryOf(uint64_t time, DWORD pid, DWORD instanceId) {
    char text[64];
    std::snprintf(text, sizeof text, "%020llu-%lu-%lu", static_cast<unsigned long long>(time),
                  static_cast<unsigned long>(pid), static_cast<unsigned long>(instanceId));
    return text;
}

bool processAlive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

std::vector<std::string> subkeysOf(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, length);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void noteRegistration(const std::string& name, DWORD instanceId) {
    try {
        std::string path = busKey() + "\\" + keyNameOf(name) + "\\" +
                           entryOf(GetTickCount64(), GetCurrentProcessId(), instanceId);
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_READ, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
    } catch (...) {
        // Unlisted, the registration still serves.
    }
}

void forgetRegistration(const std::string& name, DWORD instanceId) {
    try {
        std::string namePath = busKey() + "\\" + keyNameOf(name);
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, namePath.c_str(), 0, KEY_READ | DELETE, &key) !=
            ERROR_SUCCESS) {
            return;
        }
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-%lu-%lu",
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(instanceId));
        std::string ending = suffix;
        for (const std::string& entry : subkeysOf(key)) {
            if (entry.size() > ending.size() &&
                entry.compare(entry.size() - ending.size(), ending.size(), ending) == 0) {
                RegDeleteKeyA(key, entry.c_str());
            }
        }
        RegCloseKey(key);
        // The name's key goes with its last registration (it refuses while it has any).
        RegDeleteKeyA(HKEY_CURRENT_USER, namePath.c_str());
    } catch (...) {
    }
}

}  // namespace qiro::platform::win

using namespace qiro::platform::win;

BOOL DdeEnumRegistrations(DdeRegistrationVisitor visit, void* context) {
    std::vector<std::pair<std::string, long>> found;
    try {
        HKEY bus = nullptr;
        LONG opened = RegOpenKeyExA(HKEY_CURRENT_USER, busKey().c_str(), 0, KEY_READ, &bus);
        if (opened == ERROR_FILE_NOT_FOUND) {
            return TRUE;
        }
        if (opened != ERROR_SUCCESS) {
            return FALSE;
        }
        for (const std::string& nameKey : subkeysOf(bus)) {
            HKEY registrations = nullptr;
            if (RegOpenKeyExA(bus, nameKey.c_str(), 0, KEY_READ | DELETE, &registrations) !=
                ERROR_SUCCESS) {
                continue;
            }
            for (const std::string& entry : subkeysOf(registrations)) {
                unsigned long long time = 0;
                unsigned long pid = 0;
                unsigned long instance = 0;
                if (std::sscanf(entry.c_str(), "%llu-%lu-%lu", &time, &pid, &instance) != 3) {
                    continue;
                }
                if (!processAlive(DWORD(pid))) {
                    RegDeleteKeyA(registrations, entry.c_str());
                    continue;
                }
                found.emplace_back(nameOfKey(nameKey), long(pid));
            }
            RegCloseKey(registrations);
            RegDeleteKeyA(bus, nameKey.c_str());
        }
        RegCloseKey(bus);
    } catch (...) {
        return FALSE;
    }
    // Names in byte order; a name's registrations oldest first, as their keys sort.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, pid] : found) {
        visit(name.c_str(), pid, context);
    }
    return TRUE;
}
