// SPDX-License-Identifier: Apache-2.0
// Socket errors on POSIX systems: errno already holds them.
#include <netdb.h>

#include <cstring>

#include "gateway/socket_system.h"

namespace qiro {

int socketError() {
    return errno;
}

const char* errorText(int error) {
    return strerrordesc_np(error);
}

bool isReceiveTimeout(int error) {
    // Both are compared because they may differ on some systems; a timed-out receive can report
    // either.
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::string resolverErrorText(int failure) {
    // EAI_SYSTEM means the real error was left in errno, so errno is described instead of the
    // resolver code.
    return failure == EAI_SYSTEM ? strerrordesc_np(errno) : gai_strerror(failure);
}

AcceptFailure classifyAcceptFailure(int error) {
    // Network errors of the pending connection and interruptions concern one peer only; shortages
    // of descriptors or memory pass; anything else counts as a broken listener.
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            return AcceptFailure::OneConnection;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::ShortOfResources;
        default:
            return AcceptFailure::Listener;
    }
}

}  // namespace qiro
