/*
 * Wraps Win32 file calls on one owned handle and turns their failures into HRESULTs. Ownership
 * changes go through Attach and Detach, so a replaced handle is closed and a released one is
 * forgotten.
 */
#include "platform/atl/atl_file.h"

namespace ATL {
namespace {

HRESULT lastErrorResult() {
  const DWORD error = GetLastError();
  // HRESULT_FROM_WIN32(0) is S_OK, so a failed call that left no error code would otherwise look
  // like success.
  return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

}  // namespace

CAtlFile& CAtlFile::operator=(CAtlFile&& other) noexcept {
  if (this != &other) Attach(other.Detach());
  return *this;
}

HRESULT CAtlFile::Create(LPCWSTR szFilename, DWORD dwDesiredAccess, DWORD dwShareMode,
                         DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                         LPSECURITY_ATTRIBUTES lpsa, HANDLE hTemplateFile) noexcept {
  HANDLE h = CreateFileW(szFilename, dwDesiredAccess, dwShareMode, lpsa, dwCreationDisposition,
                         dwFlagsAndAttributes, hTemplateFile);
  if (h == INVALID_HANDLE_VALUE) return lastErrorResult();
  Attach(h);
  return S_OK;
}

HRESULT CAtlFile::Write(LPCVOID pBuffer, DWORD nBufSize, DWORD* pnBytesWritten) noexcept {
  DWORD written = 0;
  const BOOL ok = WriteFile(m_h, pBuffer, nBufSize, &written, nullptr);
  if (pnBytesWritten != nullptr) *pnBytesWritten = written;
  if (!ok) return lastErrorResult();
  // WriteFile can succeed with a short count: 3 of 4 bytes gives ERROR_DISK_FULL here.
  return written == nBufSize ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

HRESULT CAtlFile::Read(LPVOID pBuffer, DWORD nBufSize, DWORD& nBytesRead) noexcept {
  nBytesRead = 0;
  if (!ReadFile(m_h, pBuffer, nBufSize, &nBytesRead, nullptr)) return lastErrorResult();
  return S_OK;
}

HRESULT CAtlFile::Flush() noexcept {
  return FlushFileBuffers(m_h) ? S_OK : lastErrorResult();
}

HRESULT CAtlFile::GetSize(ULONGLONG& nLen) const noexcept {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(m_h, &size)) return lastErrorResult();
  nLen = static_cast<ULONGLONG>(size.QuadPart);
  return S_OK;
}

void CAtlFile::Close() noexcept {
  if (m_h != nullptr) {
    ::CloseHandle(m_h);
    m_h = nullptr;
  }
}

void CAtlFile::Attach(HANDLE hFile) noexcept {
  // Without this check, attaching the handle already held would close it and then keep it.
  if (hFile == m_h) return;
  Close();
  m_h = hFile;
}

HANDLE CAtlFile::Detach() noexcept {
  HANDLE h = m_h;
  // Clearing the member stops the destructor from closing a handle the caller now owns.
  m_h = nullptr;
  return h;
}

}  // namespace ATL
