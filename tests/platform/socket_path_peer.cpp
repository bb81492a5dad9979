// SPDX-License-Identifier: Apache-2.0
// A peer program for the tests of the socket path: started with QIRO_FAST_PATH=off (or without
// it), it serves a name or pokes it, and says whether its process maps a conversation channel.
//
//   socket_path_peer serve NAME   prints "ready", then "poke SIZE channel=yes|no" for each poke,
//                                 whose bytes it inverts; SIGTERM ends it (exit 0)
//   socket_path_peer poke NAME    pokes 40 B and 1 MiB twice each, checks that each came back
//                                 inverted in place, prints "channel=yes|no" and "done"; exit 0
//                                 when all went right, 1 after a line that says what did not
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ddeml.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"
#include "tests/platform/poke_answer.h"

namespace {

constexpr DWORD kFlags = APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS | CBF_SKIP_CONNECT_CONFIRMS;

DWORD mainThread = 0;

const char* channelMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("memfd:qiro-channel") != std::string::npos) {
            return "yes";
        }
    }
    return "no";
}

HDDEDATA serveCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
    return qiro::testing::answerPoke(type, data, [](BYTE* bytes, DWORD size) {
        std::printf("poke %u channel=%s\n", size, channelMapped());
        std::fflush(stdout);
        return qiro::testing::invertAll(bytes, size);
    });
}

HDDEDATA pokeCallback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return nullptr;
}

int serve(DWORD instance, HSZ name) {
    mainThread = GetCurrentThreadId();
    struct sigaction action {};
    action.sa_handler = [](int) { PostThreadMessageA(mainThread, WM_QUIT, 0, 0); };
    sigaction(SIGTERM, &action, nullptr);
    if (DdeNameService(instance, name, nullptr, DNS_REGISTER) == nullptr) {
        std::printf("cannot register\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0)) {
        DispatchMessageA(&message);
    }
    return 0;
}

// Pokes `size` patterned bytes and checks that they came back inverted.
bool pokeInverted(DWORD instance, HCONV conversation, DWORD size, char seed) {
    std::string sent(size, '\0');
    for (DWORD i = 0; i < size; ++i) {
        sent[i] = static_cast<char>(seed + i * 13);
    }
    UINT format = RegisterClipboardFormatA("QIRO");
    HDDEDATA item = DdeCreateDataHandle(instance, reinterpret_cast<const BYTE*>(sent.data()), size,
                                        0, nullptr, format, HDATA_APPOWNED);
    HDDEDATA done = item == nullptr ? nullptr
                                    : DdeClientTransaction(
                                          reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE,
                                          conversation, nullptr, format, XTYP_POKE, 5000, nullptr);
    std::string back(size, '\0');
    if (done == nullptr ||
        DdeGetData(item, reinterpret_cast<BYTE*>(back.data()), size, 0) != size) {
        std::printf("poke of %u bytes failed: error %#x\n", size, DdeGetLastError(instance));
        DdeFreeDataHandle(item);
        return false;
    }
    DdeFreeDataHandle(item);
    for (DWORD i = 0; i < size; ++i) {
        if (back[i] != static_cast<char>(~sent[i])) {
            std::printf("poke of %u bytes: byte %u not rewritten\n", size, i);
            return false;
        }
    }
    return true;
}

int poke(DWORD instance, HSZ name) {
    HCONV conversation = DdeConnect(instance, name, name, nullptr);
    if (conversation == nullptr) {
        std::printf("cannot connect\n");
        return 1;
    }
    for (char seed : {'a', 'b'}) {
        for (DWORD size : {DWORD{40}, DWORD{1024 * 1024}}) {
            if (!pokeInverted(instance, conversation, size, seed)) {
                return 1;
            }
        }
    }
    std::printf("channel=%s\ndone\n", channelMapped());
    DdeDisconnect(conversation);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool serving = argc == 3 && std::strcmp(argv[1], "serve") == 0;
    if (argc != 3 || (!serving && std::strcmp(argv[1], "poke") != 0)) {
        std::fprintf(stderr, "usage: socket_path_peer serve|poke NAME\n");
        return 2;
    }
    DWORD instance = 0;
    if (DdeInitializeA(&instance, serving ? serveCallback : pokeCallback, kFlags, 0) !=
        DMLERR_NO_ERROR) {
        std::printf("cannot initialise\n");
        return 1;
    }
    HSZ name = DdeCreateStringHandleA(instance, argv[2], CP_WINANSI);
    int status = serving ? serve(instance, name) : poke(instance, name);
    std::fflush(stdout);
    DdeFreeStringHandle(instance, name);
    DdeUninitialize(instance);
    return status;
}
