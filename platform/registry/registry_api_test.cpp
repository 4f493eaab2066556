// Tests of the Win32 registry functions on the on-disk store: types and
// sizes, ERROR_MORE_DATA, case rules, missing keys and values, delete rules,
// access rights, deleted keys, hostile names, persistence, damaged files and
// crash safety.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace {

namespace fs = std::filesystem;
using velcvx::platform::toUtf8;
using velcvx::platform::WString;
using velcvx::platform::registry_test::HelperProcess;
using velcvx::platform::registry_test::runHelper;
using velcvx::platform::registry_test::TempRegistryRoot;

// Writes the low byte of each unit first, the order in which Windows keeps UTF-16. With the
// default terminator, u"x" gives the four bytes 78 00 00 00. Passing false drops the last two,
// which lets a test store a string value that has no terminator.
std::vector<BYTE> utf16Bytes(std::u16string_view s, bool terminator = true) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

// Little-endian bytes of v, so 1 gives 01 00 00 00. The casts keep the low eight bits of each
// shifted value.
std::vector<BYTE> dwordBytes(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

// Fixture that gives each test its own store and closes the handles the test has opened. TearDown
// runs before the members are destroyed, so the handles in open_ are closed while store_ still
// exists.
class RegistryApi : public ::testing::Test {
 protected:
  // Results are ignored here. A test that closes a tracked handle itself must call forget() first,
  // or the handle is closed a second time.
  void TearDown() override {
    for (HKEY h : open_) RegCloseKey(h);
  }

  // Creates (or opens) a key below HKEY_LOCAL_MACHINE with full access.
  HKEY create(const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void. If the
    // call fails, the test is marked failed but goes on with whatever handle is returned.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    open_.push_back(h);
    return h;
  }
  // Returns the error code instead of checking it, so tests can also use it for paths that must
  // fail. A handle is tracked for TearDown only on success, so a failed open leaves nothing to
  // close.
  LSTATUS open(const char16_t* path, REGSAM sam, HKEY& h) {
    const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, sam, &h);
    if (rc == ERROR_SUCCESS) open_.push_back(h);
    return rc;
  }
  // Takes h off the list for TearDown without closing it. Call it before closing a handle by hand.
  void forget(HKEY h) { open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end()); }

  // The stored size is exactly the size of the vector. An empty vector may pass a null pointer
  // with size 0, which the API accepts as an empty value.
  static LSTATUS set(HKEY h, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    return RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  // Asks for the size first, then reads into a buffer of that size. If the first call fails, data
  // is left as it was, so callers must look at the return code before they use it.
  static LSTATUS query(HKEY h, const char16_t* name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(h, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(size);
    rc = RegQueryValueExW(h, name, nullptr, &type, data.data(), &size);
    // Trims to the size that the second call reported, which is the number of bytes really
    // delivered.
    data.resize(size);
    return rc;
  }
  // Lists by rising index until a call fails. Any error ends the loop, not just
  // ERROR_NO_MORE_ITEMS, so a handle without the right to enumerate gives an empty list rather
  // than a failure.
  static std::vector<WString> subkeys(HKEY h) {
    std::vector<WString> names;
    for (DWORD i = 0;; ++i) {
      WCHAR buf[256];
      // Has to be set again on each pass: the call takes the capacity here and gives back the
      // length of the name. 256 units hold the longest key name, 255, and its terminator.
      DWORD len = 256;
      if (RegEnumKeyExW(h, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(buf, len);
    }
    return names;
  }
  static std::vector<WString> valueNames(HKEY h) {
    std::vector<WString> names;
    for (DWORD i = 0;; ++i) {
      // 16384 units hold the longest value name, 16383, and its terminator. The data pointers
      // below are null, so the size of a value's data cannot make the call fail with
      // ERROR_MORE_DATA.
      std::vector<WCHAR> buf(16384);
      DWORD len = static_cast<DWORD>(buf.size());
      if (RegEnumValueW(h, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        break;
      }
      names.emplace_back(buf.data(), len);
    }
    return names;
  }
  // The file of a value written through `key` (the one value file there).
  fs::path onlyValueFile(const fs::path& keyDir) const {
    for (const auto& e : fs::directory_iterator(keyDir)) {
      if (e.path().filename().string()[0] == '=') return e.path();
    }
    return {};
  }

  TempRegistryRoot store_;
  std::vector<HKEY> open_;
};

// ---- types, sizes, ERROR_MORE_DATA ----

TEST_F(RegistryApi, ValuesKeepTheirTypeAndExactBytes) {
  std::vector<BYTE> blob(16056);
  // The bytes run 7, 38, 69 and so on, modulo 256. Since 31 is odd, 256 neighbouring bytes are all
  // different, so data shifted by less than 256 bytes would not compare equal.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 31 + 7);
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // The rows cover sizes from 0 to 16056 bytes, a type number outside the named ones and the
  // unnamed default value. "Unterminated" must come back as 6 bytes, with no terminator added.
  // "List" passes its length of 5 because the string would otherwise stop at the first NUL; with
  // the terminator that utf16Bytes adds it is 12 bytes long.
  const Case cases[] = {
      {u"ClarivoxEnabled", REG_DWORD, dwordBytes(1)},
      {u"MaxInstances", REG_DWORD, dwordBytes(0xFFFFFFFFu)},
      {u"ClarivoxData", REG_BINARY, blob},
      {u"ThreadingModel", REG_SZ, utf16Bytes(u"Both")},  // 10 bytes, terminator included
      {u"EmptyString", REG_SZ, utf16Bytes(u"")},
      {u"Unterminated", REG_SZ, utf16Bytes(u"abc", false)},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"Path", REG_EXPAND_SZ, utf16Bytes(u"%SystemRoot%\\x")},
      {u"List", REG_MULTI_SZ, utf16Bytes(std::u16string(u"a\0bc\0", 5))},
      {u"Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Custom", 0x12345u, {9}},
      {u"", REG_SZ, utf16Bytes(u"default")},
  };
  HKEY h = create(u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox");
  // All values are written before the first is read, so a write that disturbed another value would
  // show up in the loop below.
  for (const Case& c : cases) ASSERT_EQ(set(h, c.name, c.type, c.data), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.name));
    const auto size = static_cast<DWORD>(c.data.size());
    DWORD type = 0;
    DWORD got = 0;
    // Size only.
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, nullptr, &got), ERROR_SUCCESS);
    // With no data buffer the call succeeds and reports the size, where a buffer that is too small
    // gives ERROR_MORE_DATA.
    EXPECT_EQ(got, size);
    EXPECT_EQ(type, c.type);
    // Exact buffer.
    std::vector<BYTE> buf(size + 8, 0xEE);
    // The buffer is 8 bytes longer than the value and filled with 0xEE, but the call is told only
    // the exact size. A write past that size would change buf[size].
    got = size;
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf.data(), &got), ERROR_SUCCESS);
    EXPECT_EQ(got, size);
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), buf.begin()));
    EXPECT_EQ(buf[size], 0xEE);  // nothing written past the value
    // Larger buffer: the size comes back.
    got = size + 8;
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, nullptr, buf.data(), &got), ERROR_SUCCESS);
    EXPECT_EQ(got, size);
    // One byte short: ERROR_MORE_DATA with the size needed.
    if (size > 0) {
      // An empty value is skipped because size - 1 would wrap round to 0xFFFFFFFF, which is a huge
      // buffer and not a short one.
      got = size - 1;
      EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf.data(), &got), ERROR_MORE_DATA);
      EXPECT_EQ(got, size);
    }
    // Existence only.
    EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  }
  // The settings reader's four-byte query of a 16056-byte value fails.
  DWORD small = 0;
  DWORD cb = sizeof small;
  EXPECT_EQ(RegQueryValueExW(h, u"ClarivoxData", nullptr, nullptr, reinterpret_cast<BYTE*>(&small),
                             &cb),
            ERROR_MORE_DATA);
  // Even on failure the size comes back, so a caller can allocate 16056 bytes and ask again.
  EXPECT_EQ(cb, 16056u);
}

TEST_F(RegistryApi, BadParametersAndMissingValuesAreErrorCodes) {
  HKEY h = create(u"Params");
  ASSERT_EQ(set(h, u"V", REG_DWORD, dwordBytes(7)), ERROR_SUCCESS);
  DWORD reserved = 0;
  BYTE buf[4];
  DWORD size = 4;
  // The reserved pointer must be null; a pointer to a zero is refused as well.
  EXPECT_EQ(RegQueryValueExW(h, u"V", &reserved, nullptr, buf, &size), ERROR_INVALID_PARAMETER);
  // A data buffer without a size pointer is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExW(h, u"V", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(h, u"Missing", nullptr, nullptr, buf, &size), ERROR_FILE_NOT_FOUND);
  // Null data is an error only together with a size above 0. The next line stores an empty value
  // from the same null pointer.
  EXPECT_EQ(RegSetValueExW(h, u"V", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegSetValueExW(h, u"Zero", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(h, u"Missing"), ERROR_FILE_NOT_FOUND);
  // Removes "V" by its lower-case name; the query after it proves that the same value was meant.
  EXPECT_EQ(RegDeleteValueW(h, u"v"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(h, u"V", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  const std::vector<BYTE> one = {1};
  // 16384 units is one more than the longest value name, 16383.
  EXPECT_EQ(set(h, std::u16string(16384, u'n').c_str(), REG_BINARY, one), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApi, NullAndEmptyNamesAreTheDefaultValue) {
  HKEY h = create(u"Default");
  ASSERT_EQ(set(h, nullptr, REG_SZ, utf16Bytes(u"x")), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(query(h, u"", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, utf16Bytes(u"x"));
  // The default value is listed like the others, with a name of length 0. It was written through a
  // null name, is read and deleted through "", and is then looked for through null again, so both
  // forms must lead to one value.
  EXPECT_EQ(valueNames(h), std::vector<WString>{WString()});
  EXPECT_EQ(RegDeleteValueW(h, u""), ERROR_SUCCESS);
  EXPECT_EQ(query(h, nullptr, type, data), ERROR_FILE_NOT_FOUND);
}

// ---- case ----

TEST_F(RegistryApi, NamesAreCaseInsensitiveAndKeepTheFirstSpelling) {
  HKEY first = create(u"Software\\Velmora");
  DWORD disposition = 0;
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELMORA", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &again, &disposition),
            ERROR_SUCCESS);
  open_.push_back(again);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  ASSERT_EQ(set(first, u"ClarivoxEnabled", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  // Replaces the value written one line above, because the two names differ only in case. The data
  // becomes 2, but the spelling "ClarivoxEnabled" stays.
  ASSERT_EQ(set(again, u"CLARIVOXENABLED", REG_DWORD, dwordBytes(2)), ERROR_SUCCESS);
  const struct {
    const char16_t* key;
    const char16_t* value;
  } spellings[] = {{u"software\\velmora", u"clarivoxenabled"},
                   {u"SoFtWaRe\\vElMoRa", u"ClArIvOxEnAbLeD"}};
  for (const auto& s : spellings) {
    SCOPED_TRACE(toUtf8(s.value));
    HKEY h = nullptr;
    ASSERT_EQ(open(s.key, KEY_READ, h), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(query(h, s.value, type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, dwordBytes(2));
  }
  HKEY software = nullptr;
  ASSERT_EQ(open(u"SOFTWARE", KEY_READ, software), ERROR_SUCCESS);
  // The key was first created as "Software\Velmora" and then opened as "SOFTWARE\VELMORA". Listing
  // gives the spelling used at creation, and one entry shows that no second key was made.
  EXPECT_EQ(subkeys(software), std::vector<WString>{u"Velmora"});
  EXPECT_EQ(valueNames(first), std::vector<WString>{u"ClarivoxEnabled"});
  EXPECT_EQ(subkeys(HKEY_LOCAL_MACHINE), std::vector<WString>{u"Software"});
}

// ---- keys: create, open, missing ----

TEST_F(RegistryApi, CreateMakesIntermediateKeysAndReportsDisposition) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, &disposition),
            ERROR_SUCCESS);
  open_.push_back(h);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Each step of the path must be a key that can be opened by itself, although a single call made
  // all three.
  for (const char16_t* path : {u"A", u"A\\B", u"A\\B\\C"}) {
    HKEY k = nullptr;
    EXPECT_EQ(open(path, KEY_READ, k), ERROR_SUCCESS);
  }
  // Relative to an open key; the empty path opens the key itself again.
  HKEY d = nullptr;
  ASSERT_EQ(RegCreateKeyExW(h, u"D", 0, nullptr, 0, KEY_READ, nullptr, &d, &disposition),
            ERROR_SUCCESS);
  open_.push_back(d);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  HKEY self = nullptr;
  ASSERT_EQ(RegOpenKeyExW(h, u"", 0, KEY_READ, &self), ERROR_SUCCESS);
  open_.push_back(self);
  // Opening the same key again gives a separate handle, which has its own access rights and must
  // be closed on its own.
  EXPECT_NE(self, h);
  EXPECT_EQ(subkeys(self), std::vector<WString>{u"D"});
  // An empty path under a predefined key gives that predefined key.
  HKEY hklm = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &hklm), ERROR_SUCCESS);
  // The predefined handle itself comes back and not a new one, so it is not added to open_.
  EXPECT_EQ(hklm, HKEY_LOCAL_MACHINE);
}

// Runs the same paths through open and create. An absent key is an error for open but is made by
// create, while a malformed path is refused by both.
TEST_F(RegistryApi, MissingKeysAndMalformedPathsAreRefused) {
  create(u"Present\\Child");
  struct Case {
    const char16_t* path;
    LSTATUS open;
    LSTATUS create;
  };
  // Opening comes before creating within a row, so "Absent" is missing at first and exists
  // afterwards. The keys that get created stay, which is why the third row uses "Absent2" and not
  // "Absent". Empty path components are the malformed cases: a backslash at the start, at the end,
  // or doubled.
  const Case cases[] = {
      {u"Absent", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {u"Present\\Absent", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {u"Absent2\\Child", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {u"\\Present", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {u"Present\\", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {u"Present\\\\Child", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {u"\\", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.path));
    // Starts as a non-null value so that the check for nullptr below proves the call cleared it.
    HKEY h = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &h), c.open);
    EXPECT_EQ(h, nullptr);  // cleared on failure
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, nullptr, 0, KEY_READ, nullptr, &k,
                              nullptr),
              c.create);
    // The malformed rows leave k null, so there is nothing to close for them.
    if (k != nullptr) RegCloseKey(k);
  }
  // Names of 255 units are keys; 256 are not.
  const std::u16string longest(255, u'k');
  const std::u16string tooLong(256, u'k');
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, longest.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, tooLong.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                            &k, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"P", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// ---- delete rules ----

TEST_F(RegistryApi, DeleteRefusesKeysWithSubkeysAndTreeDeleteRemovesAll) {
  HKEY parent = create(u"Del\\Parent");
  create(u"Del\\Parent\\Child\\Grandchild");
  ASSERT_EQ(set(parent, u"V", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  HKEY leaf = create(u"Del\\Leaf");
  ASSERT_EQ(set(leaf, u"V", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);

  struct Case {
    const char16_t* path;
    LSTATUS plain;  // RegDeleteKeyW
  };
  // The rows run in order and depend on it. "Del\Leaf" is deleted by its first row, together with
  // its value, and so is not found by the second.
  const Case cases[] = {
      {u"Del\\Parent", ERROR_ACCESS_DENIED},
      {u"Del\\Parent\\Child", ERROR_ACCESS_DENIED},
      {u"Del\\Leaf", ERROR_SUCCESS},  // values go with the key
      {u"Del\\Leaf", ERROR_FILE_NOT_FOUND},
      {u"Del\\Nowhere\\X", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.path));
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, c.path), c.plain);
  }
  // The Ex form follows the same rule: a key with subkeys is refused, whatever registry view is
  // named.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Del\\Parent", KEY_WOW64_64KEY, 0),
            ERROR_ACCESS_DENIED);
  HKEY still = nullptr;
  // The refused deletes must have removed nothing, down to the lowest key.
  EXPECT_EQ(open(u"Del\\Parent\\Child\\Grandchild", KEY_READ, still), ERROR_SUCCESS);

  // The lower-case path must find the key that was created as "Del\Parent". Unlike the plain
  // delete, this removes the children too.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"del\\parent"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(open(u"Del\\Parent", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Del\\Parent"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
  // Nothing is left on disk but the parent "Del" (no hidden leftovers).
  std::size_t entries = 0;
  // Directories carry the upper-case form of the key name, hence "DEL". Handles to the deleted
  // keys are still open here, so removal from disk must not wait until they are closed.
  for (const auto& e : fs::directory_iterator(store_.hklm() / "DEL")) {
    EXPECT_EQ(e.path().filename(), ".name");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(RegistryApi, TreeDeleteOfTheHandleItselfEmptiesButKeepsIt) {
  HKEY h = create(u"Empty\\Me");
  create(u"Empty\\Me\\A\\B");
  ASSERT_EQ(set(h, u"V", REG_SZ, utf16Bytes(u"x")), ERROR_SUCCESS);
  HKEY readOnly = nullptr;
  ASSERT_EQ(open(u"Empty\\Me", KEY_READ, readOnly), ERROR_SUCCESS);
  // A KEY_READ handle may look at the key but not empty it.
  EXPECT_EQ(RegDeleteTreeW(readOnly, nullptr), ERROR_ACCESS_DENIED);
  // A null subkey means the contents of the handle's own key. Naming the key by its path, as in
  // the test before, removes the key as well.
  EXPECT_EQ(RegDeleteTreeW(h, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(h).empty());
  EXPECT_TRUE(valueNames(h).empty());
  ASSERT_EQ(set(h, u"W", REG_SZ, utf16Bytes(u"y")), ERROR_SUCCESS);  // still a live key
  // RegDeleteKey with an empty path deletes the handle's own key.
  EXPECT_EQ(RegDeleteKeyW(readOnly, u""), ERROR_ACCESS_DENIED);  // needs DELETE
  // The handle stays in open_; closing the handle of a deleted key still succeeds, so TearDown can
  // deal with it.
  EXPECT_EQ(RegDeleteKeyW(h, u""), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(open(u"Empty\\Me", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);  // a hive stays
}

// ---- handles and access ----

TEST_F(RegistryApi, ClosedAndMadeUpHandlesAreInvalid) {
  HKEY h = create(u"Handles");
  // Taken off the list first, because this test closes the handle itself, and does so twice.
  forget(h);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  // Four kinds of bad handle: one just closed, null, a made-up number, and a predefined handle
  // that these calls do not accept. Each must give an error code and not a crash.
  const HKEY bogus[] = {h, nullptr, reinterpret_cast<HKEY>(0x1234), HKEY_PERFORMANCE_DATA};
  for (HKEY b : bogus) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(b));
    DWORD size = 0;
    HKEY out = nullptr;
    WCHAR name[8];
    DWORD len = 8;
    EXPECT_EQ(RegQueryValueExW(b, u"V", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(set(b, u"V", REG_DWORD, dwordBytes(1)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(b, u"X", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumKeyExW(b, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegNotifyChangeKeyValue(b, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE),
              ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  // Predefined handles can be closed with success, unlike null.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
}

TEST_F(RegistryApi, AccessRightsOfTheHandleAreEnforced) {
  HKEY full = create(u"Access");
  create(u"Access\\Existing");
  ASSERT_EQ(set(full, u"V", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  enum Op { kQuery, kSet, kDeleteValue, kCreateNew, kCreateExisting, kEnumKeys, kEnumValues };
  struct Case {
    REGSAM sam;
    Op op;
    LSTATUS expected;
  };
  // The access rights asked for at open decide what a handle can do later. KEY_READ lacks the
  // rights to set values and create subkeys, and KEY_WRITE lacks those to query and enumerate.
  // KEY_QUERY_VALUE is enough to list values but not subkeys. The generic rights must act like
  // their registry counterparts.
  const Case cases[] = {
      {KEY_READ, kQuery, ERROR_SUCCESS},
      {KEY_READ, kSet, ERROR_ACCESS_DENIED},
      {KEY_READ, kDeleteValue, ERROR_ACCESS_DENIED},
      {KEY_READ, kCreateNew, ERROR_ACCESS_DENIED},
      {KEY_READ, kCreateExisting, ERROR_SUCCESS},
      {KEY_READ, kEnumKeys, ERROR_SUCCESS},
      {KEY_READ, kEnumValues, ERROR_SUCCESS},
      {KEY_WRITE, kQuery, ERROR_ACCESS_DENIED},
      {KEY_WRITE, kSet, ERROR_SUCCESS},
      {KEY_WRITE, kCreateNew, ERROR_SUCCESS},
      {KEY_WRITE, kEnumKeys, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kEnumKeys, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kEnumValues, ERROR_SUCCESS},
      {KEY_SET_VALUE, kDeleteValue, ERROR_SUCCESS},
      {GENERIC_READ, kQuery, ERROR_SUCCESS},
      {GENERIC_READ, kSet, ERROR_ACCESS_DENIED},
      {GENERIC_WRITE, kSet, ERROR_SUCCESS},
      {KEY_ALL_ACCESS | KEY_WOW64_64KEY, kSet, ERROR_SUCCESS},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    HKEY h = nullptr;
    ASSERT_EQ(open(u"Access", c.sam, h), ERROR_SUCCESS);
    // No row expects ERROR_GEN_FAILURE, so an operation that forgot to set rc could not pass.
    LSTATUS rc = ERROR_GEN_FAILURE;
    HKEY sub = nullptr;
    WCHAR name[64];
    DWORD len = 64;
    DWORD size = 0;
    switch (c.op) {
      case kQuery:
        rc = RegQueryValueExW(h, u"V", nullptr, nullptr, nullptr, &size);
        break;
      case kSet: rc = set(h, u"W", REG_DWORD, dwordBytes(2)); break;
      case kDeleteValue:
        // Written through the full-access handle, because the handle under test may lack the right
        // to set values and the delete needs something to remove.
        ASSERT_EQ(set(full, u"D", REG_DWORD, dwordBytes(2)), ERROR_SUCCESS);
        rc = RegDeleteValueW(h, u"D");
        break;
      case kCreateNew:
        // Makes sure that the key is really new for this row. The result is ignored since there
        // may be nothing to delete.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Access\\New");
        rc = RegCreateKeyExW(h, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        break;
      case kCreateExisting:
        // Creating a key that exists just opens it, so a KEY_READ handle on the parent is enough
        // here, while a new key is refused.
        rc = RegCreateKeyExW(h, u"Existing", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        break;
      case kEnumKeys: rc = RegEnumKeyExW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr); break;
      case kEnumValues: rc = RegEnumValueW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr); break;
    }
    EXPECT_EQ(rc, c.expected);
    if (sub != nullptr) RegCloseKey(sub);
  }
  // A key opened read-only through RegCreateKeyEx cannot be written either.
  HKEY ro = create(u"Access\\Existing", KEY_READ);
  // The rights come from the sam argument, whether the key was opened or created.
  EXPECT_EQ(set(ro, u"X", REG_DWORD, dwordBytes(1)), ERROR_ACCESS_DENIED);
}

// A handle belongs to the key it was opened on and not to the path. Once that key is deleted, the
// calls below report ERROR_KEY_DELETED.
TEST_F(RegistryApi, HandlesOfADeletedKeyReportKeyDeleted) {
  HKEY doomed = create(u"Doomed");
  ASSERT_EQ(set(doomed, u"V", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Doomed"), ERROR_SUCCESS);
  // Without this key, a handle that merely remembered its path would fail anyway. With it, such a
  // handle would wrongly reach the new key.
  create(u"Doomed");  // a new key of the same name is another key

  DWORD size = 4;
  BYTE buf[4];
  WCHAR name[16];
  DWORD len = 16;
  HKEY sub = nullptr;
  // The asynchronous form of the notify call needs an event. With a valid one passed in, the
  // deleted key is what the call has to complain about.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(RegQueryValueExW(doomed, u"V", nullptr, nullptr, buf, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(set(doomed, u"V", REG_DWORD, dwordBytes(2)), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueW(doomed, u"V"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExW(doomed, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueW(doomed, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExW(doomed, u"S", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_KEY_DELETED);
  // An empty path normally opens the handle's own key again; for a deleted key it does not bring
  // it back.
  EXPECT_EQ(RegOpenKeyExW(doomed, u"", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegNotifyChangeKeyValue(doomed, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyW(doomed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  CloseHandle(event);
  forget(doomed);
  // Closing must still work, as it is the one way to release the handle.
  EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
  HKEY fresh = nullptr;
  ASSERT_EQ(open(u"Doomed", KEY_READ, fresh), ERROR_SUCCESS);
  // The new key has no values, so the write of 2 through the old handle did not end up here.
  EXPECT_TRUE(valueNames(fresh).empty());
}

// ---- enumeration ----

TEST_F(RegistryApi, EnumerationListsSortedNamesAndReportsShortBuffers) {
  HKEY h = create(u"Enum");
  // Created out of order, so the sorted list checked below cannot come from the order of creation.
  // The joined string is a temporary that lives until the end of the statement, long enough for
  // create() to use its pointer.
  for (const char16_t* k : {u"beta", u"Alpha", u"gamma"}) create((std::u16string(u"Enum\\") + k).c_str());
  ASSERT_EQ(set(h, u"Second", REG_DWORD, dwordBytes(2)), ERROR_SUCCESS);
  ASSERT_EQ(set(h, u"First", REG_SZ, utf16Bytes(u"one")), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(h), (std::vector<WString>{u"Alpha", u"beta", u"gamma"}));

  WCHAR name[8];
  DWORD len = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // On input the length counts the terminator, on output it does not: 6 goes in and 5 comes back
  // for "Alpha".
  len = 6;
  // Filled with 'x' so that the check of cls[0] proves that an empty class string was written.
  WCHAR cls[4] = {u'x'};
  DWORD clsLen = 4;
  FILETIME ft{};
  ASSERT_EQ(RegEnumKeyExW(h, 0, name, &len, nullptr, cls, &clsLen, &ft), ERROR_SUCCESS);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(WString(name), u"Alpha");
  EXPECT_EQ(clsLen, 0u);
  EXPECT_EQ(cls[0], 0);
  // The high half grows by one about every seven minutes from 1601 on, so zero here would mean
  // that no time was filled in.
  EXPECT_GT(ft.dwHighDateTime, 0u);
  len = 8;
  // Three subkeys have the indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExW(h, 3, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Values: every one exactly once, with type and data.
  std::set<WString> seen;
  for (DWORD i = 0;; ++i) {
    WCHAR vname[16];
    DWORD vlen = 16;
    DWORD type = 0;
    BYTE data[16];
    DWORD size = sizeof data;
    const LSTATUS rc = RegEnumValueW(h, i, vname, &vlen, nullptr, &type, data, &size);
    // The normal way out of the loop. Any other error stops the test at the next line instead of
    // passing for the end of the list.
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    const WString n(vname, vlen);
    seen.insert(n);
    if (n == u"Second") {
      EXPECT_EQ(type, REG_DWORD);
      EXPECT_EQ(size, 4u);
      EXPECT_EQ(data[0], 2);
    } else {
      EXPECT_EQ(type, REG_SZ);
      // "one" is three units and a terminator, 8 bytes.
      EXPECT_EQ(size, 8u);
    }
    // Too small for the data: ERROR_MORE_DATA and the size needed.
    vlen = 16;
    size = 1;
    EXPECT_EQ(RegEnumValueW(h, i, vname, &vlen, nullptr, &type, data, &size), ERROR_MORE_DATA);
    // The size needed is reported for a value reached by index just as for one queried by name.
    EXPECT_EQ(size, n == u"Second" ? 4u : 8u);
    // 5 for "First" and 6 for "Second". The data pointers are null in this call, so the name alone
    // causes the error.
    vlen = static_cast<DWORD>(n.size());  // no room for the terminator
    EXPECT_EQ(RegEnumValueW(h, i, vname, &vlen, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  }
  EXPECT_EQ(seen, (std::set<WString>{u"First", u"Second"}));

  DWORD subkeyCount = 0, maxSub = 0, valueCount = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeyCount, &maxSub, nullptr,
                             &valueCount, &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  // The lengths of names are counted in units without the terminator: 5 for "Alpha" and "gamma", 6
  // for "Second". A caller must add one when it sizes a buffer. The longest data is counted in
  // bytes, 8 for "one" with its terminator.
  EXPECT_EQ(subkeyCount, 3u);
  EXPECT_EQ(maxSub, 5u);
  EXPECT_EQ(valueCount, 2u);
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 8u);
}

// ---- hostile names ----

TEST_F(RegistryApi, HostileNamesStayInsideTheStore) {
  // A backslash is an ordinary character in a value name, and a slash is one in any registry name.
  // The list has names that mean something to the file system, such as ".." and "/etc/passwd", and
  // names that look like the store's own entries, such as ".name" and "=". Names of 300 units are
  // longer than a file name can be.
  const std::u16string values[] = {
      u"..", u".", u"../../escape", u"/etc/passwd", u"a/b", u"a\\b", u"\\", u".name", u"=",
      u"%2E%2E", u"~", u"\x01\x0A\x1F", u".tmpv-1-1", std::u16string(300, u'.'),
      std::u16string(300, u'v'), u"\u00e9\u4e2d\U0001F600",
  };
  // A backslash still separates keys here, so "...\.." makes two levels. The two names of 255
  // units are as long as a key name may get, and 255 slashes cannot be used as a file name
  // directly.
  const std::u16string keys[] = {
      u"..", u".", u"...\\..", u"a/b", u"/", u".del-1-1", u".tmpk-1", u"=value", u"%", u"~x",
      std::u16string(255, u'.'), std::u16string(255, u'/'),
  };
  HKEY base = create(u"Hostile");
  for (const std::u16string& k : keys) {
    SCOPED_TRACE(toUtf8(k));
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(base, k.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    for (const std::u16string& v : values) {
      // The data of each value is its own name. If two names shared one file, the later write
      // would win and the reading loop below would find the wrong bytes.
      ASSERT_EQ(set(h, v.c_str(), REG_SZ, utf16Bytes(v)), ERROR_SUCCESS);
    }
    // Every name must also be listed as a separate value, so none may be hidden as one of the
    // store's own files.
    EXPECT_EQ(valueNames(h).size(), std::size(values));
    for (const std::u16string& v : values) {
      DWORD type = 0;
      std::vector<BYTE> data;
      ASSERT_EQ(query(h, v.c_str(), type, data), ERROR_SUCCESS);
      EXPECT_EQ(data, utf16Bytes(v));
    }
    // Opened without create(), so it is not in open_ and must be closed here.
    RegCloseKey(h);
  }
  // "...\.." is a key ".." below "...", not a way up.
  std::vector<WString> listed = subkeys(base);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), std::size(keys));  // "..." stands for "...\.."
  HKEY dotdot = nullptr;
  ASSERT_EQ(open(u"Hostile\\...\\..", KEY_READ, dotdot), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(dotdot).size(), std::size(values));

  // On disk: the store root is the only thing next to where the store lives,
  // and every entry below the key is a directory of a key, ".name" or a
  // value file, none named "." or "..", none longer than NAME_MAX.
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(store_.base())) {
    EXPECT_EQ(e.path(), store_.root());
    ++beside;
  }
  EXPECT_EQ(beside, 1u);
  std::size_t valueFiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(store_.hklm() / "HOSTILE")) {
    const std::string name = e.path().filename().string();
    // File names are measured in bytes, and the limit must hold for value names of 300 units as
    // well.
    EXPECT_LE(name.size(), 255u);
    EXPECT_FALSE(e.is_symlink());
    if (e.is_directory()) {
      // A directory that began with "." or "=" could be mistaken for ".name" or a value file. Keys
      // called ".del-1-1" and "=value" must therefore be stored under a name that starts
      // differently.
      EXPECT_NE(name[0], '.') << name;
      EXPECT_NE(name[0], '=') << name;
    } else {
      EXPECT_TRUE(name == ".name" || name[0] == '=') << name;
      if (name[0] == '=') ++valueFiles;
    }
  }
  // 12 keys times 16 values make 192 files. "..." holds no values of its own, only the key ".."
  // below it.
  EXPECT_EQ(valueFiles, std::size(keys) * std::size(values));
  EXPECT_FALSE(fs::exists(store_.base() / "escape"));
  EXPECT_FALSE(fs::exists(store_.root() / "escape"));
}

TEST_F(RegistryApi, ANulUnitEndsAName) {
  HKEY h = create(u"Nul");
  // Names are passed as pointers without a length, so "def" is never seen. Data comes with a size,
  // which is why zero bytes survive in it.
  const char16_t withNul[] = u"abc\0def";
  ASSERT_EQ(set(h, withNul, REG_BINARY, {0, 1, 0, 2}), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(h), std::vector<WString>{u"abc"});
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(query(h, u"abc", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (std::vector<BYTE>{0, 1, 0, 2}));  // NUL bytes inside data are data
}

// ---- persistence ----

TEST_F(RegistryApi, ValuesPersistAcrossHandlesAndProcesses) {
  HKEY h = create(u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox");
  ASSERT_EQ(set(h, u"ClarivoxEnabled", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  forget(h);
  // Closed before the key is opened again, so the value has to come from the store and not from
  // the old handle.
  ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);

  HKEY again = nullptr;
  ASSERT_EQ(open(u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox", KEY_READ, again), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(query(again, u"ClarivoxEnabled", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, dwordBytes(1));

  // Another process reads what this one wrote, and writes what this one reads.
  const auto [readRc, readOut] =
      runHelper({"read-dword", "SOFTWARE\\Velmora\\Sonarelle\\Clarivox", "clarivoxenabled"});
  // The helper's exit code is the registry error code, with 0 for success, and the value is
  // printed as decimal text.
  EXPECT_EQ(readRc, 0);
  EXPECT_EQ(readOut, "1");
  const auto [setRc, setOut] =
      runHelper({"set-dword", "SOFTWARE\\Velmora\\Sonarelle\\Clarivox", "Log", "1"});
  EXPECT_EQ(setRc, 0);
  // This handle was opened before the other process wrote "Log". Finding it shows that an open
  // handle does not keep an old view of the key.
  ASSERT_EQ(query(again, u"Log", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, dwordBytes(1));
  EXPECT_EQ(runHelper({"read-dword", "SOFTWARE\\Nowhere", "Log"}).first, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, TheEnvironmentVariableChoosesTheStoreForEachOpen) {
  HKEY inFirst = create(u"Which");
  ASSERT_EQ(set(inFirst, u"Store", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  {
    TempRegistryRoot second;  // now the variable names another store
    HKEY h = nullptr;
    // The same path is missing in the second store, so the root is looked up at the time of the
    // open and not once per process.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Which", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    // A key opened before stays in its store.
    ASSERT_EQ(set(inFirst, u"Later", REG_DWORD, dwordBytes(2)), ERROR_SUCCESS);
    // The write through the older handle must not have made its key in the store that the variable
    // names now.
    EXPECT_FALSE(fs::exists(second.hklm() / "WHICH"));
  }
  // A value file is named "=" followed by the upper-case value name, here for "Later".
  EXPECT_TRUE(fs::exists(store_.hklm() / "WHICH" / "=LATER"));
}

// ---- damaged files, permissions ----

TEST_F(RegistryApi, DamagedValueFilesAreReportedNotRead) {
  HKEY h = create(u"Damaged");
  const fs::path dir = store_.hklm() / "DAMAGED";
  enum Damage { kTruncate, kFlipDataByte, kEmpty, kGarbage, kDirectory, kSymlink, kAppend };
  const Damage damages[] = {kTruncate, kFlipDataByte, kEmpty, kGarbage, kDirectory, kSymlink, kAppend};
  for (Damage d : damages) {
    SCOPED_TRACE(static_cast<int>(d));
    ASSERT_EQ(set(h, u"Blob", REG_BINARY, std::vector<BYTE>(100, 0x5A)), ERROR_SUCCESS);
    const fs::path file = dir / "=BLOB";
    ASSERT_TRUE(fs::exists(file));
    switch (d) {
      // Cuts 10 bytes off the end, so the file is shorter than the record it holds.
      case kTruncate: fs::resize_file(file, fs::file_size(file) - 10); break;
      case kFlipDataByte: {
        // Opened for both reading and writing, since a stream opened for writing alone would empty
        // the file. One byte is replaced and the size stays the same, so a check of the length
        // would not notice the damage.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x00');
        break;
      }
      case kEmpty: fs::resize_file(file, 0); break;
      case kGarbage: std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a record at all"; break;
      case kDirectory:
        // The file has to go first, because a directory cannot be created over it.
        fs::remove(file);
        fs::create_directory(file);
        break;
      case kSymlink:
        // The link leads to a file outside the store. It must be reported as damage and not
        // followed.
        fs::remove(file);
        fs::create_symlink("/etc/hostname", file);
        break;
      // One byte too many counts as damage too, although the original record is still there in
      // full.
      case kAppend: std::ofstream(file, std::ios::binary | std::ios::app) << "x"; break;
    }
    DWORD type = 0;
    DWORD size = 0;
    BYTE buf[200];
    // Asking just for the size must also fail, since the size of a damaged record cannot be relied
    // on.
    EXPECT_EQ(RegQueryValueExW(h, u"Blob", nullptr, &type, nullptr, &size), ERROR_BADDB);
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExW(h, u"Blob", nullptr, &type, buf, &size), ERROR_BADDB);
    WCHAR name[8];
    DWORD len = 8;
    // "Blob" is the only value of the key, so index 0 is the damaged one.
    EXPECT_EQ(RegEnumValueW(h, 0, name, &len, nullptr, &type, buf, &size), ERROR_BADDB);
    if (d == kDirectory) {
      // A directory cannot be written over as a file can. The test removes it by hand so that the
      // first write of the next round succeeds.
      EXPECT_NE(set(h, u"Blob", REG_BINARY, {1}), ERROR_SUCCESS);
      fs::remove(file);
    } else {
      // A damaged value can be deleted or written over.
      if (d == kTruncate) {
        EXPECT_EQ(RegDeleteValueW(h, u"Blob"), ERROR_SUCCESS);
      }
      ASSERT_EQ(set(h, u"Blob", REG_BINARY, {1, 2}), ERROR_SUCCESS);
      std::vector<BYTE> data;
      ASSERT_EQ(query(h, u"Blob", type, data), ERROR_SUCCESS);
      EXPECT_EQ(data, (std::vector<BYTE>{1, 2}));
    }
  }
  // A damaged key-name record: the key is still found, listed by its folded name.
  create(u"Damaged\\Sub");
  // The spelling "Sub" is kept in ".name" alone. With that gone, the upper-case directory name is
  // all that is left to list.
  std::ofstream(dir / "SUB" / ".name", std::ios::trunc) << "junk";
  EXPECT_EQ(subkeys(h), std::vector<WString>{u"SUB"});
}

TEST_F(RegistryApi, FileSystemPermissionProblemsAreAccessDenied) {
  HKEY h = create(u"Locked");
  ASSERT_EQ(set(h, u"V", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
  const fs::path dir = store_.hklm() / "LOCKED";
  if (::geteuid() == 0) {
    // The super-user passes every permission check: an unprivileged helper
    // process meets the store's directories (0755) and files (0644) instead.
    const auto rx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
    // Another user can reach the key only if every directory on the way to it can be searched, so
    // the two upper ones are opened for that.
    fs::permissions(store_.base(), rx);
    fs::permissions(store_.root(), rx);
    EXPECT_EQ(runHelper({"--as-nobody", "read-dword", "Locked", "V"}),
              (std::pair<int, std::string>{0, "1"}));
    // Others may read but not write under these modes, so the same user that read the value is
    // refused here.
    EXPECT_EQ(runHelper({"--as-nobody", "set-dword", "Locked", "V", "2"}).first, ERROR_ACCESS_DENIED);
    EXPECT_EQ(runHelper({"--as-nobody", "create-key", "Locked\\Sub"}).first, ERROR_ACCESS_DENIED);
    // Takes read permission on the value file away from others. The directories can still be
    // passed, so the refusal comes from the file alone.
    fs::permissions(dir / "=V", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(runHelper({"--as-nobody", "read-dword", "Locked", "V"}).first, ERROR_ACCESS_DENIED);
    // The checks below rely on permissions that bind this process itself, which they do not for
    // the super-user.
    return;
  }
  // Takes away the right to write in the directory and leaves "=V" writable. Setting the value
  // must still be refused, and so must creating a subkey.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(set(h, u"V", REG_DWORD, dwordBytes(2)), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(h, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  // Changing the mode of a file needs ownership and not write access to its directory, so this
  // works while the directory is locked.
  fs::permissions(dir / "=V", fs::perms::none);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(h, u"V", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  // Gives the directory its write permission back, without which the entries in it could not be
  // removed when the store is cleaned up.
  fs::permissions(dir, fs::perms::owner_all);
}

// ---- crash safety ----

TEST_F(RegistryApi, AWriterKilledMidWriteLeavesACompleteValue) {
  // The helper rewrites a 4 MiB value as fast as it can and is killed at
  // points spread over its write cycle. Afterwards the value must read back
  // whole: the full size, every byte the same (one write's pattern).
  constexpr std::size_t kSize = 4 << 20;
  // Created once for all rounds, so whatever a killed writer leaves behind is still there when the
  // next one starts.
  create(u"Crash");
  // The delay before the kill is round * 797 microseconds: 0 in round 0, 797 in round 1 and 24707
  // in round 31. The limit of 25000 is not reached with 32 rounds.
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    HelperProcess writer({"write-loop", "Crash", "Blob", std::to_string(kSize)});
    ASSERT_TRUE(writer.started());
    // Waits until one write is done. Without this, an early kill could come before there is any
    // value, and the query below would find nothing.
    ASSERT_TRUE(writer.readLine().has_value());  // one complete write
    ::usleep(static_cast<useconds_t>(round * 797 % 25000));
    // SIGKILL cannot be caught, so the helper has no chance to finish its write or to tidy up.
    writer.kill(SIGKILL);
    // 128 + 9 is 137, the shell's way to report a death by signal. It shows that the helper was
    // still running and had not ended by itself with an error.
    EXPECT_EQ(writer.wait(), 128 + SIGKILL);

    HKEY h = nullptr;
    ASSERT_EQ(open(u"Crash", KEY_READ, h), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(query(h, u"Blob", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(data.size(), kSize);
    const BYTE first = data[0];
    // A block of zeros would pass the check that all bytes are equal, so zero is ruled out first.
    EXPECT_NE(first, 0);
    // A mix of two writes would show two different bytes. Either the old or the new value is
    // acceptable, as long as it is whole.
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [&](BYTE b) { return b == first; }));
  }
}

}  // namespace
