// Modules on POSIX: shared objects and the main program, found with the
// dynamic linker. An HMODULE is the module's load base address, as on
// Windows. Modules loaded with LoadLibraryW are reference counted here and
// unloaded by their last FreeLibrary, except those that link this layer,
// which pin themselves as they load (pinContainingModule);
// GetModuleHandleExW takes no reference, so its reference-count flags have
// no effect.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/kernel_objects.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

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

// The modules LoadLibraryW loaded and not yet freed: the dynamic linker's
// handle for each HMODULE and the references LoadLibraryW handed out. The
// lock is never held across dlopen or dlclose, whose initialisers and
// finalisers may load or free modules themselves.
struct LoadedModule {
  HMODULE module;
  void* handle;
  unsigned references;
};

std::mutex& loadedLock() {
  static std::mutex lock;
  return lock;
}

std::vector<LoadedModule>& loadedModules() {
  static std::vector<LoadedModule> modules;
  return modules;
}

// The load base of the object behind a dynamic-linker handle: the base
// dladdr reports for the object's own dynamic section, so that the value
// matches what GetModuleHandleExW gives for any address inside it.
HMODULE baseOfHandle(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  Dl_info info{};
  if (map->l_ld != nullptr && dladdr(map->l_ld, &info) != 0 && info.dli_fbase != nullptr) {
    return static_cast<HMODULE>(info.dli_fbase);
  }
  return reinterpret_cast<HMODULE>(map->l_addr);
}

// A dynamic-linker handle for `module` with a reference of its own, which the
// caller drops with dlclose; null when `module` is no loaded object's base.
void* openHandleFor(HMODULE module) {
  if (module == nullptr) return nullptr;
  if (module == mainModule()) return dlopen(nullptr, RTLD_NOW);
  Dl_info info{};
  if (dladdr(module, &info) == 0 || info.dli_fbase != static_cast<void*>(module) ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

std::string posixPath(LPCWSTR path) {
  std::string out = velcvx::platform::toUtf8(velcvx::platform::WStringView(path));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

namespace velcvx::platform::detail {

bool pinContainingModule() noexcept {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&pinContainingModule), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  // The main program is never unloaded; for it the lookup finds nothing to
  // pin (or pins what stays anyway).
  void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (self == nullptr) return true;
  dlclose(self);
  return true;
}

}  // namespace velcvx::platform::detail

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string path = posixPath(lpLibFileName);
  // RTLD_LOCAL: the module's symbols resolve its own references and are not
  // offered to modules loaded later, as with a DLL's private imports.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    struct stat st {};
    const bool named = path.find('/') != std::string::npos;
    SetLastError(named && ::stat(path.c_str(), &st) == 0 ? ERROR_BAD_EXE_FORMAT
                                                         : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const HMODULE module = baseOfHandle(handle);
  if (module == nullptr) {
    dlclose(handle);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> guard(loadedLock());
    for (LoadedModule& loaded : loadedModules()) {
      if (loaded.module == module) {
        ++loaded.references;
        return module;
      }
    }
    loadedModules().push_back({module, handle, 1});
  }
  return module;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  void* handle = nullptr;
  {
    const std::lock_guard<std::mutex> guard(loadedLock());
    std::vector<LoadedModule>& modules = loadedModules();
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      if (it->module != hLibModule) continue;
      handle = it->handle;
      if (--it->references == 0) modules.erase(it);
      break;
    }
  }
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Each LoadLibraryW took one dynamic-linker reference; give one back.
  dlclose(handle);
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {  // an ordinal, or null
    SetLastError(lpProcName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  void* handle = openHandleFor(hModule);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* address = dlsym(handle, lpProcName);
  // dlsym also searches the module's dependencies; only the module's own
  // definitions are its exports.
  Dl_info info{};
  const bool own = address != nullptr && dladdr(address, &info) != 0 &&
                   info.dli_fbase == static_cast<void*>(hModule);
  dlclose(handle);
  if (!own) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  FARPROC proc = nullptr;
  static_assert(sizeof(proc) == sizeof(address));
  std::memcpy(&proc, &address, sizeof(proc));
  return proc;
}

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
