// Files on POSIX: CreateFileW, ReadFile, WriteFile and friends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "platform/posix/kernel_objects.h"
#include "platform/wide_string.h"

using velcvx::platform::detail::KernelObject;
using velcvx::platform::detail::ObjectKind;

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Access and sharing of one open handle, as CreateFileW was asked.
struct OpenMode {
  bool read;
  bool write;
  DWORD share;
};

// The open handles of this process per file, for share-mode checks.
struct ShareTable {
  std::mutex mutex;
  std::multimap<FileId, OpenMode> opens;
};

ShareTable& shareTable() {
  static ShareTable* t = new ShareTable;
  return *t;
}

// Drops one share entry equal to `mode` (equal entries are interchangeable).
void releaseShare(const FileId& id, const OpenMode& mode) {
  ShareTable& t = shareTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto [first, last] = t.opens.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second.read == mode.read && it->second.write == mode.write &&
        it->second.share == mode.share) {
      t.opens.erase(it);
      return;
    }
  }
}

struct FileObject : KernelObject {
  FileObject(int f, FileId i, OpenMode m) : KernelObject(ObjectKind::File), fd(f), id(i), mode(m) {}
  ~FileObject() override {
    releaseShare(id, mode);
    ::close(fd);
  }
  const int fd;
  const FileId id;
  const OpenMode mode;
};

// An open (requested) is compatible with an existing one (held) when each
// side's sharing allows the other side's access.
bool compatible(const OpenMode& requested, const OpenMode& held) {
  if (requested.read && (held.share & FILE_SHARE_READ) == 0) return false;
  if (requested.write && (held.share & FILE_SHARE_WRITE) == 0) return false;
  if (held.read && (requested.share & FILE_SHARE_READ) == 0) return false;
  if (held.write && (requested.share & FILE_SHARE_WRITE) == 0) return false;
  return true;
}

// "..\..\x.raw" -> "../../x.raw". False for names that cannot map: not
// valid UTF-16, empty, a drive letter, or an embedded NUL.
bool toPosixPath(LPCWSTR windowsPath, std::string& out) {
  const velcvx::platform::WStringView view(windowsPath,
                                           velcvx::platform::wideLength(windowsPath));
  if (!velcvx::platform::wideToUtf8(view, out) || out.empty()) return false;
  if (out.size() >= 2 && out[1] == ':') return false;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return true;
}

// ENOENT means a missing file when the parent directory exists, and a
// missing path otherwise, as Windows reports them.
DWORD missingError(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND
                                                                    : ERROR_PATH_NOT_FOUND;
}

std::shared_ptr<FileObject> lookupFile(HANDLE h) {
  return std::static_pointer_cast<FileObject>(
      velcvx::platform::detail::lookupHandle(h, ObjectKind::File));
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile) {
  using velcvx::platform::detail::win32ErrorFromErrno;
  if (lpFileName == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (hTemplateFile != nullptr || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  if (lpFileName[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!toPosixPath(lpFileName, path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const bool all = (dwDesiredAccess & GENERIC_ALL) != 0;
  const OpenMode mode{all || (dwDesiredAccess & GENERIC_READ) != 0,
                      all || (dwDesiredAccess & GENERIC_WRITE) != 0,
                      dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
  int flags = O_CLOEXEC | (mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY);

  bool mayCreate = false;
  bool exclusive = false;
  bool truncate = false;
  switch (dwCreationDisposition) {
    case CREATE_NEW: mayCreate = exclusive = true; break;
    case CREATE_ALWAYS: mayCreate = truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mayCreate = true; break;
    case TRUNCATE_EXISTING:
      if (!mode.write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }

  // Open without O_TRUNC: the share check must come before any truncation.
  bool existed = true;
  int fd = -1;
  if (exclusive) {
    fd = openRetrying(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    existed = false;
  } else {
    fd = openRetrying(path.c_str(), flags, 0);
    if (fd < 0 && errno == ENOENT && mayCreate) {
      fd = openRetrying(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      existed = false;
      if (fd < 0 && errno == EEXIST) {  // created by someone else meanwhile
        fd = openRetrying(path.c_str(), flags, 0);
        existed = true;
      }
    }
  }
  if (fd < 0) {
    SetLastError(errno == ENOENT ? missingError(path) : win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const DWORD error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : win32ErrorFromErrno(errno);
    ::close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  const FileId id{st.st_dev, st.st_ino};
  {
    ShareTable& t = shareTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto [first, last] = t.opens.equal_range(id);
    for (auto it = first; it != last; ++it) {
      if (!compatible(mode, it->second)) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
    t.opens.emplace(id, mode);
  }

  std::shared_ptr<FileObject> file;
  try {
    file = std::make_shared<FileObject>(fd, id, mode);
  } catch (const std::bad_alloc&) {
    releaseShare(id, mode);
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // From here the file object owns fd and its share entry.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = velcvx::platform::detail::insertHandle(std::move(file));
  if (h == nullptr) return INVALID_HANDLE_VALUE;
  // CREATE_ALWAYS and OPEN_ALWAYS tell whether the file was there before.
  const bool reportsExisting =
      dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  std::shared_ptr<FileObject> file = lookupFile(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!file->mode.write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* bytes = static_cast<const unsigned char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    const ssize_t n = ::write(file->fd, bytes + done, nNumberOfBytesToWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
      SetLastError(velcvx::platform::detail::win32ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) {  // no progress and no error: treat as a full device
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  std::shared_ptr<FileObject> file = lookupFile(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!file->mode.read) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = static_cast<unsigned char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    const ssize_t n = ::read(file->fd, bytes + done, nNumberOfBytesToRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
      SetLastError(velcvx::platform::detail::win32ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;  // end of file
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<FileObject> file = lookupFile(hFile);
  if (!file) return FALSE;
  if (::fsync(file->fd) != 0) {
    SetLastError(velcvx::platform::detail::win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  std::shared_ptr<FileObject> file = lookupFile(hFile);
  if (!file) return FALSE;
  struct stat st {};
  if (lpFileSize == nullptr || ::fstat(file->fd, &st) != 0) {
    SetLastError(lpFileSize == nullptr ? ERROR_INVALID_PARAMETER
                                       : velcvx::platform::detail::win32ErrorFromErrno(errno));
    return FALSE;
  }
  lpFileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
  std::shared_ptr<FileObject> file = lookupFile(hFile);
  if (!file) return FALSE;
  int whence = SEEK_SET;
  switch (dwMoveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  const off_t pos = ::lseek(file->fd, static_cast<off_t>(liDistanceToMove.QuadPart), whence);
  if (pos < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK
                                 : velcvx::platform::detail::win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = static_cast<LONGLONG>(pos);
  return TRUE;
}

}  // extern "C"
