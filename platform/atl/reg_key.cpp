/*
 * Holds one registry key handle and wraps the Win32 registry calls on it. Create and Open obtain a
 * handle and pass it to Attach, which closes the one held before; Detach gives the handle up
 * without closing it. The typed readers go through QueryValue and check the stored type, and the
 * typed writers go through SetValue. Errors are returned directly as Win32 codes, and
 * RecurseDeleteKey combines these operations to remove a whole subtree.
 */
#include "platform/atl/reg_key.h"

#include <cstring>

#include "platform/wide_string.h"

namespace ATL {

CRegKey& CRegKey::operator=(CRegKey&& other) noexcept {
  // Detach empties the source first, so the two objects never both own the handle; Attach then
  // closes the key held here.
  if (this != &other) Attach(other.Detach());
  return *this;
}

LONG CRegKey::Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecAttr,
                     LPDWORD lpdwDisposition) noexcept {
  DWORD disposition = 0;
  HKEY key = nullptr;
  const LONG rc = RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired,
                                  lpSecAttr, &key, &disposition);
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  // The new handle replaces the old one only on success, so a failed call leaves the current key
  // open.
  if (rc == ERROR_SUCCESS) Attach(key);
  return rc;
}

LONG CRegKey::Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired) noexcept {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &key);
  // The old key is closed only after the new one is open, so this object's own handle may be
  // passed as the parent.
  if (rc == ERROR_SUCCESS) Attach(key);
  return rc;
}

LONG CRegKey::Close() noexcept {
  if (m_hKey == nullptr) return ERROR_SUCCESS;
  const LONG rc = RegCloseKey(m_hKey);
  // Cleared even if RegCloseKey fails, so the same handle is not closed twice.
  m_hKey = nullptr;
  return rc;
}

void CRegKey::Attach(HKEY hKey) noexcept {
  // Without this check, attaching the handle already held would close it and then store the closed
  // handle.
  if (hKey == m_hKey) return;
  Close();
  m_hKey = hKey;
}

HKEY CRegKey::Detach() noexcept {
  HKEY key = m_hKey;
  m_hKey = nullptr;
  // From here on the caller has to close the handle.
  return key;
}

LONG CRegKey::QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData,
                         ULONG* pnBytes) noexcept {
  DWORD size = pnBytes != nullptr ? *pnBytes : 0;
  const LONG rc = RegQueryValueExW(m_hKey, pszValueName, nullptr, pdwType,
                                   static_cast<LPBYTE>(pData), pnBytes != nullptr ? &size : nullptr);
  // Written on failure too: with ERROR_MORE_DATA it carries the size the caller needs.
  if (pnBytes != nullptr) *pnBytes = size;
  return rc;
}

LONG CRegKey::QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept {
  DWORD type = REG_NONE;
  DWORD value = 0;
  ULONG size = sizeof(value);
  const LONG rc = QueryValue(pszValueName, &type, &value, &size);
  if (rc != ERROR_SUCCESS) return rc;
  // A value marked REG_DWORD can still hold fewer bytes; one of 2 bytes ends here. dwValue is
  // assigned only after both checks, so it is unchanged on failure.
  if (type != REG_DWORD || size != sizeof(value)) return ERROR_INVALID_DATA;
  dwValue = value;
  return ERROR_SUCCESS;
}

LONG CRegKey::QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept {
  DWORD type = REG_NONE;
  ULONGLONG value = 0;
  ULONG size = sizeof(value);
  const LONG rc = QueryValue(pszValueName, &type, &value, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_QWORD || size != sizeof(value)) return ERROR_INVALID_DATA;
  qwValue = value;
  return ERROR_SUCCESS;
}

LONG CRegKey::QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept {
  if (pnBytes == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = REG_NONE;
  const LONG rc = QueryValue(pszValueName, &type, pValue, pnBytes);
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
  // Checked for ERROR_MORE_DATA as well, so a short buffer on a string value reports the wrong
  // type and not a size to retry with.
  if (type != REG_BINARY) return ERROR_INVALID_DATA;
  return rc;
}

// pnChars counts WCHARs, terminator included: capacity on entry, length or needed capacity on
// return. A null pszValue asks for the size only.
LONG CRegKey::QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept {
  if (pnChars == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG capacity = *pnChars;
  ULONG bytes = pszValue != nullptr ? capacity * static_cast<ULONG>(sizeof(WCHAR)) : 0;
  DWORD type = REG_NONE;
  const LONG rc = QueryValue(pszValueName, &type, pszValue, &bytes);
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // Rounds an odd byte count up: with 2-byte WCHARs, 5 bytes give 3 units and 6 bytes also give 3.
  const ULONG units = (bytes + 1) / static_cast<ULONG>(sizeof(WCHAR));
  if (pszValue == nullptr) {  // size query: room for a terminator the data may lack
    *pnChars = units + 1;
    return ERROR_SUCCESS;
  }
  if (rc == ERROR_MORE_DATA) {
    *pnChars = units + 1;
    return ERROR_MORE_DATA;
  }
  // "abc" stored with its terminator is 8 bytes, or 4 units, and 4 is reported. The units > 0 test
  // keeps an empty value from being read at index -1.
  if (units > 0 && pszValue[units - 1] == 0) {
    *pnChars = units;
    return ERROR_SUCCESS;
  }
  // Stored without a terminator: add one if it fits.
  *pnChars = units + 1;
  // "abc" stored without a terminator is 3 units: a capacity of 3 fails and reports 4, while a
  // capacity of 4 gets the null at index 3.
  if (units >= capacity) return ERROR_MORE_DATA;
  pszValue[units] = 0;
  return ERROR_SUCCESS;
}

LONG CRegKey::SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue,
                       ULONG nBytes) noexcept {
  return RegSetValueExW(m_hKey, pszValueName, 0, dwType, static_cast<const BYTE*>(pValue), nBytes);
}

LONG CRegKey::SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept {
  return SetValue(pszValueName, REG_DWORD, &dwValue, sizeof(dwValue));
}

LONG CRegKey::SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept {
  return SetValue(pszValueName, REG_QWORD, &qwValue, sizeof(qwValue));
}

LONG CRegKey::SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType) noexcept {
  if (pszValue == nullptr || (dwType != REG_SZ && dwType != REG_EXPAND_SZ)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The registry stores exactly the bytes it is given, so the terminator is counted: "abc" is 4
  // units, 8 bytes.
  const size_t units = velcvx::platform::wideLength(pszValue) + 1;
  return SetValue(pszValueName, dwType, pszValue, static_cast<ULONG>(units * sizeof(WCHAR)));
}

LONG CRegKey::SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept {
  return SetValue(pszValueName, REG_BINARY, pValue, nBytes);
}

LONG CRegKey::DeleteValue(LPCWSTR lpszValue) noexcept {
  return RegDeleteValueW(m_hKey, lpszValue);
}

LONG CRegKey::DeleteSubKey(LPCWSTR lpszSubKey) noexcept {
  // RegDeleteKeyW refuses a key that still has subkeys; RecurseDeleteKey empties the key first.
  return RegDeleteKeyW(m_hKey, lpszSubKey);
}

// Deletes depth first and stops at the first error, so a failure can leave the subtree partly
// deleted.
LONG CRegKey::RecurseDeleteKey(LPCWSTR lpszKey) noexcept {
  CRegKey key;
  LONG rc = key.Open(m_hKey, lpszKey, KEY_READ | KEY_WRITE);
  if (rc != ERROR_SUCCESS) return rc;
  // Always enumerate index 0: each deletion shifts the remaining subkeys.
  WCHAR name[256];
  for (;;) {
    // Reset on every pass because EnumKey overwrites it with the length of the name found; 256
    // leaves room for a 255-character key name and its terminator.
    DWORD length = 256;
    rc = key.EnumKey(0, name, &length);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    rc = key.RecurseDeleteKey(name);
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Closed before the deletion because Windows keeps a deleted key around until its last open
  // handle is closed.
  key.Close();
  return DeleteSubKey(lpszKey);
}

LONG CRegKey::EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength,
                      FILETIME* pftLastWriteTime) noexcept {
  FILETIME unused{};
  return RegEnumKeyExW(m_hKey, iIndex, pszName, pnNameLength, nullptr, nullptr, nullptr,
                       pftLastWriteTime != nullptr ? pftLastWriteTime : &unused);
}

LONG CRegKey::NotifyChangeKeyValue(BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                   BOOL bAsync) noexcept {
  // With bAsync set, the call returns at once and hEvent is signalled on a change; otherwise it
  // blocks until one happens. Each call reports a single change, so call it again to keep
  // watching.
  return RegNotifyChangeKeyValue(m_hKey, bWatchSubtree, dwNotifyFilter, hEvent, bAsync);
}

LONG CRegKey::Flush() noexcept { return RegFlushKey(m_hKey); }

}  // namespace ATL
