/*
 * Builds the three TLS file options, each of which writes its value into one field of the given
 * TlsFiles, and appends such option tables to a program's own.
 */
#include "tcp_to_bus/tls_options.h"

namespace qiro {
namespace {

// The callback refuses an empty value with an error; any other value replaces the path, so a
// repeated option keeps the last one.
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

std::vector<Option> tlsOptions(TlsFiles& files) {
    return {
        fileOption("tls-cert",
                   "this gateway's certificate (PEM); with --tls-key and --tls-ca, "
                   "speak TLS 1.3 only",
                   files.certificate),
        fileOption("tls-key", "the private key of --tls-cert (PEM)", files.key),
        fileOption("tls-ca",
                   "the authority (PEM) that must have signed the other gateway's certificate",
                   files.authority),
    };
}

// `more` is taken by value, so its options are moved into `table`, not copied.
void addOptions(std::vector<Option>& table, std::vector<Option> more) {
    for (Option& option : more)
        table.push_back(std::move(option));
}

}  // namespace qiro
