// SPDX-License-Identifier: Apache-2.0
#include "gateway/tls_options.h"

namespace qiro {
namespace {

// The callback keeps a reference to `path`, so the string must outlive option parsing. An empty
// value is refused, and giving the option again overwrites the earlier path.
Option fileOption(const char* name, const char* help, std::string& path) {
    return {name, 0, "FILE", help, [&path](const char* value, std::string& error) {
                if (*value == '\0') {
                    error = "needs a file name";
                    return false;
                }
                path = value;
                return true;
            }};
}

}  // namespace

// Appends the three entries in the order cert, key, CA, each writing into its own field of
// `files`.
void addTlsOptions(std::vector<Option>& table, TlsFiles& files) {
    table.push_back(fileOption("tls-cert",
                               "this gateway's certificate (PEM); with --tls-key and --tls-ca, "
                               "speak TLS 1.3 only",
                               files.certificate));
    table.push_back(fileOption("tls-key", "the private key of --tls-cert (PEM)", files.key));
    table.push_back(fileOption(
        "tls-ca", "the authority (PEM) that must have signed the other gateway's certificate",
        files.authority));
}

}  // namespace qiro
