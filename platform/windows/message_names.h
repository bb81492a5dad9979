// SPDX-License-Identifier: Apache-2.0
// The link names of this layer's thread message loop on Windows. MSG and WM_QUIT are the
// system's; the loop itself is this layer's, because the transport's work (connections and
// pokes for the thread's DDE instances) is delivered through it, which the system's loop cannot
// do for objects it does not know.
#pragma once

#define GetMessageA qiroGetMessageA
#define DispatchMessageA qiroDispatchMessageA
#define PostQuitMessage qiroPostQuitMessage
#define PostThreadMessageA qiroPostThreadMessageA
