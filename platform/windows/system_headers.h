// SPDX-License-Identifier: Apache-2.0
// The Windows headers as the platform layer includes them: Winsock 2 before <windows.h> (which
// would otherwise bring the old Winsock header that clashes with it), without the min and max
// macros that would break std::min and std::max, and without the rarely used parts, among them
// the system's own DDE header, whose functions this layer provides under other link names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
