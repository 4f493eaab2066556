// Win32 and COM basic types, constants and codes for the POSIX build.
//
// Included only through platform/win32_api.h and only when _WIN32 is not
// defined: on Windows the system headers provide all of this. The names,
// widths and numeric values are the published Windows ones, so product code
// reads the same on both builds. Widths follow the Windows x64 data model:
// LONG and ULONG are 32 bits (Linux `long` is 64), WCHAR is a 16-bit unit.
#pragma once

#if defined(_WIN32)
#error "platform/posix/win32_types.h is the POSIX half; include platform/win32_api.h"
#endif

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Calling conventions and declaration helpers. x64 has one calling
// convention, so these are empty; they exist so that signatures can be
// written the Windows way.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// C linkage keeps the exported name unmangled, so that it can be looked up by its plain name.
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
// The form for method definitions in a class: it has no extern "C", which does not apply to member
// functions.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// ---------------------------------------------------------------------------
// Integer and pointer types.
using BYTE = uint8_t;
using UCHAR = uint8_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using UINT32 = uint32_t;
using ULONG = uint32_t;
using ULONG32 = uint32_t;
using INT = int32_t;
using INT32 = int32_t;
using LONG = int32_t;
using LONG32 = int32_t;
using BOOL = int32_t;
using UINT16 = uint16_t;
using INT16 = int16_t;
using UINT8 = uint8_t;
using INT8 = int8_t;
using INT64 = int64_t;
using UINT64 = uint64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using DWORD64 = uint64_t;
using DWORDLONG = uint64_t;
using FLOAT = float;
using FLOAT32 = float;
using DOUBLE = double;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using SSIZE_T = ptrdiff_t;

using HRESULT = int32_t;
using LSTATUS = LONG;
using LCID = DWORD;
using LANGID = WORD;
using REGSAM = DWORD;
using ACCESS_MASK = DWORD;

// One UTF-16 code unit. Linux wchar_t is 4 bytes, so the 16-bit unit is
// char16_t here; on Windows it is wchar_t. Write wide literals with WSTR().
using WCHAR = char16_t;
using OLECHAR = WCHAR;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using LPCBYTE = const BYTE*;
using PWORD = WORD*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPLONG = LONG*;
using PULONG = ULONG*;
using PBOOL = BOOL*;
using LPBOOL = BOOL*;
using PUINT = UINT*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PWCHAR = WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

#ifndef TRUE
// Guarded because other headers commonly define TRUE and FALSE too; a second, different definition
// would draw a diagnostic.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Counted in WCHAR units and, as on Windows, including the terminating null, which leaves 259 for
// the path itself.
#define MAX_PATH 260

// ---------------------------------------------------------------------------
// Handles. Each kind is a distinct pointer type, as with Windows STRICT.
using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
// Declared but not defined here: the type serves to make HKEY differ from HMODULE, so passing one
// for the other does not compile. HANDLE is void* and accepts either without complaint.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

// All bits set, thus not null. The creating functions differ in how they report failure:
// CreateEventW and CreateThread return null, while CreateFileW on Windows returns this value, so a
// check must match the function called.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// ---------------------------------------------------------------------------
// Records used in signatures.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct FILETIME {
  // The two halves form a 64-bit count of 100-nanosecond units: high 1 with low 0 is 4294967296
  // units, about 429.5 seconds. Combine them by shifting; the structure is only 4-byte aligned, so
  // a cast to a 64-bit pointer could be misaligned.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// Declared for the signatures of ReadFile/WriteFile; overlapped I/O is not
// supported by the POSIX layer (a non-null OVERLAPPED fails the call).
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Both views share the same 8 bytes, and LowPart comes first, which matches QuadPart on
// little-endian machines. HighPart 1 with LowPart 2 reads as 4294967298. The sign sits in
// HighPart, so -1 is HighPart -1 and LowPart 0xFFFFFFFF. The inner structure is named because
// standard C++ has no anonymous structures.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// A recursive mutual-exclusion lock. Opaque: only the Win32 critical-section
// functions touch it. The storage holds a POSIX recursive mutex (the size is
// checked where it is implemented).
struct CRITICAL_SECTION {
  // The mutex is stored in place, so an initialised section must stay at its address: POSIX does
  // not define the use of a copied mutex. Shrinking the array or lowering the alignment can trip
  // the assertions in sync.cpp.
  alignas(16) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// ---------------------------------------------------------------------------
// GUIDs. 16 bytes, alignment 4, compared member by member.
struct GUID {
  // The members add up to 4 + 2 + 2 + 8 = 16 bytes with no padding between them. The first three
  // are integers in the machine's byte order, while Data4 is plain bytes, so the memory image
  // differs from the printed digits on a little-endian machine.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// GUIDs cross module boundaries by address, so both sides must agree on this layout; an added
// member or a wider type fails here.
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);
using IID = GUID;
using CLSID = GUID;
using FMTID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFFMTID = const FMTID&;

// Comparing members instead of calling memcmp keeps this usable in constant expressions. Data4 is
// walked only when the first three members match.
constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }
// The Windows-style forms return a 32-bit BOOL instead of bool; the result is exactly TRUE or
// FALSE, so comparing it with TRUE works.
constexpr BOOL IsEqualGUID(REFGUID a, REFGUID b) noexcept { return a == b ? TRUE : FALSE; }
constexpr BOOL IsEqualIID(REFIID a, REFIID b) noexcept { return a == b ? TRUE : FALSE; }
constexpr BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) noexcept { return a == b ? TRUE : FALSE; }

// Being inline, this is one object across the whole program, so its address is the same in each
// source file. The two macros below name that object and make no copies.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---------------------------------------------------------------------------
// HRESULT helpers and codes.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// The sign bit decides. The cast comes first so that an unsigned argument is judged alike:
// 0x80004005u would never be below zero, but as an HRESULT it is negative.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Gives the same answer as FAILED by way of the top bit. The step through uint32_t makes the shift
// bring in zeros, so 0x80004005 yields 1 and not -1.
#define IS_ERROR(hr) (static_cast<uint32_t>(static_cast<HRESULT>(hr)) >> 31 == 1)
#define HRESULT_CODE(hr) (static_cast<HRESULT>(hr) & 0xFFFF)
// The right shift of a negative HRESULT copies the sign downwards, and the mask removes those
// copies: 0x80070005 becomes 0xFFFF8007, then 7, which is FACILITY_WIN32.
#define HRESULT_FACILITY(hr) ((static_cast<HRESULT>(hr) >> 16) & 0x1FFF)
#define HRESULT_SEVERITY(hr) ((static_cast<HRESULT>(hr) >> 31) & 0x1)
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8
// Puts severity in bit 31, facility from bit 16 and the code below: (1, 7, 5) gives 0x80070005.
// Nothing is masked, so a code above 0xFFFF would run into the facility bits.
#define MAKE_HRESULT(sev, fac, code)                                                    \
  static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | \
                       static_cast<uint32_t>(code))

// A Win32 error code as an HRESULT: facility Win32, code in the low 16 bits;
// 0 (and any value that already reads as a failure HRESULT) passes through.
constexpr HRESULT HRESULT_FROM_WIN32(unsigned long x) noexcept {
  // The cast keeps the low 32 bits, as unsigned long has 64 on Linux. ERROR_FILE_NOT_FOUND (2)
  // becomes 0x80070002; passing that result in again returns it unchanged, since it is negative. A
  // positive value above 0xFFFF loses its upper bits: 0x12345 becomes 0x80072345.
  return static_cast<HRESULT>(x) <= 0
             ? static_cast<HRESULT>(x)
             : static_cast<HRESULT>((static_cast<uint32_t>(x) & 0x0000FFFFu) |
                                    (uint32_t{FACILITY_WIN32} << 16) | 0x80000000u);
}

inline constexpr HRESULT S_OK = 0;
// A success code with a non-zero value: SUCCEEDED accepts it but a comparison with S_OK does not,
// so callers must choose the test that fits.
inline constexpr HRESULT S_FALSE = 1;
// The failure codes are written as unsigned literals because they exceed the largest int32_t; the
// cast wraps them to the negative values that FAILED looks for.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// From here to E_NOT_SUFFICIENT_BUFFER the values are wrapped Win32 codes, equal to what
// HRESULT_FROM_WIN32 returns: 5, 6, 14, 87 and 122 in the low 16 bits.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
// The codes from 0x80040000 carry FACILITY_ITF, where a code's meaning depends on the interface
// that returned it. Check which call produced the value before interpreting it.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
inline constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);

// ---------------------------------------------------------------------------
// Win32 error codes (GetLastError values; the registry functions return them).
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_FORMAT 11
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DATA 13
// Not interchangeable with ERROR_NOT_ENOUGH_MEMORY (8), which CreateEventW and CreateThread
// report. Through HRESULT_FROM_WIN32, 14 gives E_OUTOFMEMORY but 8 gives 0x80070008, so a
// comparison with E_OUTOFMEMORY misses the latter.
#define ERROR_OUTOFMEMORY 14
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
// A separate code from ERROR_HANDLE_DISK_FULL (39). This is the one documented for a short
// WriteFile, so a disk-full test has to include it.
#define ERROR_DISK_FULL 112
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_BAD_ARGUMENTS 160
#define ERROR_BAD_PATHNAME 161
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_FILE_TOO_LARGE 223
// In Windows' registry queries this means that the buffer was too small and that the size argument
// now holds the size needed, so the caller can enlarge it and retry.
#define ERROR_MORE_DATA 234
// The normal end of a Windows registry enumeration by index, not a fault; loops should stop on it
// quietly.
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_NOACCESS 998
#define ERROR_INVALID_FLAGS 1004
#define ERROR_BADDB 1009
#define ERROR_BADKEY 1010
#define ERROR_CANTOPEN 1011
#define ERROR_CANTREAD 1012
#define ERROR_CANTWRITE 1013
#define ERROR_REGISTRY_RECOVERED 1014
#define ERROR_REGISTRY_CORRUPT 1015
#define ERROR_REGISTRY_IO_FAILED 1016
#define ERROR_NOT_REGISTRY_FILE 1017
#define ERROR_KEY_DELETED 1018
// Defined for completeness; RegDeleteKeyW on a key that has subkeys reports
// ERROR_ACCESS_DENIED, as Windows does.
#define ERROR_KEY_HAS_CHILDREN 1020
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_IO_DEVICE 1117
#define ERROR_NOT_FOUND 1168
#define ERROR_TIMEOUT 1460
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814

// ---------------------------------------------------------------------------
// Access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// The union of the four rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER: 1 + 2 + 4 + 8 =
// 0xF in that digit. STANDARD_RIGHTS_ALL adds SYNCHRONIZE and becomes 0x1F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
// Read, write and execute share one bit, so a mask cannot be sorted into these kinds by testing
// them.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

// ---------------------------------------------------------------------------
// Registry.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000u))))
// The predefined roots are marker values, not pointers to follow. The step through LONG
// sign-extends them: on a 64-bit build this one is 0xFFFFFFFF80000001. Casting straight from the
// unsigned literal would give 0x0000000080000001, which compares unequal.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002u))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003u))))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000004u))))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000005u))))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
// The mask covering both view bits, 0x0100 | 0x0200, for isolating or clearing the requested
// registry view.
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x00020019u       // READ_CONTROL | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY
#define KEY_EXECUTE KEY_READ
#define KEY_WRITE 0x00020006u      // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
// STANDARD_RIGHTS_REQUIRED plus the six key rights, which add up to 0x3F. The two WOW64 view bits
// are not part of it and must be added separately.
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
// Same number as REG_DWORD, so a switch that lists both as cases does not compile. REG_QWORD and
// its little-endian name behave alike.
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

#define REG_OPTION_RESERVED 0u
// Zero, so it cannot be found with a bit test; a key is non-volatile when REG_OPTION_VOLATILE is
// absent.
#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define REG_OPTION_CREATE_LINK 2u
#define REG_OPTION_BACKUP_RESTORE 4u
#define REG_OPTION_OPEN_LINK 8u

#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u
// The union of the five notification bits above, for rejecting a filter that has other bits set.
#define REG_LEGAL_CHANGE_FILTER 0x1000000Fu

// ---------------------------------------------------------------------------
// Waits and threads.
#define INFINITE 0xFFFFFFFFu
// Success is zero, so a wait result must be compared and not used as a truth value. waitOn adds
// the index of the satisfied object, giving 0 to 63.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// Has the same bits as INFINITE; the two do not clash because one is a result and the other a
// timeout argument.
#define WAIT_FAILED 0xFFFFFFFFu
// Caps the result index at 63, which keeps successful results below WAIT_ABANDONED_0 (0x80) and
// WAIT_TIMEOUT (0x102). Raising it past 128 would make them overlap.
#define MAXIMUM_WAIT_OBJECTS 64u
#define STILL_ACTIVE 0x00000103u
#define CREATE_SUSPENDED 0x00000004u
// The one creation flag that CreateThread accepts here; it passes the check but does not change
// how the stack size is applied.
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// ---------------------------------------------------------------------------
// Files.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
// The dispositions are consecutive numbers, not flags: CREATE_NEW | CREATE_ALWAYS would be 3,
// which is OPEN_EXISTING. Pass exactly one.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
// The FILE_FLAG values use the top bits because they travel in the same DWORD as the file
// attributes, which occupy the low ones.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// ---------------------------------------------------------------------------
// Locales.
#define LANG_NEUTRAL 0x00u
#define LANG_ENGLISH 0x09u
#define SUBLANG_NEUTRAL 0x00u
#define SUBLANG_DEFAULT 0x01u
#define SUBLANG_SYS_DEFAULT 0x02u
#define SUBLANG_ENGLISH_US 0x01u
#define SORT_DEFAULT 0x0u
// The primary language fills the low 10 bits and the sublanguage the 6 above: English (9) with US
// (1) gives 0x0400 | 0x09 = 0x0409.
#define MAKELANGID(p, s) static_cast<LANGID>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define MAKELCID(lgid, srtid) \
  static_cast<LCID>((static_cast<DWORD>(static_cast<WORD>(srtid)) << 16) | static_cast<DWORD>(static_cast<WORD>(lgid)))
// Narrowing to 16 bits drops the sort id that MAKELCID places from bit 16 up: 0x00010409 gives
// 0x0409.
#define LANGIDFROMLCID(lcid) static_cast<LANGID>(lcid)
#define LOCALE_NEUTRAL 0x0000u
// This and LOCALE_SYSTEM_DEFAULT are sublanguages 1 and 2 with primary language 0, so they are
// placeholders to be resolved to a real locale, not locales themselves.
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_INVARIANT 0x007Fu

// ---------------------------------------------------------------------------
// Modules.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
// Changes how the name argument is read: it is then an address inside the module and must not be
// treated as a string.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// An exported function's address as GetProcAddress returns it; cast it to
// the function's real type before calling (through `void (*)()`, which
// compilers accept without a cast-function-type warning).
using FARPROC = INT_PTR (*)();

// ---------------------------------------------------------------------------
// Class-context flags (for completeness of COM signatures).
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
// Equals 0x1 | 0x2 | 0x4 | 0x10, where 0x10 is the remote-server bit, so it is wider than the
// three contexts named above.
#define CLSCTX_ALL 0x17u
