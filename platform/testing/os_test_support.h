// Test support that keeps the operating system out of the tests: a private
// temporary directory, the running program's path, environment variables
// and child processes, the same on both builds. Header only, and it needs
// no library of this project (engine tests use it too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include "platform/win32_api.h"
#else
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;
#endif

namespace velcvx::platform::os_test {

#if defined(_WIN32)
// UTF-8 to the system's wide strings (the tests' texts are well formed).
inline std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}
#endif

// True when the Windows programs run under Wine rather than Windows, which
// they tell by the version export of Wine's ntdll. Tests use it to skip
// checks of details where Wine is known to answer differently from Windows.
inline bool runningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A new, empty directory under the system's temporary directory for the
// lifetime of the object; removed with its contents afterwards. `tag` starts
// the directory's name. path() is empty when the directory could not be made.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& tag = "velcvx") {
#if defined(_WIN32)
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    static LONG counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = tag + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                               std::to_string(InterlockedIncrement(&counter)) + "_" +
                               std::to_string(GetTickCount64() % 100000);
      if (std::filesystem::create_directory(parent / name, ec)) {
        path_ = parent / name;
        return;
      }
    }
#else
    std::string pattern = "/tmp/" + tag + "_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ~TempDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Memory for `dataBytes` bytes that ends where an inaccessible page begins:
// data placed at end() - n is followed by a page that faults on any access,
// so a read one byte past it crashes in every build. Pages are zeroed.
// begin() is null when the memory could not be had.
class GuardedPages {
 public:
  explicit GuardedPages(size_t dataBytes) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
#else
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
    const size_t dataPages = (dataBytes + page - 1) / page;
    size_ = (dataPages + 1) * page;
#if defined(_WIN32)
    mapping_ = VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD previous = 0;
    if (mapping_ != nullptr &&
        !VirtualProtect(static_cast<uint8_t*>(mapping_) + dataPages * page, page, PAGE_NOACCESS,
                        &previous)) {
      release();
    }
#else
    mapping_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) mapping_ = nullptr;
    if (mapping_ != nullptr &&
        ::mprotect(static_cast<uint8_t*>(mapping_) + dataPages * page, page, PROT_NONE) != 0) {
      release();
    }
#endif
    if (mapping_ != nullptr) end_ = static_cast<uint8_t*>(mapping_) + dataPages * page;
  }
  ~GuardedPages() { release(); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  uint8_t* begin() const { return static_cast<uint8_t*>(mapping_); }
  uint8_t* end() const { return end_; }

 private:
  void release() {
    if (mapping_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    ::munmap(mapping_, size_);
#endif
    mapping_ = nullptr;
    end_ = nullptr;
  }

  void* mapping_ = nullptr;
  size_t size_ = 0;
  uint8_t* end_ = nullptr;
};

// The full path of the running program, found independently of the
// module functions under test.
inline std::filesystem::path executablePath() {
#if defined(_WIN32)
  WCHAR buffer[32768];
  DWORD size = 32768;
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer, &size)) return {};
  return std::filesystem::path(std::wstring(buffer, size));
#else
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::filesystem::path(std::string(buffer, static_cast<size_t>(n)))
               : std::filesystem::path();
#endif
}

// Sets an environment variable of this process (children inherit it), or
// removes it when `value` is null. False on failure.
inline bool setEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  // Both the C runtime's copy (getenv) and the process environment (what
  // CreateProcess hands on).
  const std::string assignment = std::string(name) + "=" + (value != nullptr ? value : "");
  if (_putenv(assignment.c_str()) != 0) return false;
  const std::wstring wideName = widen(name);
  const std::wstring wideValue = value != nullptr ? widen(value) : std::wstring();
  return SetEnvironmentVariableW(wideName.c_str(), value != nullptr ? wideValue.c_str() : nullptr) !=
         FALSE;
#else
  return value != nullptr ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
#endif
}

#if defined(_WIN32)
// A program path as the build hands it to the tests. Under Wine the build
// tree has POSIX paths ("/work/build/x.exe"), which Windows reaches through
// the Z: drive (Wine maps Z: to "/"); native paths are returned unchanged.
inline std::wstring nativeProgramPath(const std::string& path) {
  std::wstring wide = widen(path);
  if (!wide.empty() && wide.front() == L'/') wide.insert(0, L"Z:");
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// One argument quoted for a command line that the C runtime splits back into
// the same argument.
inline std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');  // before the closing quote
  quoted.push_back(L'"');
  return quoted;
}
#endif

#if defined(_WIN32)
// ---- the registry sandbox of registry_test::TempRegistryRoot ----

// The environment variable that hands a sandbox on to helper processes.
inline constexpr const char* kSandboxVariable = "VELCVX_TEST_REGISTRY_SANDBOX";

// Points this process's HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER at the subkeys of `sandbox` (a key below the real
// HKEY_CURRENT_USER), or back at the real keys when `sandbox` is null.
inline bool overridePredefinedKeys(HKEY sandbox) {
  struct Root {
    HKEY predefined;
    LPCWSTR name;
  };
  const Root roots[] = {{HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT"},
                        {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
                        {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"}};
  bool ok = true;
  for (const Root& root : roots) {
    HKEY target = nullptr;
    if (sandbox != nullptr &&
        RegCreateKeyExW(sandbox, root.name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &target,
                        nullptr) != ERROR_SUCCESS) {
      ok = false;
      continue;
    }
    if (RegOverridePredefKey(root.predefined, target) != ERROR_SUCCESS) ok = false;
    if (target != nullptr) RegCloseKey(target);
  }
  return ok;
}

// For helper processes started by a test: joins the registry sandbox of the
// test that started it (registry_test::TempRegistryRoot publishes it in
// kSandboxVariable), if there is one.
inline bool useInheritedTestRegistry() {
  const char* path = std::getenv(kSandboxVariable);
  if (path == nullptr || *path == '\0') return true;
  HKEY sandbox = nullptr;
  const std::wstring widePath = widen(path);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, KEY_ALL_ACCESS, &sandbox) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = overridePredefinedKeys(sandbox);
  RegCloseKey(sandbox);
  return ok;
}

#else
// For helper processes started by a test: the private store's root arrives
// in VELCVX_REGISTRY_ROOT with the environment, so there is nothing to do.
inline bool useInheritedTestRegistry() { return true; }
#endif

// Runs argv[0] (a path) with the arguments argv[1..] in a process of its
// own, with this process's environment, and waits for it. Its exit code, or
// -1 when it could not be started.
inline int runProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
#if defined(_WIN32)
  const std::wstring program = nativeProgramPath(argv[0]);
  std::wstring commandLine = quoteArgument(program);
  for (size_t i = 1; i < argv.size(); ++i) {
    commandLine += L" " + quoteArgument(widen(argv[i]));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL got = GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return got ? static_cast<int>(code) : -1;
#else
  std::vector<std::string> all = argv;
  std::vector<char*> args;
  for (std::string& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace velcvx::platform::os_test
