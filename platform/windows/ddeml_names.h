// SPDX-License-Identifier: Apache-2.0
// The DDE management library's types and constants as Windows defines them, and the link names of
// this layer's own DDE functions. The system's DDE library (in USER32) keeps its names; a program
// that includes both headers calls this layer's functions by the usual names, because the
// system header is read first and the names below then refer to this layer alone.
#pragma once

#include <ddeml.h>

#define DdeInitializeA qiroDdeInitializeA
#define DdeUninitialize qiroDdeUninitialize
#define RegisterClipboardFormatA qiroRegisterClipboardFormatA
#define DdeCreateStringHandleA qiroDdeCreateStringHandleA
#define DdeFreeStringHandle qiroDdeFreeStringHandle
#define DdeNameService qiroDdeNameService
#define DdeConnect qiroDdeConnect
#define DdeDisconnect qiroDdeDisconnect
#define DdeCreateDataHandle qiroDdeCreateDataHandle
#define DdeAddData qiroDdeAddData
#define DdeClientTransaction qiroDdeClientTransaction
#define DdeGetLastError qiroDdeGetLastError
#define DdeGetData qiroDdeGetData
#define DdeAccessData qiroDdeAccessData
#define DdeUnaccessData qiroDdeUnaccessData
#define DdeFreeDataHandle qiroDdeFreeDataHandle
