// Win32 functions provided by the POSIX layer, with their Windows names and
// signatures. Included only through platform/win32_api.h.
//
// Every function that can fail sets the calling thread's last error (read
// with GetLastError) the way its Windows namesake does; the registry
// functions return the error code instead, as on Windows.
#pragma once

#include "platform/posix/win32_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Errors (thread-local).
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// ---------------------------------------------------------------------------
// Handles. Events, threads and files share one handle table. A handle that
// is null, INVALID_HANDLE_VALUE, already closed or of the wrong kind makes a
// call fail with ERROR_INVALID_HANDLE; it never crashes.
BOOL WINAPI CloseHandle(HANDLE hObject);

// ---------------------------------------------------------------------------
// Critical sections: recursive locks owned by a thread.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The spin count is accepted and ignored. Returns FALSE when the lock cannot
// be created.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                  DWORD dwSpinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---------------------------------------------------------------------------
// Events and waits. Named events are not supported (a non-null name fails
// with ERROR_INVALID_PARAMETER); security attributes are ignored.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
// Waits on an event or a thread (signalled once it has ended). Returns
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (last error set). A satisfied
// wait on an auto-reset event resets it.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Wait-any returns WAIT_OBJECT_0 + the lowest index among the signalled
// handles; wait-all returns WAIT_OBJECT_0 once all are signalled at once.
// 1..MAXIMUM_WAIT_OBJECTS handles, no duplicates in wait-all.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);
void WINAPI Sleep(DWORD dwMilliseconds);

// ---------------------------------------------------------------------------
// Threads. CREATE_SUSPENDED is not supported; the stack size is a minimum.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD WINAPI GetCurrentThreadId();
// STILL_ACTIVE while the thread runs, then its start routine's result.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// ---------------------------------------------------------------------------
// Files. Windows paths map to POSIX paths by turning each backslash into a
// slash ("..\..\cvx_i.raw" is "../../cvx_i.raw"); a drive-letter path fails
// with ERROR_INVALID_NAME. The access, sharing and disposition rules are the
// Windows ones; sharing is enforced between the handles of this process
// (POSIX has no mandatory share modes across processes). Overlapped I/O and
// templates are not supported.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile);
// Synchronous. Writes all bytes or fails: a short write (disk full, file size
// limit) returns FALSE with the error (ERROR_DISK_FULL, ERROR_FILE_TOO_LARGE)
// and the count of bytes that were written.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// Synchronous; at end of file it succeeds with 0 bytes read.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);

// ---------------------------------------------------------------------------
// Locales. The system default locale is en-US (0x409). Each thread starts
// with it; SetThreadLocale accepts LOCALE_SYSTEM_DEFAULT and
// LOCALE_USER_DEFAULT (both resolve to 0x409) and any LCID with a non-zero
// primary language.
LCID WINAPI GetThreadLocale();
BOOL WINAPI SetThreadLocale(LCID Locale);
LCID WINAPI GetSystemDefaultLCID();
LCID WINAPI GetUserDefaultLCID();

// ---------------------------------------------------------------------------
// Modules (shared objects). With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the
// name is an address inside the module; otherwise a null name is the main
// program. GetModuleFileNameW gives the module's absolute file path (a null
// module is the main program); it truncates to nSize - 1 units and fails
// with ERROR_INSUFFICIENT_BUFFER, as on Windows.
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Loading modules at run time. LoadLibraryW maps the shared object at the
// path (backslashes become slashes; a name without a slash is searched for
// the dynamic linker's way), runs its initialisers once and returns its
// HMODULE, the same value GetModuleHandleExW gives for an address inside it.
// Every successful LoadLibraryW adds a reference and must be balanced by one
// FreeLibrary; the last one unloads the module, unless the module links this
// layer (its process-wide state lives as long as the process, so such a
// module stays mapped; its finalisers run at exit). Failures: ERROR_MOD_NOT_FOUND
// (no such file), ERROR_BAD_EXE_FORMAT (not a loadable shared object, or one
// whose dependencies or symbols cannot be resolved), ERROR_INVALID_PARAMETER
// (null path). FreeLibrary of a module that LoadLibraryW did not load (or
// whose references are all freed) fails with ERROR_INVALID_HANDLE.
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// The address of the function or variable the module itself exports under
// `lpProcName`, as Windows' export table lookup gives it: a name found only
// in one of the module's dependencies is not the module's and fails with
// ERROR_PROC_NOT_FOUND, as does a hidden symbol. Lookup by ordinal (a
// "name" below 0x10000) is not supported (ERROR_NOT_SUPPORTED).
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// ---------------------------------------------------------------------------
// Registry (implemented in platform/posix/registry*.cpp). Return values are
// Win32 error codes. Deleting a key that has subkeys with RegDeleteKeyW or
// RegDeleteKeyExW fails with ERROR_ACCESS_DENIED, as on Windows.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime);
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                             LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime);
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                       HANDLE hEvent, BOOL fAsynchronous);
LSTATUS WINAPI RegFlushKey(HKEY hKey);

}  // extern "C"

// ---------------------------------------------------------------------------
// Interlocked operations on 32-bit values: sequentially consistent, return
// the resulting value (Increment/Decrement) or the previous one
// (Exchange/CompareExchange), as on Windows.
inline LONG InterlockedIncrement(LONG volatile* addend) noexcept {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) noexcept {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) noexcept {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange,
                                       LONG comparand) noexcept {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) noexcept {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) noexcept {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                               PVOID comparand) noexcept {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
