#include "toolkit/cli_support.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os_services.h"
#include "toolkit/cli_files.h"

namespace velcvx::tools::cli {

bool writeOutput(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                 std::string& problem) {
  if (path == "-") {
    if (!platform::writeStandardOutput(bytes)) {
      problem = std::strerror(errno);
      return false;
    }
    return true;
  }
  return writeFileAtomically(path, bytes, replace, problem);
}

StoredValue readSetting(const WCHAR* name) {
  StoredValue value;
  HKEY key = nullptr;
  value.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ, &key);
  if (value.status != ERROR_SUCCESS) return value;
  for (;;) {
    DWORD size = 0;
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (value.status != ERROR_SUCCESS) break;
    value.data.resize(size);
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
    if (value.status == ERROR_MORE_DATA) continue;  // it grew in between
    value.data.resize(size);
    break;
  }
  RegCloseKey(key);
  if (value.status != ERROR_SUCCESS) value.data.clear();
  return value;
}

LSTATUS writeSetting(const WCHAR* name, DWORD type, std::span<const uint8_t> data) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr,
                                   &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  const LSTATUS closed = RegCloseKey(key);
  return status != ERROR_SUCCESS ? status : closed;
}

LSTATUS writeDwordSetting(const WCHAR* name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return writeSetting(name, REG_DWORD, bytes);
}

namespace {

const char* typeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "another type";
  }
}

}  // namespace

std::string describeStored(const StoredValue& v) {
  if (v.status == ERROR_FILE_NOT_FOUND) return "missing";
  if (!v.present()) return "unreadable: " + describeStatus(v.status);
  char text[96];
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t w = 0;
    std::memcpy(&w, v.data.data(), 4);
    std::snprintf(text, sizeof text, "REG_DWORD %" PRIu32, w);
  } else {
    std::snprintf(text, sizeof text, "%s, %zu bytes", typeName(v.type), v.data.size());
  }
  return text;
}

}  // namespace velcvx::tools::cli
