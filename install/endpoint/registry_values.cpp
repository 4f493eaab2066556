#include "install/endpoint/registry_values.h"

#include <cstring>
#include <utility>

namespace velcvx::tools::endpoint {

Key::~Key() { close(); }

Key::Key(Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    close();
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

void Key::close() {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

LSTATUS Key::open(HKEY root, WStringView path, REGSAM access) {
  close();
  const WString p(path);
  return RegOpenKeyExW(root, p.c_str(), 0, access | KEY_WOW64_64KEY, &key_);
}

LSTATUS Key::create(HKEY root, WStringView path, REGSAM access) {
  close();
  const WString p(path);
  return RegCreateKeyExW(root, p.c_str(), 0, nullptr, 0, access | KEY_WOW64_64KEY, nullptr, &key_,
                         nullptr);
}

LSTATUS Key::openSubkey(const Key& parent, WStringView path, REGSAM access) {
  return open(parent.get(), path, access);
}

std::optional<RegValue> Key::read(WStringView name, LSTATUS* status) const {
  const WString n(name);
  RegValue value;
  LSTATUS rc = ERROR_SUCCESS;
  for (;;) {
    DWORD size = 0;
    rc = RegQueryValueExW(key_, n.c_str(), nullptr, &value.type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    value.data.resize(size);
    rc = RegQueryValueExW(key_, n.c_str(), nullptr, &value.type, value.data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // it grew in between
    value.data.resize(size);
    break;
  }
  if (status != nullptr) *status = rc;
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

LSTATUS Key::write(WStringView name, const RegValue& value) const {
  const WString n(name);
  return RegSetValueExW(key_, n.c_str(), 0, value.type, value.data.data(),
                        static_cast<DWORD>(value.data.size()));
}

LSTATUS Key::remove(WStringView name) const {
  const WString n(name);
  const LSTATUS rc = RegDeleteValueW(key_, n.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

LSTATUS Key::values(std::vector<NamedValue>& out) const {
  out.clear();
  DWORD count = 0, maxName = 0, maxData = 0;
  LSTATUS rc = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                &maxName, &maxData, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    std::vector<WCHAR> name(maxName + 2);
    NamedValue v;
    v.value.data.resize(maxData + 1);
    DWORD nameUnits = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(v.value.data.size());
    rc = RegEnumValueW(key_, i, name.data(), &nameUnits, nullptr, &v.value.type,
                       v.value.data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc == ERROR_MORE_DATA) {  // changed in between: start again, larger
      RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                       &maxName, &maxData, nullptr, nullptr);
      maxName += 16;
      maxData += 1024;
      out.clear();
      i = static_cast<DWORD>(-1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    v.name.assign(name.data(), nameUnits);
    v.value.data.resize(size);
    out.push_back(std::move(v));
  }
}

LSTATUS Key::subkeys(std::vector<WString>& out) const {
  out.clear();
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD units = 256;
    const LSTATUS rc = RegEnumKeyExW(key_, i, name, &units, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out.emplace_back(name, units);
  }
}

LSTATUS deleteTree(HKEY root, WStringView path) {
  const WString p(path);
  const LSTATUS rc = RegDeleteTreeW(root, p.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

namespace {

// UTF-16LE units of a value's bytes (an odd last byte is dropped).
WString unitsOf(const RegValue& value) {
  WString units(value.data.size() / 2, WCHAR(0));
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<WCHAR>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
  }
  return units;
}

void appendUnits(std::vector<uint8_t>& out, WStringView text) {
  for (WCHAR c : text) {
    const auto u = static_cast<uint16_t>(c);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

std::optional<WString> stringOf(const RegValue& value) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::nullopt;
  WString units = unitsOf(value);
  const size_t end = units.find(WCHAR(0));
  if (end != WString::npos) units.resize(end);
  return units;
}

std::optional<std::vector<WString>> stringListOf(const RegValue& value) {
  if (value.type != REG_MULTI_SZ) return std::nullopt;
  const WString units = unitsOf(value);
  std::vector<WString> entries;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(WCHAR(0), start);
    if (end == WString::npos) end = units.size();
    if (end == start) break;  // the empty entry that ends the list
    entries.emplace_back(units.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::optional<uint32_t> dwordOf(const RegValue& value) {
  if (value.type != REG_DWORD || value.data.size() != 4) return std::nullopt;
  uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = (word << 8) | value.data[static_cast<size_t>(i)];
  return word;
}

RegValue stringValue(WStringView text) {
  RegValue v;
  v.type = REG_SZ;
  appendUnits(v.data, text);
  return v;
}

RegValue stringListValue(const std::vector<WString>& entries) {
  RegValue v;
  v.type = REG_MULTI_SZ;
  for (const WString& e : entries) appendUnits(v.data, e);
  appendUnits(v.data, WStringView());
  return v;
}

RegValue dwordValue(uint32_t word) {
  RegValue v;
  v.type = REG_DWORD;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(word >> (8 * i)));
  return v;
}

WString wide(const char* utf8) { return platform::toWide(utf8); }

std::string narrow(WStringView text) { return platform::toUtf8(text); }

}  // namespace velcvx::tools::endpoint
