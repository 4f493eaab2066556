// CRegKey's typed reads and writes, and key deletion, on a private registry.
#include "platform/atl/reg_key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"

namespace {

using velcvx::platform::WString;

// SetUp opens key_ before each test body; a failed ASSERT there makes GoogleTest skip the body, so
// the tests need not check the handle.
class RegKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(key_.Create(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Velmora\\Test")), ERROR_SUCCESS);
  }
  void TearDown() override { key_.Close(); }

  // Declared before key_, so it is built first and destroyed last; TearDown has closed the key by
  // then.
  velcvx::platform::registry_test::TempRegistryRoot registry_;
  ATL::CRegKey key_;
};

TEST_F(RegKeyTest, TypedReadsCheckTypeAndSize) {
  // These are the bytes of a little-endian DWORD 1, so Binary4 can fail a DWORD read on its type
  // alone.
  const BYTE four[4] = {1, 0, 0, 0};
  ASSERT_EQ(key_.SetDWORDValue(WSTR("Dword"), 1), ERROR_SUCCESS);
  ASSERT_EQ(key_.SetBinaryValue(WSTR("Binary4"), four, 4), ERROR_SUCCESS);
  // SetValue takes type and size separately, which lets the test store a REG_DWORD that is two
  // bytes short.
  ASSERT_EQ(key_.SetValue(WSTR("ShortDword"), REG_DWORD, four, 2), ERROR_SUCCESS);
  ASSERT_EQ(key_.SetStringValue(WSTR("Text"), WSTR("1")), ERROR_SUCCESS);
  // Needs more than 32 bits: a read cut to a DWORD would give 0x23456789.
  ASSERT_EQ(key_.SetQWORDValue(WSTR("Qword"), 0x123456789ull), ERROR_SUCCESS);

  struct Case {
    LPCWSTR name;
    LONG dwordResult;
  };
  const Case cases[] = {
      {WSTR("Dword"), ERROR_SUCCESS},
      {WSTR("Binary4"), ERROR_INVALID_DATA},     // a DWORD's bytes, but REG_BINARY
      {WSTR("ShortDword"), ERROR_INVALID_DATA},  // REG_DWORD of 2 bytes
      {WSTR("Text"), ERROR_INVALID_DATA},
      {WSTR("Qword"), ERROR_MORE_DATA},          // 8 bytes do not fit the DWORD buffer
      {WSTR("Missing"), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(velcvx::platform::toUtf8(c.name));
    // 77 differs from the stored 1, so a write to the output by a failing read would show.
    DWORD value = 77;
    EXPECT_EQ(key_.QueryDWORDValue(c.name, value), c.dwordResult);
    EXPECT_EQ(value, c.dwordResult == ERROR_SUCCESS ? 1u : 77u) << "untouched on failure";
  }
  ULONGLONG q = 0;
  EXPECT_EQ(key_.QueryQWORDValue(WSTR("Qword"), q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x123456789ull);

  BYTE buffer[4] = {};
  ULONG size = sizeof(buffer);
  EXPECT_EQ(key_.QueryBinaryValue(WSTR("Binary4"), buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  // Two bytes cannot hold the four stored; size is both input and output, so the failing call
  // replaces the 2 with 4.
  size = 2;
  EXPECT_EQ(key_.QueryBinaryValue(WSTR("Binary4"), buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u) << "the size needed";
  // Four bytes are enough for the DWORD, which leaves the type as the reason for the failure.
  size = sizeof(buffer);
  EXPECT_EQ(key_.QueryBinaryValue(WSTR("Dword"), buffer, &size), ERROR_INVALID_DATA);
}

TEST_F(RegKeyTest, StringReadsAreAlwaysTerminated) {
  ASSERT_EQ(key_.SetStringValue(WSTR("Name"), WSTR("Clarivox")), ERROR_SUCCESS);
  // Stored without a terminator, as other writers may do.
  ASSERT_EQ(key_.SetValue(WSTR("Raw"), REG_SZ, WSTR("abc"), 6), ERROR_SUCCESS);
  ASSERT_EQ(key_.SetStringValue(WSTR("Expand"), WSTR("%X%"), REG_EXPAND_SZ), ERROR_SUCCESS);
  struct Case {
    LPCWSTR name;
    ULONG capacity;
    LONG result;
    ULONG chars;
    const char* text;
  };
  // Clarivox has 8 units and is stored with its terminator, so a capacity of 9 fits exactly and 8
  // does not. With ERROR_MORE_DATA the expected size is the stored units plus one for a
  // terminator, even where the data has its own: 9 + 1 = 10 for Name, 3 + 1 = 4 for Raw.
  const Case cases[] = {
      {WSTR("Name"), 64, ERROR_SUCCESS, 9, "Clarivox"},
      {WSTR("Name"), 9, ERROR_SUCCESS, 9, "Clarivox"},
      {WSTR("Name"), 8, ERROR_MORE_DATA, 10, nullptr},
      {WSTR("Raw"), 64, ERROR_SUCCESS, 4, "abc"},
      {WSTR("Raw"), 3, ERROR_MORE_DATA, 4, nullptr},
      {WSTR("Expand"), 64, ERROR_SUCCESS, 4, "%X%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << velcvx::platform::toUtf8(c.name) << " " << c.capacity);
    WCHAR buffer[64];
    ULONG chars = c.capacity;
    EXPECT_EQ(key_.QueryStringValue(c.name, buffer, &chars), c.result);
    if (c.text != nullptr) {
      EXPECT_EQ(chars, c.chars);
      EXPECT_EQ(velcvx::platform::toUtf8(buffer), c.text);
    } else {
      // The size needed; the system's registry may ask for one unit more
      // than the data and a terminator. A read with that size succeeds.
      EXPECT_GE(chars, c.chars);
      EXPECT_LE(chars, c.chars + 1);
      ULONG retry = chars;
      EXPECT_EQ(key_.QueryStringValue(c.name, buffer, &retry), ERROR_SUCCESS);
    }
  }
  ULONG needed = 0;
  EXPECT_EQ(key_.QueryStringValue(WSTR("Name"), nullptr, &needed), ERROR_SUCCESS);
  EXPECT_GE(needed, 9u);
  ASSERT_EQ(key_.SetDWORDValue(WSTR("Number"), 3), ERROR_SUCCESS);
  WCHAR buffer[8];
  ULONG chars = 8;
  EXPECT_EQ(key_.QueryStringValue(WSTR("Number"), buffer, &chars), ERROR_INVALID_DATA);
}

TEST_F(RegKeyTest, DeleteSubKeyRefusesChildrenRecurseDeleteDoesNot) {
  ATL::CRegKey child;
  // Create makes the missing keys on the path too, so Parent and Child come into being together
  // with Grandchild.
  ASSERT_EQ(child.Create(key_, WSTR("Parent\\Child\\Grandchild")), ERROR_SUCCESS);
  ASSERT_EQ(child.SetDWORDValue(WSTR("V"), 1), ERROR_SUCCESS);
  child.Close();
  ASSERT_EQ(child.Create(key_, WSTR("Parent\\Second")), ERROR_SUCCESS);
  child.Close();

  // unregisterKeys in the registrar relies on this same code from RegDeleteKeyW to recognise a key
  // that still has subkeys.
  EXPECT_EQ(key_.DeleteSubKey(WSTR("Parent")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key_.RecurseDeleteKey(WSTR("Parent")), ERROR_SUCCESS);
  EXPECT_EQ(child.Open(key_, WSTR("Parent"), KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key_.RecurseDeleteKey(WSTR("Parent")), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(key_.SetDWORDValue(WSTR("Gone"), 1), ERROR_SUCCESS);
  EXPECT_EQ(key_.DeleteValue(WSTR("Gone")), ERROR_SUCCESS);
  EXPECT_EQ(key_.DeleteValue(WSTR("Gone")), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegKeyTest, OwnershipMovesAndFailuresKeepTheHeldKey) {
  HKEY held = key_.m_hKey;
  ATL::CRegKey other;
  EXPECT_EQ(key_.Open(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Missing"), KEY_READ),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key_.m_hKey, held) << "a failed Open keeps the key held before";
  // After the move one object owns the handle; with two owners it would be closed twice.
  other = std::move(key_);
  EXPECT_EQ(key_.m_hKey, nullptr);
  EXPECT_EQ(other.m_hKey, held);
  HKEY detached = other.Detach();
  EXPECT_EQ(other.m_hKey, nullptr);
  EXPECT_EQ(other.Close(), ERROR_SUCCESS) << "closing nothing";
  // Between Detach and Attach no object owns the handle; giving it back to key_ lets TearDown
  // close it.
  key_.Attach(detached);
  EXPECT_EQ(key_.m_hKey, held);
}

}  // namespace
