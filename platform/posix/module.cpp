// Modules on POSIX: shared objects and the main program, found with the
// dynamic linker. An HMODULE is the module's load base address, as on
// Windows. Modules are never unloaded by this layer, so the reference-count
// flags of GetModuleHandleExW have no effect.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/win32_api.h"
#include "platform/wide_string.h"

namespace {

// The main program's load base: the first object dl_iterate_phdr reports,
// at its lowest loadable segment.
int findMainBase(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      const uintptr_t start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      if (start < lowest) lowest = start;
    }
  }
  *static_cast<uintptr_t*>(data) = lowest & ~static_cast<uintptr_t>(getpagesize() - 1);
  return 1;  // stop after the first object
}

HMODULE mainModule() {
  uintptr_t base = 0;
  dl_iterate_phdr(findMainBase, &base);
  return reinterpret_cast<HMODULE>(base);
}

bool executablePath(std::string& out) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  out.assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

extern "C" {

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (phModule == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    Dl_info info{};
    if (lpModuleName == nullptr || dladdr(lpModuleName, &info) == 0 ||
        info.dli_fbase == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    *phModule = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
  }
  if (lpModuleName != nullptr) {  // lookup by name is not needed by the product
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *phModule = mainModule();
  return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path;
  if (hModule == nullptr || hModule == mainModule()) {
    if (!executablePath(path)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  } else {
    Dl_info info{};
    if (dladdr(hModule, &info) == 0 || info.dli_fbase != static_cast<void*>(hModule) ||
        info.dli_fname == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    char* resolved = ::realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = resolved;
    std::free(resolved);
  }
  const velcvx::platform::WString wide = velcvx::platform::toWide(path);
  // Truncated copies keep a terminator and report the buffer as too small.
  if (wide.size() >= nSize) {
    wide.copy(lpFilename, nSize - 1);
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  wide.copy(lpFilename, wide.size());
  lpFilename[wide.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

}  // extern "C"
