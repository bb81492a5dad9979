// SPDX-License-Identifier: Apache-2.0
// The options that give a gateway its TLS files; both programs take them.
#pragma once

#include <vector>

#include "gateway/gateway_options.h"
#include "gateway/tls_context.h"

namespace qiro {

// Appends --tls-cert, --tls-key and --tls-ca over `files`, which must outlive the parsing, to
// `table`.
void addTlsOptions(std::vector<Option>& table, TlsFiles& files);

}  // namespace qiro
