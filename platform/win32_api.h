// The one header product code includes for Win32 and COM.
//
// On Windows (_WIN32) it is the system's own headers. Elsewhere it is this
// layer's POSIX declarations, with the same names, signatures and values:
//   platform/posix/win32_types.h      types, GUID, HRESULT and error codes,
//                                     registry/file/wait constants
//   platform/posix/win32_functions.h  the Win32 functions (handles, events,
//                                     threads, critical sections, files,
//                                     locale, modules, registry, Interlocked*)
//   platform/posix/com_base.h         IUnknown, IClassFactory, their IIDs,
//                                     the task allocator, GUID strings
// The APO model (platform/apo_model.h) and the ATL subset (platform/atl/)
// are ours on both builds and include this header.
//
// Wide literals: write WSTR("text"). It is u"text" here (WCHAR is char16_t)
// and L"text" on Windows (WCHAR is wchar_t, 16 bits there); either way the
// literal converts to LPCWSTR.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

#define WSTR_PASTE_(s) L##s

#else

#include "platform/posix/com_base.h"
#include "platform/posix/win32_functions.h"
#include "platform/posix/win32_types.h"

#define WSTR_PASTE_(s) u##s

#endif

#define WSTR(s) WSTR_PASTE_(s)

static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 code unit");
