// SPDX-License-Identifier: Apache-2.0
#include "gateway/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace qiro {
namespace {

// A frame up to this size is copied together and goes out as one record.
constexpr size_t kOneRecordFrame = 4096;

bool makeNonBlocking(SOCKET socket) {
    const int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::create(const TlsContext& context, SOCKET socket,
                                             std::string& error) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1 || !makeNonBlocking(socket)) {
        error = takeTlsErrorText("cannot set up the TLS connection");
        SSL_free(ssl);
        return nullptr;
    }
    if (context.side() == TlsContext::Side::Server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    std::unique_ptr<TlsStream> made(new (std::nothrow) TlsStream(ssl, socket));
    if (made == nullptr) {
        SSL_free(ssl);
        error = "out of memory";
    }
    return made;
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

bool TlsStream::expectServerName(const std::string& given) {
    std::string name = given;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    in6_addr ignored;
    const bool address = inet_pton(AF_INET, name.c_str(), &ignored) == 1 ||
                         inet_pton(AF_INET6, name.c_str(), &ignored) == 1;
    X509_VERIFY_PARAM* checks = SSL_get0_param(ssl_);
    if (address)
        return X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str()) == 1;
    // The server may hold certificates for several names; tell it which one is wanted.
    return SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1 &&
           SSL_set1_host(ssl_, name.c_str()) == 1;
}

template <typename WaitMs, typename Step>
bool TlsStream::drive(WaitMs waitMs, Step step) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = step();
        if (result == 1)
            return true;
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            failure_ = describeFailure(error);
            // errno as the transfer loops leave it: 0 when the peer closed, and a refusal or a
            // broken record is no time-out, whatever errno held before.
            if (peerClosed(error))
                errno = 0;
            else if (error != SSL_ERROR_SYSCALL)
                errno = ECONNABORTED;
            ERR_clear_error();
            return false;
        }
        const int wait = waitMs();
        if (wait == 0)
            errno = ETIMEDOUT;
        if (wait == 0 ||
            !waitReady(socket_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait)) {
            failure_ = errno == ETIMEDOUT ? "timed out" : std::strerror(errno);
            return false;
        }
    }
}

bool TlsStream::peerClosed(int error) const {
    return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0);
}

std::string TlsStream::describeFailure(int error) const {
    if (peerClosed(error))
        return "the peer closed the connection";
    if (error == SSL_ERROR_SYSCALL)
        return std::strerror(errno);
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK)
        return std::string("certificate refused: ") + X509_verify_cert_error_string(verified);
    return takeTlsErrorText("TLS failure");
}

bool TlsStream::handshake(int waitMs) {
    // Each wait gets what is left of the whole, so a peer that sends a byte now and then cannot
    // stretch the handshake.
    const TransferLimits limits{.deadline = deadlineIn(waitMs)};
    return drive([&] { return waitFor(limits, 0); }, [&] { return SSL_do_handshake(ssl_); });
}

uint32_t TlsStream::readAtLeast(void* buffer, uint32_t least, uint32_t most,
                                TransferLimits limits) {
    auto* data = static_cast<uint8_t*>(buffer);
    uint32_t received = 0;
    while (received < least) {
        size_t n = 0;
        // Bytes of a record that has begun count as progress: from then on the stall limit
        // holds, so a record cut short is not taken for an idle connection.
        const auto waitMs = [&] { return waitFor(limits, received + SSL_has_pending(ssl_)); };
        if (!drive(waitMs, [&] { return SSL_read_ex(ssl_, data + received, most - received, &n); }))
            break;
        received += uint32_t(n);
    }
    return received;
}

bool TlsStream::pending() const {
    return SSL_has_pending(ssl_) == 1;
}

uint32_t TlsStream::readAll(void* buffer, uint32_t count, TransferLimits limits) {
    return readAtLeast(buffer, count, count, limits);
}

size_t TlsStream::write(const uint8_t* bytes, size_t count, size_t alreadySent,
                        TransferLimits limits) {
    size_t sent = 0;
    while (sent < count) {
        size_t n = 0;
        if (!drive([&] { return waitFor(limits, alreadySent + sent); },
                   [&] { return SSL_write_ex(ssl_, bytes + sent, count - sent, &n); }))
            break;
        sent += n;
    }
    return sent;
}

size_t TlsStream::writeFrame(const MessageHeader& header, const uint8_t* body, uint32_t length,
                             TransferLimits limits) {
    if (kHeaderSize + size_t(length) <= kOneRecordFrame) {
        uint8_t frame[kOneRecordFrame];
        std::memcpy(frame, &header, kHeaderSize);
        if (length != 0)
            std::memcpy(frame + kHeaderSize, body, length);
        return write(frame, kHeaderSize + size_t(length), 0, limits);
    }
    const size_t sent = write(reinterpret_cast<const uint8_t*>(&header), kHeaderSize, 0, limits);
    if (sent < kHeaderSize)
        return sent;
    return sent + write(body, length, sent, limits);
}

void TlsStream::close() {
    ERR_clear_error();
    // One attempt: the close_notify goes out if the socket takes it now; no answer is awaited.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace qiro
