// SPDX-License-Identifier: Apache-2.0
#include "support/tls_client.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>

namespace qiro::testing {

// SSL_VERIFY_PEER with the authority file makes the handshake fail on a server certificate that
// the authority did not sign. SSL_set1_host adds the check that the certificate carries `name`.
TlsClient::TlsClient(uint16_t port, const TlsFiles& files, const std::string& name,
                     int receiveTimeoutMs)
    : RawClient(port, receiveTimeoutMs), context_(SSL_CTX_new(TLS_client_method())) {
    // Returning early leaves ssl_ null. sendSome and receiveSome then fail with -1.
    if (socket_ < 0 || context_ == nullptr)
        return;
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context_, files.authority.c_str(), nullptr);
    if (!files.certificate.empty()) {
        SSL_CTX_use_certificate_chain_file(context_, files.certificate.c_str());
        SSL_CTX_use_PrivateKey_file(context_, files.key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_);
    SSL_set1_host(ssl_, name.c_str());
    handshakeDone_ = SSL_connect(ssl_) == 1;
    // OpenSSL's per-thread error queue is emptied so that a failed handshake's entries do not
    // mislead SSL_get_error on later calls from this thread.
    ERR_clear_error();
}

TlsClient::~TlsClient() {
    // close() frees the session first, so the context it was made from outlives it.
    close();
    SSL_CTX_free(context_);
}

void TlsClient::close() {
    // The session is freed before RawClient closes the socket it was given.
    SSL_free(ssl_);
    ssl_ = nullptr;
    RawClient::close();
}

ssize_t TlsClient::sendSome(const uint8_t* bytes, size_t count) {
    size_t written = 0;
    const bool done = ssl_ != nullptr && SSL_write_ex(ssl_, bytes, count, &written) == 1;
    ERR_clear_error();
    return done ? ssize_t(written) : -1;
}

ssize_t TlsClient::receiveSome(uint8_t* buffer, size_t count) {
    if (ssl_ == nullptr)
        return -1;
    // Clearing errno stops a value left from an earlier call from passing for EAGAIN in the
    // SSL_ERROR_SYSCALL test below.
    errno = 0;
    size_t read = 0;
    const int result = SSL_read_ex(ssl_, buffer, count, &read);
    if (result == 1)
        return ssize_t(read);
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    // The socket's receive time-out ran out (OpenSSL takes it for a read to retry): the server
    // has not closed.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
        (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        // Mapping to EAGAIN lets callers tell a time-out from a close, just as with RawClient's
        // plain recv.
        errno = EAGAIN;
        return -1;
    }
    // A close_notify, the connection's end, or an alert before it: the server ended it.
    return 0;
}

}  // namespace qiro::testing
