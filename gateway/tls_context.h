// SPDX-License-Identifier: Apache-2.0
// The TLS settings of a gateway: its own certificate and key, and the certificate authority that
// must have signed the other side's certificate. Both sides speak TLS 1.3 only and each checks
// the other: the server asks every client for a certificate and refuses one without it.
#pragma once

#include <memory>
#include <string>

// OpenSSL's context, known here by name only: the Windows build has no OpenSSL.
typedef struct ssl_ctx_st SSL_CTX;

namespace qiro {

// PEM files, as the options --tls-cert, --tls-key and --tls-ca name them.
struct TlsFiles {
    std::string certificate;
    std::string key;
    std::string authority;

    // True when any of the three is given; a gateway then needs all three.
    bool any() const { return !certificate.empty() || !key.empty() || !authority.empty(); }
};

class TlsContext {
  public:
    enum class Side { Server, Client };

    // Loads the files and checks that the key belongs to the certificate. Null, with `error`
    // saying which file is wrong and why, when a file is missing or cannot be used.
    static std::unique_ptr<TlsContext> create(Side side, const TlsFiles& files, std::string& error);

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return context_; }
    Side side() const { return side_; }

  private:
    TlsContext(SSL_CTX* context, Side side) : context_(context), side_(side) {}

    SSL_CTX* context_;
    Side side_;
};

// The text of OpenSSL's most recent error on this thread, or `fallback` when it has none; the
// thread's error queue is emptied.
std::string takeTlsErrorText(const char* fallback);

}  // namespace qiro
