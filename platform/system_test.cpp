// Thread locale and module lookup.
#include <gtest/gtest.h>

#include <string>
#include <thread>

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
