// The settings of dqirotcp and the options that set them.
#pragma once

#include <vector>

#include "bus_to_tcp/tcp_forward_service.h"
#include "tcp_to_bus/gateway_options.h"

namespace qiro {

struct ClientSettings {
    ForwardLimits limits;
    bool quiet = false;
};

// The option table of dqirotcp over `settings`.
std::vector<Option> clientOptions(ClientSettings& settings);

extern const ProgramText kClientText;

}  // namespace qiro
