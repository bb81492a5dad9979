// SPDX-License-Identifier: Apache-2.0
#include "gateway/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "gateway/tls_files.h"

namespace qiro {
namespace {

bool fail(std::string& error, const std::string& what) {
    error = what + ": " + takeTlsErrorText("unknown error");
    return false;
}

bool configure(SSL_CTX* context, TlsContext::Side side, const TlsFiles& files, std::string& error) {
    if (files.certificate.empty() || files.key.empty() || files.authority.empty()) {
        error = "TLS needs all of --tls-cert, --tls-key and --tls-ca";
        return false;
    }
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1)
        return fail(error, "TLS 1.3 is not available");
    std::vector<Certificate> chain;
    PrivateKey key;
    std::vector<Certificate> authorities;
    if (!readCertificates(files.certificate, "the certificate", chain, error) ||
        !readPrivateKey(files.key, key, error) ||
        !readCertificates(files.authority, "the certificate authority", authorities, error))
        return false;
    if (SSL_CTX_use_certificate(context, chain.front().get()) != 1)
        return fail(error, "the certificate " + files.certificate + " cannot be used");
    for (size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1)
            return fail(error, "the certificate " + files.certificate + " cannot be used");
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1)
        return fail(error, "the key " + files.key + " does not belong to the certificate " +
                               files.certificate);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const Certificate& authority : authorities) {
        if (X509_STORE_add_cert(store, authority.get()) != 1)
            return fail(error, "the certificate authority " + files.authority + " cannot be used");
        if (side == TlsContext::Side::Server &&
            SSL_CTX_add_client_CA(context, authority.get()) != 1)
            return fail(error, "the certificate authority " + files.authority + " cannot be used");
    }
    if (side == TlsContext::Side::Server) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Connections are long-lived and a reconnecting client makes a full handshake; tickets
        // would only cost a message after each handshake.
        SSL_CTX_set_num_tickets(context, 0);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    // AES-128-GCM first: as safe for these connections and quicker than the default AES-256.
    if (SSL_CTX_set_ciphersuites(context,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                 "TLS_CHACHA20_POLY1305_SHA256") != 1)
        return fail(error, "TLS 1.3 ciphers are not available");
    // Whatever has arrived is read in one system call, so a small frame costs one read, and a
    // large one several records at a time.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 4 * SSL3_RT_MAX_PLAIN_LENGTH);
    // Idle connections give their buffers back: a thousand of them stay cheap. (Measured: no
    // dearer per call than keeping them.)
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    return true;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::create(Side side, const TlsFiles& files,
                                               std::string& error) {
    ERR_clear_error();
    SSL_CTX* context =
        SSL_CTX_new(side == Side::Server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr) {
        fail(error, "cannot set up TLS");
        return nullptr;
    }
    if (!configure(context, side, files, error)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    std::unique_ptr<TlsContext> made(new (std::nothrow) TlsContext(context, side));
    if (made == nullptr) {
        SSL_CTX_free(context);
        error = "out of memory";
    }
    return made;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

std::string takeTlsErrorText(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fallback;
}

}  // namespace qiro
