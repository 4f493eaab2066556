// Loading modules at run time: LoadLibraryW, GetProcAddress, FreeLibrary,
// against a small shared object built for these tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/win32_api.h"
#include "platform/wide_string.h"

namespace {

using velcvx::platform::toUtf8;
using velcvx::platform::toWide;
using velcvx::platform::WString;

const std::string kLibraryPath = VELCVX_MODULE_TEST_LIBRARY;
const std::string kThreadLibraryPath = VELCVX_MODULE_THREAD_TEST_LIBRARY;

// The step through void (*)() is the form compilers accept without a warning about incompatible
// function types. Nothing checks Fn against the export, so it must match the real signature.
template <class Fn>
Fn procAs(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Returns the module whose mapping contains the address, or null when none does. The lookup leaves
// the reference count alone, so the tests can call it between FreeLibrary calls without upsetting
// their counting.
HMODULE moduleHolding(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

TEST(LoadLibrary, ExportsOfTheLoadedModule) {
  const HMODULE module = LoadLibraryW(toWide(kLibraryPath).c_str());
  ASSERT_NE(module, nullptr) << "error " << GetLastError();

  const FARPROC answer = GetProcAddress(module, "velcvxModuleTestAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(procAs<int (*)()>(answer)(), 42);
  const FARPROC value = GetProcAddress(module, "velcvxModuleTestValue");
  ASSERT_NE(value, nullptr);
  // This export is a variable, so the address is read through instead of called.
  EXPECT_EQ(*reinterpret_cast<int*>(reinterpret_cast<void*>(value)), 7);

  // The HMODULE is the one the address lookup and the file-name lookup know.
  EXPECT_EQ(moduleHolding(reinterpret_cast<const void*>(answer)), module);
  WCHAR path[4096];
  const DWORD n = GetModuleFileNameW(module, path, 4096);
  ASSERT_GT(n, 0u);
  // The expected path is made canonical because the module's file name comes back with symbolic
  // links and relative parts resolved.
  EXPECT_EQ(toUtf8(velcvx::platform::WStringView(path, n)),
            std::filesystem::canonical(kLibraryPath).string());

  struct Missing {
    const char* name;
    const char* why;
  };
  // The plain POSIX lookup, dlsym on a module's handle, also searches the module's dependencies
  // and would find malloc. GetProcAddress must answer for the module's own exports.
  const Missing missing[] = {
      {"velcvxModuleTestHidden", "a hidden symbol is no export"},
      {"malloc", "found only in a dependency (the C library)"},
      {"velcvxNoSuchSymbol", "not defined anywhere"},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.why);
    // Cleared each time so that an error left by the previous name cannot satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module, m.name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  // Win32 reads such a small pointer value as an export ordinal, not as a name. The layer refuses
  // it with an error of its own, distinct from the one for a null name.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(GetProcAddress(module, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_TRUE(FreeLibrary(module));
}

TEST(LoadLibrary, EveryLoadNeedsItsFreeAndTheLastUnloads) {
  // A path in Windows spelling names the same file.
  std::string windowsPath = kLibraryPath;
  // Both spellings must lead to one module; otherwise the second load would get its own handle and
  // the reference counts below would not add up.
  for (char& c : windowsPath) {
    if (c == '/') c = '\\';
  }
  const HMODULE first = LoadLibraryW(toWide(kLibraryPath).c_str());
  ASSERT_NE(first, nullptr);
  const HMODULE second = LoadLibraryW(toWide(windowsPath).c_str());
  EXPECT_EQ(second, first) << "one module, two references";

  int unloads = 0;
  const FARPROC watch = GetProcAddress(first, "velcvxModuleTestWatchUnload");
  ASSERT_NE(watch, nullptr);
  // Hands the module the address of a local counter, which must stay alive until the module is
  // unloaded.
  procAs<void (*)(int*)>(watch)(&unloads);
  // Used purely as an address to look up. After the unload the code behind it is gone, so it must
  // not be called.
  const void* inside = reinterpret_cast<const void*>(watch);

  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(unloads, 0) << "one reference is left";
  EXPECT_EQ(moduleHolding(inside), first);
  EXPECT_NE(GetProcAddress(first, "velcvxModuleTestAnswer"), nullptr);

  // The same handle value serves for both frees, since the two loads returned one module with two
  // references.
  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(unloads, 1) << "the last FreeLibrary unloads the module";
  EXPECT_EQ(moduleHolding(inside), nullptr);
  // The handle is stale now, and the calls must recognise that instead of touching the unmapped
  // module: FreeLibrary reports an invalid handle, GetProcAddress a module not found.
  EXPECT_FALSE(FreeLibrary(first)) << "no reference left to free";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetProcAddress(first, "velcvxModuleTestAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // Loading again maps it afresh and runs its initialisers again.
  const HMODULE again = LoadLibraryW(toWide(kLibraryPath).c_str());
  ASSERT_NE(again, nullptr);
  // Looked up again because addresses from the earlier mapping ended with it.
  const FARPROC answer = GetProcAddress(again, "velcvxModuleTestAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(procAs<int (*)()>(answer)(), 42);
  EXPECT_TRUE(FreeLibrary(again));
}

// A module that links the layer keeps the layer's process-wide state (here:
// a thread that signals its handle from the layer's code as it ends), so it
// stays mapped after its last FreeLibrary: freeing it right after waiting for
// its threads must not pull the code from under them.
TEST(LoadLibrary, AModuleHoldingTheLayerStaysMapped) {
  const HMODULE module = LoadLibraryW(toWide(kThreadLibraryPath).c_str());
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  int unloads = 0;
  const FARPROC watch = GetProcAddress(module, "velcvxModuleTestWatchUnload");
  const FARPROC run = GetProcAddress(module, "velcvxModuleTestRunThread");
  ASSERT_NE(watch, nullptr);
  ASSERT_NE(run, nullptr);
  procAs<void (*)(int*)>(watch)(&unloads);
  EXPECT_EQ(GetProcAddress(module, "CreateThread"), nullptr) << "the layer inside stays private";
  // Repeated so that the FreeLibrary below follows closely on a series of ended threads, the
  // situation the pinning is for.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(procAs<int (*)()>(run)(), 5);

  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(unloads, 0) << "pinned, not unloaded";
  EXPECT_EQ(moduleHolding(reinterpret_cast<const void*>(run)), module);
  // References are counted apart from the mapping: the module is still found by address, yet there
  // is nothing left to free.
  EXPECT_FALSE(FreeLibrary(module)) << "its references are all freed";

  const HMODULE again = LoadLibraryW(toWide(kThreadLibraryPath).c_str());
  // The mapping never went away, so the handle is the same. The load still takes a new reference,
  // which the FreeLibrary below gives back.
  EXPECT_EQ(again, module);
  EXPECT_EQ(procAs<int (*)()>(GetProcAddress(again, "velcvxModuleTestRunThread"))(), 5);
  EXPECT_TRUE(FreeLibrary(again));
  // The pointer is still callable because the module stays mapped. The module outlives this test,
  // so it must let go of `unloads` before that local goes out of scope.
  procAs<void (*)(int*)>(watch)(nullptr);
}

TEST(LoadLibrary, FailuresSayWhy) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process id keeps test programs that run at the same time from sharing the file.
  const std::filesystem::path text = dir / ("velcvx-not-a-module-" + std::to_string(getpid()));
  {
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a shared object\n", f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    DWORD error;
  };
  // The first path names a directory and the second is a bare name for the loader to search for;
  // both end in the same error. The text file exists but is no module, which has to be told apart
  // from a missing one.
  const Case cases[] = {
      {(dir / "velcvx-no-such-module.so").string(), ERROR_MOD_NOT_FOUND},
      {"velcvx-no-such-module-on-the-search-path.so", ERROR_MOD_NOT_FOUND},
      {text.string(), ERROR_BAD_EXE_FORMAT},
      {"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(toWide(c.path).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Removed once the cases are done, as the ERROR_BAD_EXE_FORMAT case needs the file to be there.
  std::filesystem::remove(text);

  // Modules the layer did not load have no references to free.
  HMODULE mainProgram = nullptr;
  // A null name asks for the main program's own module. Its handle is valid, so the refusal below
  // is about who loaded it, not about a bad value.
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &mainProgram));
  EXPECT_FALSE(FreeLibrary(mainProgram));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
