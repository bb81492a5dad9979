// SPDX-License-Identifier: Apache-2.0
#include "bus/service_listing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "platform/dde_names.h"
#include "platform/failure_note.h"

namespace qiro {

namespace {

// One enumerated registration: the sid parsed from its name and the process that registered it.
struct Registration {
    uint32_t sid;
    long pid;
};

// Parses the sid of a bus name, "QIRO", a blank and the sid in decimal without leading zeros.
bool sidOfName(const char* name, uint32_t* sid) {
    constexpr const char* kPrefix = "QIRO ";
    if (std::strncmp(name, kPrefix, std::strlen(kPrefix)) != 0) {
        return false;
    }
    const char* digits = name + std::strlen(kPrefix);
    // Leading zeros are refused so that each sid has exactly one name. "QIRO 07" is skipped, while
    // "QIRO 0" gives sid 0.
    if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0')) {
        return false;
    }
    uint64_t value = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + uint64_t(*c - '0');
        // The overflow check runs after every digit, and 64 bits hold any `value * 10 + 9` that
        // starts from at most UINT32_MAX. So "QIRO 4294967296" fails on its last digit instead of
        // wrapping.
        if (value > UINT32_MAX) {
            return false;
        }
    }
    *sid = uint32_t(value);
    return true;
}

// An allocation failure inside the enumeration callback is only recorded here, and listServices
// refuses the whole listing afterwards rather than showing a set with sids missing.
struct Collected {
    std::vector<Registration> registrations;
    bool outOfMemory = false;
};

// Registrations whose names are not of the bus form are skipped silently.
void collect(const char* name, long pid, void* context) {
    auto* collected = static_cast<Collected*>(context);
    uint32_t sid;
    if (!sidOfName(name, &sid)) {
        return;
    }
    try {
        collected->registrations.push_back(Registration{sid, pid});
    } catch (...) {
        collected->outOfMemory = true;
    }
}

// Room for a description; a longer one is shown cut, with its NUL.
constexpr uint32_t kDescriptionRoom = 1024;

// Asks the service of `sid` its type and description (see listServices).
bool askDetails(BusInstance& instance, uint32_t sid, uint32_t timeoutMs, uint32_t* type,
                char (&description)[kDescriptionRoom]) {
    *type = 0;
    // Two questions at most. The first asks with type 0. A WrongType answer leaves the service's
    // own type in *type, so the second question presents it. For example, a service of type 5
    // gives WrongType with *type 5, then answers code 0 with type 5.
    for (int question = 0; question < 2; ++question) {
        // One byte below the room is offered, so the NUL written below always fits even when the
        // reply fills the whole piece.
        BufferPiece reply{reinterpret_cast<uint8_t*>(description), kDescriptionRoom - 1};
        CallStatus status = instance.call(sid, type, 0, nullptr, 0, &reply, 1, timeoutMs);
        if (status == CallStatus::WrongType && question == 0) {
            continue;  // *type now holds the service's type: ask again with it
        }
        switch (status) {
            case CallStatus::Ok:
                // The NUL index is capped at kDescriptionRoom - 1, whatever length comes back.
                description[std::min(reply.length, kDescriptionRoom - 1)] = '\0';
                return true;
            case CallStatus::NoService:
            case CallStatus::BusError:
            case CallStatus::Timeout:
            // A second WrongType means the service's type did not match even on the retry, so no
            // details are reported.
            case CallStatus::WrongType:
                return false;
            default:
                // It answers, but not code 0 with a description.
                description[0] = '\0';
                return true;
        }
    }
    return false;
}

}  // namespace

bool listServices(BusInstance& instance, uint32_t timeoutMs, ListedServiceVisitor visit,
                  void* context) {
    Collected collected;
    // Any earlier failure note is cleared before the enumeration, so the transport error set below
    // reflects only this enumeration.
    platform::clearFailureNote();
    if (DdeEnumRegistrations(collect, &collected) == FALSE) {
        setLastErrorFromTransport(ErrorCode::RuntimeDir, "the bus's services cannot be listed");
        return false;
    }
    // A single failed push_back fails the listing, because the collected vector may then lack some
    // registrations.
    if (collected.outOfMemory) {
        setLastError(ErrorCode::NoMemory, "out of memory while listing the bus's services");
        return false;
    }
    std::vector<Registration>& registrations = collected.registrations;
    // The sort is stable, so registrations of one sid keep their enumeration order; the first of
    // each run is treated as the one that calls reach.
    std::stable_sort(registrations.begin(), registrations.end(),
                     [](const Registration& a, const Registration& b) { return a.sid < b.sid; });
    for (size_t i = 0; i < registrations.size(); ++i) {
        const Registration& registration = registrations[i];
        // With sids 3, 3 and 7, the first 3 and the 7 are asked for details, and the second 3 is
        // listed without them.
        bool reachedByCalls = i == 0 || registrations[i - 1].sid != registration.sid;
        // The buffer starts empty for each registration, so one that is not asked shows an empty
        // description.
        char description[kDescriptionRoom] = "";
        ListedService listed{registration.sid, registration.pid, false, 0, description};
        if (reachedByCalls) {
            listed.detailsKnown =
                askDetails(instance, registration.sid, timeoutMs, &listed.type, description);
            // The type is reset here because askDetails may already have written the service's
            // type from a WrongType answer before failing.
            if (!listed.detailsKnown) {
                listed.type = 0;
                description[0] = '\0';
            }
        }
        // `description` points into this iteration's local buffer, so it is valid only during the
        // visit.
        visit(context, listed);
    }
    return true;
}

}  // namespace qiro
