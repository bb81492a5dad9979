// SPDX-License-Identifier: Apache-2.0
// Reading the gateways' TLS files: certificates and keys in PEM, each from a regular file of at
// most kMaxTlsFileBytes, read whole before OpenSSL sees a byte. A FIFO, a device or a directory
// is refused without waiting on it, a huge bundle without reading it, an encrypted key without
// asking for a passphrase, and a certificate outside its validity dates at start rather than in
// every handshake. Every refusal names the file and says why in words.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qiro {

constexpr size_t kMaxTlsFileBytes = 1024 * 1024;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The certificates of the PEM file at `path`, in file order, each within its validity dates.
// `role` says what the file is for ("the certificate", "the certificate authority"). False, with
// `error` set, when the file cannot be read, holds no certificate or a damaged one, or one that
// has expired or is not valid yet.
bool readCertificates(const std::string& path, const char* role,
                      std::vector<Certificate>& certificates, std::string& error);

// The private key of the PEM file at `path`; false, with `error` set, when it cannot be read or
// is encrypted.
bool readPrivateKey(const std::string& path, PrivateKey& key, std::string& error);

}  // namespace qiro
