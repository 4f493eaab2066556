// Registry values as the endpoint code handles them: whole values (type and
// bytes), read, written, listed and compared exactly; strings and string
// lists in their registry encodings (UTF-16LE, terminated). Written against
// the Win32 registry functions only, so the same code runs over the real
// registry on Windows and over the platform layer's store elsewhere. Keys
// are opened in the 64-bit view.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace velcvx::tools::endpoint {

using platform::WString;
using platform::WStringView;

struct RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

struct NamedValue {
  WString name;
  RegValue value;
};

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Opens `path` below `root` (KEY_WOW64_64KEY is added to `access`).
  LSTATUS open(HKEY root, WStringView path, REGSAM access);
  // Opens or creates it.
  LSTATUS create(HKEY root, WStringView path, REGSAM access);
  LSTATUS openSubkey(const Key& parent, WStringView path, REGSAM access);

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

  // The value, or nullopt with `status` ERROR_FILE_NOT_FOUND when missing
  // (another status when unreadable).
  std::optional<RegValue> read(WStringView name, LSTATUS* status = nullptr) const;
  LSTATUS write(WStringView name, const RegValue& value) const;
  // Deleting a missing value succeeds.
  LSTATUS remove(WStringView name) const;
  LSTATUS values(std::vector<NamedValue>& out) const;
  LSTATUS subkeys(std::vector<WString>& out) const;

 private:
  void close();
  HKEY key_ = nullptr;
};

// Deletes `path` below `root` with its whole subtree; a missing key succeeds.
LSTATUS deleteTree(HKEY root, WStringView path);

// REG_SZ / REG_EXPAND_SZ text up to its terminator; nullopt for another type.
std::optional<WString> stringOf(const RegValue& value);
// REG_MULTI_SZ entries (empty entries end the list); nullopt for another type.
std::optional<std::vector<WString>> stringListOf(const RegValue& value);
// REG_DWORD; nullopt for another type or size.
std::optional<uint32_t> dwordOf(const RegValue& value);

RegValue stringValue(WStringView text);
RegValue stringListValue(const std::vector<WString>& entries);
RegValue dwordValue(uint32_t word);

WString wide(const char* utf8);
std::string narrow(WStringView text);

}  // namespace velcvx::tools::endpoint
