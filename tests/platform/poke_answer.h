// SPDX-License-Identifier: Apache-2.0
// How the test programs' serving callbacks answer: every connection is accepted, and each poke's
// bytes are handed to a handler that edits them in place and gives the answer.
#pragma once

#include <cstdint>

#include "platform/ddeml.h"

namespace qiro::testing {

template <typename Handle>
HDDEDATA answerPoke(UINT type, HDDEDATA data, Handle handle) {
    if (type == XTYP_CONNECT) {
        return reinterpret_cast<HDDEDATA>(TRUE);
    }
    DWORD size = 0;
    BYTE* bytes = type == XTYP_POKE ? DdeAccessData(data, &size) : nullptr;
    if (bytes == nullptr) {
        return nullptr;
    }
    UINT answer = handle(bytes, size);
    DdeUnaccessData(data);
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(answer));
}

// The tests' usual answer: every byte inverted, and DDE_FACK.
inline UINT invertAll(BYTE* data, DWORD size) {
    for (DWORD i = 0; i < size; ++i) {
        data[i] = static_cast<BYTE>(~data[i]);
    }
    return DDE_FACK;
}

}  // namespace qiro::testing
