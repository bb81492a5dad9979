// SPDX-License-Identifier: Apache-2.0
// Certificates for the TLS tests, made by scripts/make-certs into temporary directories that are
// removed when the test process ends.
#pragma once

#include <string>
#include <vector>

#include "gateway/tls_context.h"

namespace qiro::testing {

// One run of make-certs: a CA with a server and a client certificate signed by it.
struct CertificateSet {
    std::string directory;

    std::string authority() const { return directory + "/ca.crt"; }
    TlsFiles server() const {
        return {directory + "/server.crt", directory + "/server.key", authority()};
    }
    TlsFiles client() const {
        return {directory + "/client.crt", directory + "/client.key", authority()};
    }
};

// The certificates that the gateways of a test trust each other with.
const CertificateSet& trustedCertificates();
// A second CA and its certificates: the gateways of a test know nothing of it.
const CertificateSet& strangerCertificates();

// The options that give a gateway the files of `files`.
std::vector<std::string> tlsOptions(const TlsFiles& files);

}  // namespace qiro::testing
