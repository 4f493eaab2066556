// ATL's CAtlFile: an owning wrapper of one file handle, with HRESULT results.
//
// Written against CreateFileW/WriteFile/ReadFile/CloseHandle only, so it
// builds the same on both builds. An empty CAtlFile holds a null handle.
#pragma once

#include "platform/win32_api.h"

namespace ATL {

class CAtlFile {
 public:
  CAtlFile() noexcept = default;
  explicit CAtlFile(HANDLE hFile) noexcept : m_h(hFile) {}
  CAtlFile(CAtlFile&& other) noexcept : m_h(other.Detach()) {}
  CAtlFile& operator=(CAtlFile&& other) noexcept;
  CAtlFile(const CAtlFile&) = delete;
  CAtlFile& operator=(const CAtlFile&) = delete;
  ~CAtlFile() noexcept { Close(); }

  operator HANDLE() const noexcept { return m_h; }

  // CreateFileW; on success the new handle replaces (and closes) the one held.
  // Failure: HRESULT_FROM_WIN32 of the last error, and nothing is held.
  HRESULT Create(LPCWSTR szFilename, DWORD dwDesiredAccess, DWORD dwShareMode,
                 DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes = FILE_ATTRIBUTE_NORMAL,
                 LPSECURITY_ATTRIBUTES lpsa = nullptr, HANDLE hTemplateFile = nullptr) noexcept;

  // One synchronous write of all bytes; a short write is a failure
  // (HRESULT_FROM_WIN32 of the last error). pnBytesWritten may be null.
  HRESULT Write(LPCVOID pBuffer, DWORD nBufSize, DWORD* pnBytesWritten = nullptr) noexcept;
  HRESULT Read(LPVOID pBuffer, DWORD nBufSize, DWORD& nBytesRead) noexcept;
  HRESULT Flush() noexcept;
  HRESULT GetSize(ULONGLONG& nLen) const noexcept;

  // Closes the held handle, if any.
  void Close() noexcept;
  void Attach(HANDLE hFile) noexcept;  // closes the handle held before
  HANDLE Detach() noexcept;

  HANDLE m_h = nullptr;
};

}  // namespace ATL
