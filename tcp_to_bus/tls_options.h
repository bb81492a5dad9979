// The options that give a gateway its TLS files; both programs take them.
#pragma once

#include <vector>

#include "tcp_to_bus/gateway_options.h"
#include "tcp_to_bus/tls_context.h"

namespace qiro {

// --tls-cert, --tls-key and --tls-ca over `files`, which must outlive the parsing.
std::vector<Option> tlsOptions(TlsFiles& files);

// Appends `more` to `table`.
void addOptions(std::vector<Option>& table, std::vector<Option> more);

}  // namespace qiro
