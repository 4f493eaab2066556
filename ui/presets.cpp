/*
 * Keeps named tunings as binary values in one registry subkey under HKEY_LOCAL_MACHINE and checks
 * the names proposed for them. Nothing is cached: list() reads the subkey anew on each call, and
 * find() searches that result. write() and remove() open the key themselves and do not run
 * validName(), so a caller that wants the name rules kept must call it first.
 */
#include "ui/presets.h"

#include <algorithm>

#include "platform/wide_string.h"
#include "settings/settings_key.h"

namespace velcvx::tools::ui::presets {

namespace {

using platform::toUtf8;
using platform::toWide;
using platform::WString;

WString presetsKey() { return WString(kSettingsKeyPath) + toWide("\\Presets"); }

// Only A to Z change, whatever the locale: "BUILT-in" becomes "built-in", while the bytes of
// multi-byte UTF-8 characters, all 0x80 or above, stay as they are.
std::string folded(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool sameName(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

bool validName(const std::string& name, std::string& why) {
  if (name.empty() || name.find_first_not_of(' ') == std::string::npos) {
    why = "a preset needs a name";
    return false;
  }
  if (name.size() > kMaxNameBytes) {
    why = "a preset's name is at most " + std::to_string(kMaxNameBytes) + " characters";
    return false;
  }
  for (const char c : name) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, below 0x20, and refuse every accented name.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
      why = "a preset's name cannot hold a backslash or a control character";
      return false;
    }
  }
  if (WString wide; !platform::utf8ToWide(name, wide)) {
    why = "a preset's name must be text (UTF-8)";
    return false;
  }
  if (sameName(name, kBuiltinName)) {
    why = std::string("\"") + kBuiltinName + "\" is the built-in tuning's name";
    return false;
  }
  return true;
}

std::vector<Preset> list() {
  std::vector<Preset> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, presetsKey().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Reset on each round, because the call replaces the buffer's capacity with the length of the
    // name it found.
    DWORD nameLength = 256;
    DWORD type = 0;
    DWORD size = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    if (type != REG_BINARY) continue;
    Preset p;
    p.name = toUtf8(platform::WStringView(name, nameLength));
    p.blob.resize(size);
    // The value may have changed since its size was read: a shorter one is trimmed to `got` below,
    // a longer one fails the query and is skipped.
    DWORD got = size;
    if (RegQueryValueExW(key, name, nullptr, &type, p.blob.data(), &got) != ERROR_SUCCESS) continue;
    p.blob.resize(got);
    out.push_back(std::move(p));
  }
  RegCloseKey(key);
  std::sort(out.begin(), out.end(), [](const Preset& a, const Preset& b) { return folded(a.name) < folded(b.name); });
  return out;
}

std::optional<Preset> find(const std::string& name) {
  for (Preset& p : list()) {
    if (sameName(p.name, name)) return std::move(p);
  }
  return std::nullopt;
}

LSTATUS write(const std::string& name, const std::vector<uint8_t>& blob) {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, presetsKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, toWide(name).c_str(), 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
  // The first failure is the one returned; the close's status counts only when the value was set.
  const LSTATUS closed = RegCloseKey(key);
  return status != ERROR_SUCCESS ? status : closed;
}

LSTATUS remove(const std::string& name) {
  HKEY key = nullptr;
  // Opens without creating, so a missing subkey comes back as an error, unlike in write().
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, presetsKey().c_str(), 0, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegDeleteValueW(key, toWide(name).c_str());
  const LSTATUS closed = RegCloseKey(key);
  return status != ERROR_SUCCESS ? status : closed;
}

}  // namespace velcvx::tools::ui::presets
