// SPDX-License-Identifier: Apache-2.0
#include "bus_to_tcp/client_options.h"

#include "gateway/tls_options.h"

namespace qiro {

// The usage line and the version text that dqirotcp shows.
const ProgramText kClientText{"Use: dqirotcp <sid> <type> <host> [<remote sid>]", "dqirotcp 1.00"};

// The table's lambdas capture `settings` by reference, so `settings` must outlive the table and
// any parsing done with it.
std::vector<Option> clientOptions(ClientSettings& settings) {
    std::vector<Option> table = {
        durationOption("connect-timeout",
                       "time to connect to the remote gateway, over all its addresses "
                       "(default 5s)",
                       settings.limits.connectMs),
        durationOption("reply-timeout",
                       "time for the whole reply to arrive, from the request's end (default "
                       "35s)",
                       settings.limits.replyMs),
        {"max-calls", 0, "N",
         "forwarded calls under way at once, each on a connection of its own, 1 to 256 "
         "(default 8)",
         [&settings](const char* value, std::string& error) {
             uint64_t count = 0;
             // readCount bounds the value by kMostMaxCalls, and zero is refused separately. So "0"
             // and "300" both fail, while "256" sets 256.
             if (!readCount(value, kMostMaxCalls, count) || count == 0) {
                 error = "a whole number from 1 to 256 is wanted";
                 return false;
             }
             settings.maxCalls = uint32_t(count);
             return true;
         }},
        flagOption("quiet", 'q', "log errors only", settings.quiet),
        {"tls-name", 0, "NAME",
         "the name the remote gateway's certificate must carry (default: the host argument)",
         [&settings](const char* value, std::string&) {
             // The text is copied into the std::string. Left empty, the host argument is the name
             // checked.
             settings.tlsName = value;
             return true;
         }},
    };
    // The TLS options are appended after the client's own, so they follow them in the table.
    addTlsOptions(table, settings.tls);
    return table;
}

}  // namespace qiro
