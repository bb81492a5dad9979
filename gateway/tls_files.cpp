// SPDX-License-Identifier: Apache-2.0
#include "gateway/tls_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/tls_context.h"

namespace qiro {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The whole file, if it is a regular file of at most kMaxTlsFileBytes. Opened without blocking,
// so a FIFO or a device is refused instead of waited on.
bool readWhole(const std::string& path, const char* role, std::string& contents,
               std::string& error) {
    // Every message about this file begins with the role and the path, so a refusal always names
    // the file.
    const std::string named = std::string(role) + " " + path;
    // Frees the memory BIO when a Bio handle leaves scope, so every early return in the readers
    // below releases it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = named + ": " + strerrordesc_np(errno);
        return false;
    }
    struct stat status {};
    bool fine = fstat(fd, &status) == 0;
    if (!fine)
        error = named + ": " + strerrordesc_np(errno);
    else if (!S_ISREG(status.st_mode))
        error = named + ": not a regular file";
    else if (size_t(status.st_size) > kMaxTlsFileBytes)
        error = named + ": larger than " + std::to_string(kMaxTlsFileBytes / 1024) +
                " KiB, the most a TLS file may hold";
    // The type and size checks above only set `error` and leave `fine` true, so a refusal there
    // becomes false here.
    fine = fine && error.empty();
    if (fine) {
        // The read is sized by what fstat reported: an empty file skips the loop and gives empty
        // contents, which the callers then report as holding no PEM data.
        contents.resize(size_t(status.st_size));
        size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = read(fd, contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A read of 0 before that size is reached means the file shrank after fstat; a
                // file that grew is read only up to the old size.
                error = named + ": " + (n < 0 ? strerrordesc_np(errno) : "changed while read");
                fine = false;
                break;
            }
            done += size_t(n);
        }
    }
    // Reached on every path once open has succeeded, so the descriptor is closed whatever the
    // result.
    close(fd);
    return fine;
}

// The BIO's buffer is not NUL-terminated and is freed with the BIO, so the text is copied out
// using the length that BIO_get_mem_data returns.
std::string timeText(const ASN1_TIME* time) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || ASN1_TIME_print(bio.get(), time) != 1)
        return "an unreadable date";
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, size_t(length));
}

// False, with `error` saying which certificate and its dates, outside its validity.
bool withinDates(X509* certificate, const std::string& named, size_t index, std::string& error) {
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    // Only certificates after the first are numbered, counting from 1: index 0 adds nothing, and
    // index 2 adds " (certificate 3)".
    const std::string which = index == 0 ? "" : " (certificate " + std::to_string(index + 1) + ")";
    const std::string dates = "valid from " + timeText(notBefore) + " to " + timeText(notAfter);
    // X509_cmp_current_time gives -1 for a time in the past, 1 for one in the future and 0 when it
    // cannot compare, so a usable certificate has started negative and ends positive.
    const int started = X509_cmp_current_time(notBefore);
    const int ends = X509_cmp_current_time(notAfter);
    if (started == 0 || ends == 0)
        error = named + which + ": its validity dates cannot be read";
    else if (started > 0)
        error = named + which + ": not valid yet, " + dates;
    else if (ends < 0)
        error = named + which + ": expired, " + dates;
    return error.empty();
}

// Asked for when the key is encrypted: no passphrase is given, and that is noted.
int refusePassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A length of 0 gives OpenSSL no passphrase, so decoding an encrypted key fails, and `asked`
    // lets the caller tell that case apart from a damaged file.
    return 0;
}

}  // namespace

bool readCertificates(const std::string& path, const char* role,
                      std::vector<Certificate>& certificates, std::string& error) {
    std::string contents;
    if (!readWhole(path, role, contents, error))
        return false;
    const std::string named = std::string(role) + " " + path;
    // The int cast cannot overflow, because readWhole refuses anything larger than
    // kMaxTlsFileBytes.
    Bio bio(BIO_new_mem_buf(contents.data(), int(contents.size())));
    if (bio == nullptr) {
        error = named + ": out of memory";
        return false;
    }
    // The queue is emptied first, so the error examined after the loop comes only from this parse.
    ERR_clear_error();
    for (;;) {
        // Null both at the end of the text and at a damaged block; the check after the loop tells
        // which.
        Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (certificate == nullptr)
            break;
        // Each certificate is checked before it is kept, and one outside its dates refuses the
        // whole file.
        if (!withinDates(certificate.get(), named, certificates.size(), error))
            return false;
        certificates.push_back(std::move(certificate));
    }
    // The loop ends at the end of the text, which OpenSSL reports as finding no further start
    // line; anything else is damage.
    const unsigned long last = ERR_peek_last_error();
    // A bundle whose last block is cut short ends with a PEM error other than no start line, so it
    // is refused rather than read as the end of the text.
    const bool atEnd = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                     ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
    if (!atEnd) {
        error = named + ": a damaged certificate (" + takeTlsErrorText("unreadable") + ")";
        return false;
    }
    // The expected no-start-line error is dropped so that a later takeTlsErrorText on this thread
    // does not report it.
    ERR_clear_error();
    // Reached for an empty file, or for one that holds only text outside PEM blocks.
    if (certificates.empty()) {
        error = named + ": holds no PEM certificate";
        return false;
    }
    return true;
}

bool readPrivateKey(const std::string& path, PrivateKey& key, std::string& error) {
    std::string contents;
    if (!readWhole(path, "the key", contents, error))
        return false;
    Bio bio(BIO_new_mem_buf(contents.data(), int(contents.size())));
    if (bio == nullptr) {
        error = "the key " + path + ": out of memory";
        return false;
    }
    bool asked = false;
    ERR_clear_error();
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked));
    if (key != nullptr)
        return true;
    // Tested before the queued error, because a refused passphrase also leaves an OpenSSL error
    // behind.
    if (asked)
        error = "the key " + path +
                ": encrypted with a passphrase, which a gateway cannot be given; store it "
                "unencrypted and readable by the gateway's user only";
    else
        error = "the key " + path + ": holds no PEM private key (" +
                takeTlsErrorText("unreadable") + ")";
    // Clears what is left after the error text has been taken, and in the encrypted case the queue
    // that was never read.
    ERR_clear_error();
    return false;
}

}  // namespace qiro
