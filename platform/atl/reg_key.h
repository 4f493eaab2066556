// ATL's CRegKey: an owning wrapper of one open registry key.
//
// Written against the Win32 registry functions only, so it builds the same
// on both builds. Every operation returns the Win32 error code of the call it
// makes (ERROR_SUCCESS on success), as ATL's does.
#pragma once

#include "platform/win32_api.h"

namespace ATL {

class CRegKey {
 public:
  CRegKey() noexcept = default;
  explicit CRegKey(HKEY hKey) noexcept : m_hKey(hKey) {}
  CRegKey(CRegKey&& other) noexcept : m_hKey(other.Detach()) {}
  CRegKey& operator=(CRegKey&& other) noexcept;
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  ~CRegKey() noexcept { Close(); }

  operator HKEY() const noexcept { return m_hKey; }

  // Creates or opens `lpszKeyName` under `hKeyParent`; on success the new key
  // replaces (and closes) the one held before.
  LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
              DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
              LPSECURITY_ATTRIBUTES lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept;
  // Opens an existing key; on success it replaces (and closes) the one held.
  LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept;
  // Closes the held key, if any; returns ERROR_SUCCESS when none was held.
  LONG Close() noexcept;

  void Attach(HKEY hKey) noexcept;  // closes the key held before
  HKEY Detach() noexcept;

  // Typed reads: the stored type must match (else ERROR_INVALID_DATA).
  // DWORD and QWORD values must also have exactly their size.
  LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept;
  LONG QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept;
  // *pnBytes: capacity in, bytes stored out (the size needed with
  // ERROR_MORE_DATA). A null pValue asks for the size only.
  LONG QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept;
  // REG_SZ or REG_EXPAND_SZ (not expanded). *pnChars: capacity in units in,
  // units stored including the terminator out (the units needed with
  // ERROR_MORE_DATA). The result is always terminated.
  LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;
  // Untyped: RegQueryValueExW.
  LONG QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData, ULONG* pnBytes) noexcept;

  LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept;
  LONG SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept;
  // Writes the string with its terminator; dwType REG_SZ or REG_EXPAND_SZ.
  LONG SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType = REG_SZ) noexcept;
  LONG SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept;
  LONG SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue, ULONG nBytes) noexcept;

  LONG DeleteValue(LPCWSTR lpszValue) noexcept;
  // Deletes a subkey that has no subkeys of its own.
  LONG DeleteSubKey(LPCWSTR lpszSubKey) noexcept;
  // Deletes a subkey with everything below it.
  LONG RecurseDeleteKey(LPCWSTR lpszKey) noexcept;

  LONG EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength,
               FILETIME* pftLastWriteTime = nullptr) noexcept;
  LONG NotifyChangeKeyValue(BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                            BOOL bAsync = TRUE) noexcept;
  LONG Flush() noexcept;

  HKEY m_hKey = nullptr;
};

}  // namespace ATL
