// cli_files.h on Windows: the same contracts through the Win32 file
// functions (a file is published whole by MoveFileExW), and no --store.
#include <io.h>

#include <cerrno>
#include <filesystem>

#include "platform/win32_api.h"
#include "platform/os_services.h"
#include "toolkit/cli_files.h"

namespace velcvx::tools::cli {

namespace {

constexpr const char* kExists = "the file exists (use --force to replace it)";

std::string systemMessage(DWORD error) {
  return "Windows error " + std::to_string(error);
}

// An empty result is how the caller recognises a name it cannot convert.
std::wstring wideOf(const std::string& utf8) { return platform::pathFromUtf8(utf8).wstring(); }

}  // namespace

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                         std::string& problem) {
  const std::wstring target = wideOf(path);
  if (target.empty()) {
    problem = "the name is not valid UTF-8";
    return false;
  }
  // Refuses early, before a temporary file is made. The move below settles the case of a file that
  // appears after this check.
  if (!replace && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    problem = kExists;
    return false;
  }
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW fails if the name is taken, so a leftover file is not overwritten and the next
  // number is tried; any other error ends the loop. For "out.bin" in process 42 the second try is
  // "out.bin.tmp-42-1".
  for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(attempt);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    problem = systemMessage(GetLastError());
    return false;
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so large buffers go out in pieces of at most 1 GiB: 2.5 GiB
    // takes three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    ok = WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written == chunk;
    done += written;
  }
  // Flushed before the move, so that the final name is not given to data still waiting in the
  // cache.
  ok = ok && FlushFileBuffers(file);
  // Taken before CloseHandle, which may change the last error.
  DWORD error = ok ? 0 : GetLastError();
  // The file was opened without sharing, so the handle must be closed before the file can be moved
  // or deleted.
  CloseHandle(file);
  if (ok) {
    // Without replace, MoveFileExW refuses a target that appeared meanwhile.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    ok = MoveFileExW(temp.c_str(), target.c_str(), flags);
    if (!ok) error = GetLastError();
  }
  if (!ok) {
    // Covers a failed write, flush or move; the target has not been touched by then.
    DeleteFileW(temp.c_str());
    problem = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? kExists
                                                                          : systemMessage(error);
  }
  return ok;
}

bool useExistingStore(const std::string&, std::string& problem) {
  problem = "--store names a registry store of the Linux build; on Windows cvx works on the "
            "registry itself";
  return false;
}

}  // namespace velcvx::tools::cli
