// SPDX-License-Identifier: Apache-2.0
#include "support/certificates.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qiro::testing {
namespace {

// Makes a unique temporary directory, runs scripts/make-certs into it, and removes the directory
// when destroyed. The constructor throws if either step fails.
class MadeCertificates {
  public:
    MadeCertificates() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qiro-certs-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside pattern's buffer, so pattern then holds the
        // path that was created.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a directory for certificates");
        set.directory = pattern;
        // The single quotes keep the directory as one shell word. The script's standard output is
        // discarded.
        const std::string command =
            std::string(QIRO_SOURCE_DIR) + "/scripts/make-certs '" + set.directory + "' >/dev/null";
        const int status = std::system(command.c_str());
        // The script succeeded only if system could run it and it exited normally with status 0.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("scripts/make-certs failed");
    }
    ~MadeCertificates() {
        // The error_code overload keeps a failed removal from throwing inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(set.directory, ignored);
    }
    CertificateSet set;
};

}  // namespace

// Each of these functions has its own function-local static, so the two calls make two separate
// runs of make-certs, each with its own CA. Each run happens once, on first use, and is removed
// when static objects are destroyed at exit.
const CertificateSet& trustedCertificates() {
    static const MadeCertificates made;
    return made.set;
}

const CertificateSet& strangerCertificates() {
    static const MadeCertificates made;
    return made.set;
}

std::vector<std::string> tlsOptions(const TlsFiles& files) {
    return {"--tls-cert", files.certificate, "--tls-key", files.key, "--tls-ca", files.authority};
}

}  // namespace qiro::testing
