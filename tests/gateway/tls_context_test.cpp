// SPDX-License-Identifier: Apache-2.0
// The TLS files a gateway is given: what is refused at start, and that the refusal names the
// file and says why.
#include "gateway/tls_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "gateway/tls_files.h"
#include "support/certificates.h"

namespace qiro {
namespace {

namespace fs = std::filesystem;

// The number of seconds in a day, used for the validity offsets given to writeSelfSigned.
constexpr long kDay = 24 * 60 * 60;

// A self-signed certificate valid from `fromSeconds` to `toSeconds` relative to now, and its
// key, written as PEM; the key encrypted with "secret" when `encryptKey`.
void writeSelfSigned(const fs::path& certificatePath, const fs::path& keyPath, long fromSeconds,
                     long toSeconds, bool encryptKey = false) {
    // The ASSERTs return only from this function, so the calling test carries on and fails at its
    // own checks. Because issuer equals subject and the certificate is signed with its own key, it
    // is self-signed.
    PrivateKey key(EVP_EC_gen("P-256"));
    ASSERT_NE(key, nullptr);
    Certificate certificate(X509_new());
    ASSERT_NE(certificate, nullptr);
    // Version 2 here is X.509 v3, since the field counts from zero.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // The offsets are seconds from now. For example, -kDay and 30 * kDay make a certificate valid
    // from yesterday until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), toSeconds);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("dated"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
    std::FILE* out = std::fopen(certificatePath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, certificate.get());
    std::fclose(out);
    out = std::fopen(keyPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The passphrase goes in as the callback argument, which OpenSSL's default callback uses as
    // the passphrase when no callback is given. It is a non-const array because that parameter
    // takes a non-const pointer.
    static char passphrase[] = "secret";
    PEM_write_PrivateKey(out, key.get(), encryptKey ? EVP_aes_128_cbc() : nullptr, nullptr, 0,
                         nullptr, encryptKey ? passphrase : nullptr);
    std::fclose(out);
}

class TlsFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh directory, removed in TearDown.
        char pattern[] = "/tmp/qiro-tls-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // TlsContext::create for `files`, given at most 20 s: a file that blocks the start would
    // hold the test otherwise. The error, or "" when the context was made.
    std::string refusal(const TlsFiles& files) {
        // `files` is copied into the task. The future of std::async waits in its destructor, so a
        // blocked task has to be freed before this function can return.
        auto made = std::async(std::launch::async, [files] {
            std::string error;
            auto context = TlsContext::create(TlsContext::Side::Server, files, error);
            return context != nullptr ? std::string() : error;
        });
        if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Whatever blocks is a FIFO of this directory: a writer that comes and goes frees it.
            for (const auto& entry : fs::directory_iterator(directory))
                if (entry.is_fifo())
                    close(open(entry.path().c_str(), O_WRONLY | O_NONBLOCK));
            made.wait();
            return "blocked on a file";
        }
        return made.get();
    }

    fs::path directory;
    const testing::CertificateSet& trusted = testing::trustedCertificates();
};

TEST_F(TlsFilesTest, GoodFilesMakeAContext) {
    EXPECT_EQ(refusal(trusted.server()), "");
}

// Opening a FIFO for reading blocks until a writer comes, and a directory cannot be read as a
// file. Each case expects the error to name the offending path and give the reason.
TEST_F(TlsFilesTest, WhatIsNoRegularFileOfSensibleSizeIsRefusedByName) {
    const fs::path fifo = directory / "fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = directory / "huge.pem";
    {
        std::ofstream out(huge);
        const std::string certificate = [&] {
            std::ifstream in(trusted.authority());
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        // The loop stops only once the file is strictly larger than the limit. For example, with a
        // 1000-byte certificate and a limit of 2500 it writes 3 copies, 3000 bytes.
        while (out.tellp() <= std::streamoff(kMaxTlsFileBytes))
            out << certificate;
    }
    const fs::path missing = directory / "missing.pem";
    struct Case {
        const char* what;
        TlsFiles files;
        std::string file;
        const char* reason;
    };
    const TlsFiles good = trusted.server();
    const Case cases[] = {
        {"a FIFO as the certificate", {fifo, good.key, good.authority}, fifo, "not a regular file"},
        {"a FIFO as the key", {good.certificate, fifo, good.authority}, fifo, "not a regular file"},
        {"a directory as the authority",
         {good.certificate, good.key, directory},
         directory,
         "not a regular file"},
        {"a huge authority bundle", {good.certificate, good.key, huge}, huge, "larger than"},
        {"a missing key",
         {good.certificate, missing, good.authority},
         missing,
         "No such file or directory"},
        {"a key as the certificate",
         {good.key, good.key, good.authority},
         good.key,
         "holds no PEM certificate"},
        {"a certificate as the key",
         {good.certificate, good.certificate, good.authority},
         good.certificate,
         "holds no PEM private key"},
    };
    // Both the path and the reason have to appear in the same message.
    for (const Case& c : cases) {
        const std::string error = refusal(c.files);
        EXPECT_NE(error.find(c.file), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(TlsFilesTest, AnEncryptedKeyIsRefusedWithoutAskingForItsPassphrase) {
    const fs::path certificate = directory / "own.crt";
    const fs::path key = directory / "own.key";
    writeSelfSigned(certificate, key, -kDay, 30 * kDay, true);
    // The self-signed certificate serves as its own authority, so only the encrypted key can cause
    // the refusal.
    const std::string error = refusal({certificate, key, certificate});
    EXPECT_NE(error.find(key.string() + ": encrypted with a passphrase"), std::string::npos)
        << error;
}

TEST_F(TlsFilesTest, CertificatesOutsideTheirDatesAreRefusedWithThem) {
    const fs::path expired = directory / "expired.crt";
    const fs::path expiredKey = directory / "expired.key";
    // The first certificate was valid from 30 days ago until yesterday. The second runs from
    // tomorrow until 30 days ahead.
    writeSelfSigned(expired, expiredKey, -30 * kDay, -kDay);
    const fs::path early = directory / "early.crt";
    const fs::path earlyKey = directory / "early.key";
    writeSelfSigned(early, earlyKey, kDay, 30 * kDay);
    const TlsFiles good = trusted.server();
    struct Case {
        const char* what;
        TlsFiles files;
        std::string named;
    };
    const Case cases[] = {
        {"expired certificate",
         {expired, expiredKey, good.authority},
         "the certificate " + expired.string() + ": expired, valid from "},
        {"certificate not valid yet",
         {early, earlyKey, good.authority},
         "the certificate " + early.string() + ": not valid yet, valid from "},
        {"expired authority",
         {good.certificate, good.key, expired},
         "the certificate authority " + expired.string() + ": expired, valid from "},
        {"authority not valid yet",
         {good.certificate, good.key, early},
         "the certificate authority " + early.string() + ": not valid yet, valid from "},
    };
    // The message must name the role (certificate or authority), the path and which end of the
    // range was missed. " GMT to " shows that both dates are printed.
    for (const Case& c : cases) {
        const std::string error = refusal(c.files);
        EXPECT_NE(error.find(c.named), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(" GMT to "), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace qiro
