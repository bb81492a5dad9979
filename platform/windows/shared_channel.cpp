// SPDX-License-Identifier: Apache-2.0
#include "platform/windows/shared_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/windows/transport.h"

// The system's source of random bytes (RtlGenRandom), in ADVAPI32.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace qiro::platform::win {

namespace {

constexpr size_t kChannelBytes = (sizeof(ChannelLayout) + 4095) / 4096 * 4096;

// The start of every channel's name: the session's namespace and the user's SID.
std::string namePrefix() {
    static const std::string sid = currentUserSid();
    return sid.empty() ? std::string() : "Local\\qiro-" + sid + "-channel-";
}

ChannelLayout* mapView(HANDLE mapping) {
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kChannelBytes);
    return static_cast<ChannelLayout*>(view);
}

}  // namespace

bool fastPathEnabled() {
    static const bool enabled = [] {
        const char* setting = std::getenv("QIRO_FAST_PATH");
        return setting == nullptr || std::strcmp(setting, "off") != 0;
    }();
    return enabled;
}

bool SharedChannel::create(std::string* name) {
    uint8_t secret[16];
    std::string prefix = namePrefix();
    UserOnlySecurity security;
    if (prefix.empty() || !SystemFunction036(secret, sizeof secret) ||
        !makeUserOnlySecurity(&security)) {
        return false;
    }
    try {
        name_.reserve(prefix.size() + 2 * sizeof secret);
        *name = prefix;
        for (uint8_t byte : secret) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            *name += hex;
        }
    } catch (...) {
        return false;
    }
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE, 0,
                                  DWORD(kChannelBytes), name->c_str());
    // A mapping of that name already there is someone else's: never shared.
    if (mapping_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        close();
        return false;
    }
    if (mapping_ == nullptr || (layout_ = mapView(mapping_)) == nullptr) {
        close();
        return false;
    }
    // Fresh memory is zero, which would say that both sides ran on CPU 0.
    layout_->client.cpu.store(-1, std::memory_order_relaxed);
    layout_->server.cpu.store(-1, std::memory_order_relaxed);
    own_ = &layout_->server;
    peer_ = &layout_->client;
    name_ = *name;
    return true;
}

bool SharedChannel::open(const std::string& name) {
    std::string prefix = namePrefix();
    if (prefix.empty() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.size() != prefix.size() + 32) {
        return false;
    }
    try {
        name_.reserve(name.size());
    } catch (...) {
        return false;
    }
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
    if (mapping == nullptr) {
        return false;
    }
    MEMORY_BASIC_INFORMATION region{};
    layout_ = mapView(mapping);
    // The view keeps the mapping alive; the client needs no handle of its own.
    CloseHandle(mapping);
    if (layout_ == nullptr || VirtualQuery(layout_, &region, sizeof region) != sizeof region ||
        region.RegionSize < kChannelBytes) {
        close();
        return false;
    }
    own_ = &layout_->client;
    peer_ = &layout_->server;
    name_ = name;
    return true;
}

void SharedChannel::close() {
    if (layout_ != nullptr) {
        UnmapViewOfFile(layout_);
        layout_ = nullptr;
        own_ = nullptr;
        peer_ = nullptr;
    }
    if (mapping_ != nullptr) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
    name_.clear();
}

void SharedChannel::announceSpinning(bool spinning) {
    uint32_t value = spinning ? 1 : 0;
    // Only this side writes its flag, so a relaxed look tells whether a store would change it.
    if (own_ != nullptr && own_->spinning.load(std::memory_order_relaxed) != value) {
        own_->spinning.store(value, std::memory_order_seq_cst);
    }
}

int SharedChannel::peerCpu() const {
    return peer_ != nullptr ? peer_->cpu.load(std::memory_order_relaxed) : -1;
}

bool SharedChannel::peerNeedsRing(int cpu) {
    if (own_->cpu.load(std::memory_order_relaxed) != cpu) {
        own_->cpu.store(cpu, std::memory_order_relaxed);
    }
    // The publishing store and this load, like a side's end of spinning and its last look at the
    // channel, are sequentially consistent: either this side sees the peer still spinning, or
    // the peer's last look sees what was just published.
    return peer_->spinning.load(std::memory_order_seq_cst) == 0;
}

}  // namespace qiro::platform::win
