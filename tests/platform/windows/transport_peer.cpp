// SPDX-License-Identifier: Apache-2.0
// A process that serves one name on the bus until it is ended, for the Windows transport's
// tests: `transport_peer NAME echo` answers every poke with its data reversed;
// `transport_peer NAME exit` ends its whole process inside the first poke's callback.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ddeml.h"
#include "platform/win32_messages.h"

namespace {

bool exitInCallback = false;

HDDEDATA callback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
    if (type == XTYP_CONNECT) {
        return reinterpret_cast<HDDEDATA>(uintptr_t(TRUE));
    }
    if (type != XTYP_POKE) {
        return nullptr;
    }
    if (exitInCallback) {
        ExitProcess(3);
    }
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(data, &size);
    for (DWORD i = 0; i < size / 2; ++i) {
        BYTE swapped = bytes[i];
        bytes[i] = bytes[size - 1 - i];
        bytes[size - 1 - i] = swapped;
    }
    DdeUnaccessData(data);
    return reinterpret_cast<HDDEDATA>(uintptr_t(DDE_FACK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: transport_peer NAME echo|exit\n");
        return 2;
    }
    exitInCallback = std::strcmp(argv[2], "exit") == 0;
    DWORD instance = 0;
    if (DdeInitializeA(&instance, callback, APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS, 0) !=
        DMLERR_NO_ERROR) {
        return 1;
    }
    HSZ name = DdeCreateStringHandleA(instance, argv[1], CP_WINANSI);
    if (name == nullptr || DdeNameService(instance, name, nullptr, DNS_REGISTER) == nullptr) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    return 0;
}
