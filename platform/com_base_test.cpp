/*
 * Checks the GUID, HRESULT, task allocator and interlocked calls that come with win32_api.h. The
 * tests are independent of each other; what several of them share is one constant GUID, which is
 * formatted to text, parsed back and compared with altered copies. Some expectations depend on the
 * platform: the null-argument checks are compiled only outside Windows, and under Wine the
 * parser's error code is checked less strictly.
 */
#include <gtest/gtest.h>

#include "platform/testing/os_test_support.h"
#include "platform/win32_api.h"
#include "platform/wide_string.h"

namespace {

using velcvx::platform::WString;

constexpr GUID kSample = {0x01234567, 0x89AB, 0xCDEF,
                          {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(StringFromGuid2, BufferSizes) {
  struct Case {
    int cch;
    int expected;
  };
  // The text has 32 hex digits, 4 hyphens and 2 braces, 38 characters, and the result counts the
  // terminator too. So 38 is one short and gives 0, while 39 just fits.
  const Case cases[] = {{0, 0}, {1, 0}, {38, 0}, {39, 39}, {40, 39}, {512, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cch);
    WCHAR buffer[600];
    for (WCHAR& u : buffer) u = u'#';
    EXPECT_EQ(StringFromGUID2(kSample, buffer, c.cch), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(buffer[0], u'#') << "nothing written when the buffer is too small";
    } else {
      EXPECT_EQ(WString(buffer), WString(WSTR("{01234567-89AB-CDEF-0123-456789ABCDEF}")));
      // The terminator is at index 38, so the filler at 39 must survive even when the call is told
      // of 40 or 512 characters.
      EXPECT_EQ(buffer[39], u'#');
    }
  }
#if !defined(_WIN32)  // this layer's answer; the system's is not documented
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
#endif
}

TEST(StringFromGuid2, KnownIds) {
  WCHAR buffer[39];
  ASSERT_EQ(StringFromGUID2(IID_IUnknown, buffer, 39), 39);
  EXPECT_EQ(WString(buffer), WString(WSTR("{00000000-0000-0000-C000-000000000046}")));
  ASSERT_EQ(StringFromGUID2(IID_IClassFactory, buffer, 39), 39);
  EXPECT_EQ(WString(buffer), WString(WSTR("{00000001-0000-0000-C000-000000000046}")));
  ASSERT_EQ(StringFromGUID2(GUID_NULL, buffer, 39), 39);
  EXPECT_EQ(WString(buffer), WString(WSTR("{00000000-0000-0000-0000-000000000000}")));
}

TEST(ClsidFromString, RoundTripAndMalformed) {
  CLSID parsed{};
  // Lower and upper case digits are mixed on purpose: parsing ignores case, while formatting gives
  // capitals.
  ASSERT_EQ(CLSIDFromString(WSTR("{01234567-89ab-cdef-0123-456789ABCDEF}"), &parsed), S_OK);
  EXPECT_TRUE(parsed == kSample);
  IID iid{};
  ASSERT_EQ(IIDFromString(WSTR("{01234567-89AB-CDEF-0123-456789ABCDEF}"), &iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, kSample));

  // Two entries only move a hyphen by one digit, such as 7 and 5 digits in place of 8 and 4. Their
  // length is still 38, so a length check alone would let them pass.
  const LPCWSTR malformed[] = {
      WSTR(""),
      WSTR("01234567-89AB-CDEF-0123-456789ABCDEF"),
      WSTR("{01234567-89AB-CDEF-0123-456789ABCDEF"),
      WSTR("{01234567-89AB-CDEF-0123-456789ABCDEF}x"),
      WSTR("{0123456-789AB-CDEF-0123-456789ABCDEF}"),
      WSTR("{01234567-89AB-CDEF-01234-56789ABCDEF}"),
      WSTR("{01234567-89AB-CDEF-0123-456789ABCDEG}"),
  };
  for (LPCWSTR s : malformed) {
    SCOPED_TRACE(velcvx::platform::toUtf8(s));
    EXPECT_EQ(CLSIDFromString(s, &parsed), CO_E_CLASSSTRING);
    if (velcvx::platform::os_test::runningUnderWine()) {
      EXPECT_TRUE(FAILED(IIDFromString(s, &iid)));  // E_INVALIDARG or CO_E_IIDSTRING
    } else {
      EXPECT_EQ(IIDFromString(s, &iid), E_INVALIDARG);
    }
  }
#if !defined(_WIN32)  // this layer refuses null; the system reads it as GUID_NULL
  EXPECT_EQ(CLSIDFromString(nullptr, &parsed), E_POINTER);
#endif
}

TEST(GuidCompare, EveryFieldMatters) {
  EXPECT_TRUE(kSample == kSample);
  // Eleven parts: Data1 to Data3, then the eight bytes of Data4, where field 3 is byte 0 and field
  // 10 is byte 7. One flipped bit in any of them must make the GUIDs differ.
  for (int field = 0; field < 11; ++field) {
    SCOPED_TRACE(field);
    GUID other = kSample;
    if (field == 0) other.Data1 ^= 1u;
    if (field == 1) other.Data2 ^= 1u;
    if (field == 2) other.Data3 ^= 1u;
    if (field >= 3) other.Data4[field - 3] ^= 1u;
    EXPECT_TRUE(other != kSample);
    EXPECT_FALSE(IsEqualGUID(other, kSample));
  }
}

TEST(HresultFromWin32, Mapping) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), E_HANDLE);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), E_OUTOFMEMORY);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002u));
  // Zero and values with the top bit set pass through unchanged; other codes get 0x8007 as their
  // upper half, so 2 becomes 0x80070002.
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL) << "already an HRESULT";
  EXPECT_TRUE(FAILED(E_POINTER));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(TaskAllocator, AllocFree) {
  void* p = CoTaskMemAlloc(1092);
  ASSERT_NE(p, nullptr);
  p = CoTaskMemRealloc(p, 2048);
  ASSERT_NE(p, nullptr);
  CoTaskMemFree(p);
  // A request for zero bytes still gives a real block, which has to be freed.
  void* empty = CoTaskMemAlloc(0);
  EXPECT_NE(empty, nullptr);
  CoTaskMemFree(empty);
  CoTaskMemFree(nullptr);
}

TEST(Interlocked, ReturnValues) {
  LONG volatile v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // The new value comes before the comparand: 8 is compared with 9, so 1 is not stored. The old
  // value is returned either way, unlike increment and decrement, which return the new one.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9) << "no exchange: comparand differs";
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
}

}  // namespace
