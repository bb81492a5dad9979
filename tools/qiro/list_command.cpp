// qiro list: the sids offered on this machine's bus, one line each as "SID pid PID", in the
// order of the sids; where several processes offer one sid, the one that calls reach comes
// first. With --json, one JSON array of {"sid":SID,"pid":PID} objects in the same order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dde_names.h"
#include "tools/qiro/command_line.h"
#include "tools/qiro/commands.h"

namespace qiro::tool {

namespace {

struct Offer {
    uint32_t sid;
    long pid;
};

// Keeps the registrations that are bus names: "QIRO", a blank and a sid.
void collectOffer(const char* name, long pid, void* context) {
    constexpr const char* kPrefix = "QIRO ";
    if (std::strncmp(name, kPrefix, std::strlen(kPrefix)) != 0) {
        return;
    }
    std::optional<uint32_t> sid = parseNumber(name + std::strlen(kPrefix));
    if (sid) {
        static_cast<std::vector<Offer>*>(context)->push_back(Offer{*sid, pid});
    }
}

void printOffers(const std::vector<Offer>& offers) {
    for (const Offer& offer : offers) {
        std::printf("%u pid %ld\n", offer.sid, offer.pid);
    }
}

// [{"sid":200,"pid":4711}], on one line.
void printJsonOffers(const std::vector<Offer>& offers) {
    std::string json = "[";
    for (const Offer& offer : offers) {
        json += json.size() > 1 ? "," : "";
        json +=
            "{\"sid\":" + std::to_string(offer.sid) + ",\"pid\":" + std::to_string(offer.pid) + "}";
    }
    std::printf("%s]\n", json.c_str());
}

}  // namespace

int listCommand(int argc, char** argv) {
    Arguments arguments(argc, argv);
    bool json = arguments.takeFlag("--json");
    if (arguments.takeHelp()) {
        return showUsage();
    }
    if (!arguments.finished()) {
        return arguments.refuse();
    }
    std::vector<Offer> offers;
    if (DdeEnumRegistrations(collectOffer, &offers) == FALSE) {
        std::fprintf(stderr, "qiro: the bus's runtime directory cannot be read\n");
        return 1;
    }
    std::stable_sort(offers.begin(), offers.end(),
                     [](const Offer& a, const Offer& b) { return a.sid < b.sid; });
    (json ? printJsonOffers : printOffers)(offers);
    return 0;
}

}  // namespace qiro::tool
