// SPDX-License-Identifier: Apache-2.0
// The Windows build carries no TLS: a gateway given the TLS options refuses to start, with a
// message that says so, and no session is ever made.
#include "gateway/tls_context.h"
#include "gateway/tls_stream.h"

namespace qiro {
namespace {

constexpr const char* kNoTls =
    "TLS (--tls-cert, --tls-key, --tls-ca) is not available in the Windows build of the "
    "gateways; run them without it, or use the Linux build for TLS";

}  // namespace

std::unique_ptr<TlsContext> TlsContext::create(Side, const TlsFiles&, std::string& error) {
    error = kNoTls;
    return nullptr;
}

TlsContext::~TlsContext() = default;

std::string takeTlsErrorText(const char*) {
    return kNoTls;
}

// Without a context there is no session: what follows is never reached, and fails if it were.
std::unique_ptr<TlsStream> TlsStream::create(const TlsContext&, SOCKET, std::string& error) {
    error = kNoTls;
    return nullptr;
}

TlsStream::~TlsStream() = default;

bool TlsStream::expectServerName(const std::string&) {
    return false;
}

bool TlsStream::handshake(int) {
    return false;
}

uint32_t TlsStream::readAtLeast(void*, uint32_t, uint32_t, TransferLimits) {
    return 0;
}

uint32_t TlsStream::readAll(void*, uint32_t, TransferLimits) {
    return 0;
}

bool TlsStream::pending() const {
    return false;
}

size_t TlsStream::writeFrame(const MessageHeader&, const uint8_t*, uint32_t, TransferLimits) {
    return 0;
}

void TlsStream::close() {}

}  // namespace qiro
