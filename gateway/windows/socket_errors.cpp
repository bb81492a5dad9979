// SPDX-License-Identifier: Apache-2.0
// Socket errors on Windows: Winsock's own codes, translated to the errno values that the rest of
// the gateways handle.
#include <cstring>

#include "gateway/socket_system.h"

namespace qiro {
namespace {

// One row per Winsock code: the errno value it becomes and the text errorText gives for that
// errno. Several Winsock codes share an errno. For example, WSAEHOSTDOWN and WSAEHOSTUNREACH both
// become EHOSTUNREACH, and WSAEINVAL and WSANOTINITIALISED both become EINVAL.
struct Translation {
    int winsock;
    int error;
    const char* text;
};

// Both lookups scan the table front to back and stop at the first match. Where rows share an
// errno, errorText returns the earlier row's text: EHOSTUNREACH reads "No route to host",
// EAFNOSUPPORT "Address family not supported by protocol", and EINVAL "Invalid argument".
constexpr Translation kTranslations[] = {
    {WSAEINTR, EINTR, "Interrupted system call"},
    {WSAEWOULDBLOCK, EAGAIN, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, EALREADY, "Operation already in progress"},
    {WSAETIMEDOUT, ETIMEDOUT, "Connection timed out"},
    {WSAECONNRESET, ECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, ECONNABORTED, "Software caused connection abort"},
    {WSAECONNREFUSED, ECONNREFUSED, "Connection refused"},
    {WSAENETDOWN, ENETDOWN, "Network is down"},
    {WSAENETUNREACH, ENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, ENETRESET, "Network dropped connection on reset"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "No route to host"},
    {WSAEHOSTDOWN, EHOSTUNREACH, "Host is down"},
    {WSAENOTCONN, ENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, EPIPE, "Cannot send after transport endpoint shutdown"},
    {WSAEADDRINUSE, EADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEPROTONOSUPPORT, EAFNOSUPPORT, "Protocol not supported"},
    {WSAEMFILE, EMFILE, "Too many open sockets"},
    {WSAENOBUFS, ENOBUFS, "No buffer space available"},
    {WSAEACCES, EACCES, "Permission denied"},
    {WSAEINVAL, EINVAL, "Invalid argument"},
    {WSAENOTSOCK, ENOTSOCK, "Socket operation on non-socket"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "Operation not supported"},
    {WSAENOPROTOOPT, ENOPROTOOPT, "Protocol not available"},
    {WSAEMSGSIZE, EMSGSIZE, "Message too long"},
    {WSANOTINITIALISED, EINVAL, "Sockets layer not started"},
};

}  // namespace

// Reads the calling thread's last Winsock error and translates it through the table. It stores the
// result in errno and also returns it. A code with no row becomes EIO. For example, WSAESHUTDOWN
// gives EPIPE and WSAEWOULDBLOCK gives EAGAIN.
int socketError() {
    const int winsock = WSAGetLastError();
    int error = EIO;
    for (const Translation& translation : kTranslations)
        if (translation.winsock == winsock) {
            error = translation.error;
            break;
        }
    errno = error;
    return error;
}

// errno values with no row, such as the EIO that socketError falls back to, get the C library's
// text from strerror.
const char* errorText(int error) {
    for (const Translation& translation : kTranslations)
        if (translation.error == error)
            return translation.text;
    return std::strerror(error);
}

// SO_RCVTIMEO expiring reaches callers as ETIMEDOUT. EAGAIN, which comes from WSAEWOULDBLOCK, is
// counted the same way.
bool isReceiveTimeout(int error) {
    return error == ETIMEDOUT || error == EAGAIN;
}

// Takes the resolver's own failure code, not an errno. Five codes get fixed texts, and any other
// code is shown as its number.
std::string resolverErrorText(int failure) {
    switch (failure) {
        case EAI_NONAME:
            return "Name or service not known";
        case EAI_AGAIN:
            return "Temporary failure in name resolution";
        case EAI_FAIL:
            return "Non-recoverable failure in name resolution";
        case EAI_FAMILY:
            return "Address family not supported";
        case EAI_MEMORY:
            return "Memory allocation failure";
        default:
            return "Name resolution failed (Winsock error " + std::to_string(failure) + ")";
    }
}

// Takes an errno from socketError. Failures tied to one incoming connection or to an interruption
// give OneConnection. Running out of sockets or buffers gives ShortOfResources. Every other value
// gives Listener, including EIO for untranslated codes and EINVAL.
AcceptFailure classifyAcceptFailure(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case ECONNRESET:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
            return AcceptFailure::OneConnection;
        case EMFILE:
        case ENOBUFS:
            return AcceptFailure::ShortOfResources;
        default:
            return AcceptFailure::Listener;
    }
}

}  // namespace qiro
