// Thread locale and module lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os_services.h"
#include "platform/testing/os_test_support.h"
#include "platform/win32_api.h"
#include "platform/wide_string.h"

namespace {

TEST(ThreadLocale, PerThreadWithSystemDefault) {
  EXPECT_EQ(GetSystemDefaultLCID(), 0x409u);  // scripts/windows-test.sh runs Wine in en-US
  const LCID before = GetThreadLocale();
  EXPECT_EQ(before, 0x409u);

  ASSERT_TRUE(SetThreadLocale(0x407));  // de-DE
  EXPECT_EQ(GetThreadLocale(), 0x407u);
  LCID other = 0;
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, 0x409u) << "another thread keeps its own locale";

  ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
#if !defined(_WIN32)  // this layer refuses 0; the system takes it for a default
  EXPECT_FALSE(SetThreadLocale(0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
  ASSERT_TRUE(SetThreadLocale(before));
}

void markerFunction() {}

std::string executable() {
  const std::u8string utf8 = velcvx::platform::os_test::executablePath().u8string();
  return std::string(utf8.begin(), utf8.end());
}

TEST(Module, FileNameOfTheModuleHoldingAnAddress) {
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&markerFunction), &module));
  ASSERT_NE(module, nullptr);
  HMODULE mainProgram = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &mainProgram));
  EXPECT_EQ(module, mainProgram) << "the test links the layer statically";

  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(velcvx::platform::toUtf8(velcvx::platform::WStringView(path, n)), executable());
  EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), n);

  WCHAR small[4];
  EXPECT_EQ(GetModuleFileNameW(module, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  if (!velcvx::platform::os_test::runningUnderWine()) {  // Wine truncates as Windows XP did
    EXPECT_EQ(small[3], 0) << "truncated with a terminator";
  }

  int data = 0;
  HMODULE none = nullptr;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(&data), &none));
  EXPECT_EQ(none, nullptr);
}

}  // namespace

// File names travel as UTF-8 through the tools: a name outside every ANSI
// code page comes back as it went in, and names a file that can be opened.
TEST(OsServices, Utf8NamesRoundTripAndOpen) {
  const std::string name = "n\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xce\xa9.txt";  // né-日本-Ω.txt
  const std::filesystem::path path = velcvx::platform::pathFromUtf8(name);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(velcvx::platform::utf8Name(path), name);
#if defined(_WIN32)
  // Windows names are UTF-16: bytes that are not UTF-8 name no file.
  EXPECT_TRUE(velcvx::platform::pathFromUtf8("\xff\xfe").empty());
#else
  // POSIX names are bytes: any of them is a name.
  EXPECT_EQ(velcvx::platform::pathFromUtf8("\xff\xfe"), std::filesystem::path("\xff\xfe"));
#endif

  velcvx::platform::os_test::TempDirectory dir("os-services");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path file = dir.path() / path;
  { std::ofstream(file, std::ios::binary) << "x"; }
  std::FILE* f = velcvx::platform::openForReading(velcvx::platform::utf8Name(file));
  ASSERT_NE(f, nullptr) << "cannot open " << velcvx::platform::utf8Name(file);
  EXPECT_EQ(std::fgetc(f), 'x');
  std::fclose(f);
  EXPECT_EQ(velcvx::platform::openForReading(velcvx::platform::utf8Name(dir.path() / "missing")), nullptr);
}

TEST(OsServices, ProgramNamesFollowTheSystem) {
  EXPECT_EQ(velcvx::platform::programFileName("cvx"),
            velcvx::platform::kLoadsElfModules ? "cvx" : "cvx.exe");
}
