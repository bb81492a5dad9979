#include "bus_to_tcp/client_options.h"

namespace qiro {

const ProgramText kClientText{"Use: dqirotcp <sid> <type> <host> [<remote sid>]", "dqirotcp 1.00"};

std::vector<Option> clientOptions(ClientSettings& settings) {
    return {
        durationOption("connect-timeout",
                       "time to connect to the remote gateway, over all its addresses "
                       "(default 5s)",
                       settings.limits.connectMs),
        durationOption("reply-timeout",
                       "time for a reply to begin, and longest stall within it (default 35s)",
                       settings.limits.replyMs),
        flagOption("quiet", 'q', "log errors only", settings.quiet),
    };
}

}  // namespace qiro
